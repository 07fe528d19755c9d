#include "castwell/os/json_string.hpp"

#include <array>
#include <cstdint>

#include "castwell/os/hex.hpp"
#include "castwell/os/unicode_text.hpp"

namespace castwell::os {

namespace {

// How the writer treats a byte: 0 written as itself, 1 escaped, 2 a byte of a multi-byte sequence.
constexpr std::array<uint8_t, 256> kWriteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = i;
    while (i < n && kWriteClass[data[i]] == 0) ++i;
    out.append(text.data() + run, i - run);
    if (i >= n) break;
    const unsigned char c = data[i];
    if (kWriteClass[c] == 2) {
      const Utf8Sequence seq = utf8_sequence(data + i, n - i);
      if (seq.valid) out.append(text.data() + i, seq.length);
      else out.append("\xEF\xBF\xBD");
      i += seq.length;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        out.append("\\u00");
        append_hex_byte(out, c);
    }
  }
  out.push_back('"');
}

}  // namespace castwell::os
