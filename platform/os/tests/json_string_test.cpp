#include "castwell/os/json_string.hpp"

#include <gtest/gtest.h>

#include <string>

#include "castwell/os/unicode_text.hpp"

namespace castwell::os {
namespace {

struct JsonStringCase {
  std::string text;
  std::string written;
};

std::string written(std::string_view text) {
  std::string out = "x";  // what the output held stays in front
  write_json_string(out, text);
  return out.substr(1);
}

TEST(JsonString, EscapesTheQuoteTheBackslashAndControlCharactersOnly) {
  const JsonStringCase cases[] = {
      {"", R"("")"},
      {"a/b ~", R"("a/b ~")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\\u0041", R"("\\u0041")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\x01\x07\x0b\x0e\x1a\x1f", R"("\u0001\u0007\u000b\u000e\u001a\u001f")"},
      {"\x20\x7f", "\"\x20\x7f\""},
      {"say \"hi\"\r\nC:\\dir\\", R"("say \"hi\"\r\nC:\\dir\\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.text), c.written) << c.text;
}

TEST(JsonString, KeepsValidUtf8AndWritesEachMaximalInvalidPartAsOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  const JsonStringCase cases[] = {
      {"\xC2\x80\xC3\xA9\xDF\xBF", "\"\xC2\x80\xC3\xA9\xDF\xBF\""},      // two bytes, at both ends of the range
      {"中文\xEF\xBF\xBF", "\"中文\xEF\xBF\xBF\""},                          // three bytes
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},      // U+2028 and U+2029 stand as themselves
      {"\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\"\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\""},  // four bytes, up to U+10FFFF
      {"a\x80" "b", "\"a" + r + "b\""},                                  // a lone continuation byte
      {"\xFF\xFE", "\"" + r + r + "\""},
      {"\xC0\xAF", "\"" + r + r + "\""},                                 // overlong two-byte form
      {"\xE0\x9F\x80", "\"" + r + r + r + "\""},                         // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", "\"" + r + r + r + r + "\""},                 // overlong four-byte form
      {"\xED\xA0\x80", "\"" + r + r + r + "\""},                         // a surrogate
      {"\xF4\x90\x80\x80", "\"" + r + r + r + r + "\""},                 // beyond U+10FFFF
      {"\xE4\xB8", "\"" + r + "\""},                                     // cut short by the end
      {"\xF0\x9F\x98\"", "\"" + r + "\\\"\""},                           // cut short by a quote, which is escaped
      {"\xE4\n\xC3", "\"" + r + "\\n" + r + "\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.text), c.written) << c.text;
    // The replacement is utf8_lossy's, so the text replaced first is written the same.
    EXPECT_EQ(written(utf8_lossy(c.text)), c.written) << c.text;
  }
}

}  // namespace
}  // namespace castwell::os
