/*
 * Appends text to out as a quoted JSON string. Runs of bytes that kJsonStringBytes marks Plain are
 * copied in one append. Multi-byte UTF-8 sequences pass through when valid and become U+FFFD when
 * not. Every remaining byte is written as an escape.
 */
#include "castwell/os/json_string.hpp"

#include "castwell/os/hex.hpp"
#include "castwell/os/unicode_text.hpp"

namespace castwell::os {

void write_json_string(std::string& out, std::string_view text) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    // Marks the start of the plain run, so the whole run goes out in a single append.
    const std::size_t run = i;
    while (i < n && kJsonStringBytes[data[i]] == JsonStringByte::Plain) ++i;
    out.append(text.data() + run, i - run);
    if (i >= n) break;
    const unsigned char c = data[i];
    if (kJsonStringBytes[c] == JsonStringByte::MultiByte) {
      const Utf8Sequence seq = utf8_sequence(data + i, n - i);
      // A valid sequence is copied byte for byte. An invalid one is replaced by the UTF-8 encoding
      // of U+FFFD, and i still advances by the length utf8_sequence reports.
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
