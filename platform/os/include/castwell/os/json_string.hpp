#pragma once
// Text written as a JSON string, as the engine's JSON writer and the shell's event batches both write it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace castwell::os {

// How a byte stands inside a JSON string, for its reader and its writer: as itself (plain ASCII), the closing
// quotation mark, a backslash, a control character (never unescaped), or a byte of a multi-byte UTF-8 sequence.
enum class JsonStringByte : uint8_t { Plain, Quote, Backslash, Control, MultiByte };
inline constexpr std::array<JsonStringByte, 256> kJsonStringBytes = [] {
  std::array<JsonStringByte, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = JsonStringByte::Control;
  t['"'] = JsonStringByte::Quote;
  t['\\'] = JsonStringByte::Backslash;
  for (int c = 0x80; c < 0x100; ++c) t[c] = JsonStringByte::MultiByte;
  return t;
}();

// Appends `text` as a JSON string: a quotation mark, a backslash and each control character (U+0000 to U+001F) are
// escaped (\b, \t, \n, \f and \r by their letters, the others as \u00 and two lower-case digits); every other
// character stands as itself ('/', U+007F, U+2028 and U+2029 too), as nlohmann::json writes a string. Each maximal
// invalid part of the UTF-8 (utf8_sequence, unicode_text.hpp) is written as one U+FFFD, so the output is always
// valid.
void write_json_string(std::string& out, std::string_view text);

}  // namespace castwell::os
