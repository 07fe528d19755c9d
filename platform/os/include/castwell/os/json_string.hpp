#pragma once
// Text written as a JSON string, as the engine's JSON writer and the shell's event batches both write it.

#include <string>
#include <string_view>

namespace castwell::os {

// Appends `text` as a JSON string: a quotation mark, a backslash and each control character (U+0000 to U+001F) are
// escaped (\b, \t, \n, \f and \r by their letters, the others as \u00 and two lower-case digits); every other
// character stands as itself ('/', U+007F, U+2028 and U+2029 too), as nlohmann::json writes a string. Each maximal
// invalid part of the UTF-8 (utf8_sequence, unicode_text.hpp) is written as one U+FFFD, so the output is always
// valid.
void write_json_string(std::string& out, std::string_view text);

}  // namespace castwell::os
