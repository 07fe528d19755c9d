#include "castwell/os/unicode_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace castwell::os {
namespace {

TEST(UnicodeText, ConvertsWithReplacement) {
  EXPECT_EQ(utf16_to_utf8_lossy(u"中文 A"), "中文 A");
  EXPECT_EQ(utf16_to_utf8_lossy(std::u16string{u'a', char16_t{0xD800}, u'b'}), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf16_to_utf8_lossy(u"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_to_utf16_lossy("a\xFF" "b"), (std::u16string{u'a', char16_t{0xFFFD}, u'b'}));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));  // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_TRUE(is_valid_utf8("Программы"));
  EXPECT_FALSE(is_valid_utf16(std::u16string{char16_t{0xDC00}}));
}

TEST(UnicodeText, FoldsCaseBeyondAscii) {
  EXPECT_EQ(fold_case(std::string_view("Program FILES")), fold_case(std::string_view("program files")));
  EXPECT_EQ(fold_case(std::string_view("ÄRGER")), fold_case(std::string_view("ärger")));
  EXPECT_EQ(fold_case(std::u16string_view(u"SOFTWARE")), fold_case(std::u16string_view(u"Software")));
  // Invalid bytes are kept, so two different invalid names stay different.
  EXPECT_NE(fold_case(std::string_view("\xFF")), fold_case(std::string_view("\xFE")));
}

TEST(UnicodeText, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_white_space(" \t\u3000\u00A0C:\\a b\u2028\n "), "C:\\a b");
  EXPECT_EQ(trim_unicode_white_space("\u200B x"), "\u200B x");  // ZERO WIDTH SPACE is not white space
  EXPECT_EQ(trim_unicode_white_space("   "), "");
  EXPECT_EQ(trim_unicode_white_space("\xFF "), "\xFF");
}

// The one UTF-8 decoder serves two replacement rules: the UTF-16 conversion replaces each byte that starts no valid
// sequence, utf8_lossy each maximal invalid part (as the JSON writer does).
TEST(UnicodeText, InvalidSequencesAndTheirReplacement) {
  struct Case {
    std::string bytes;
    std::size_t length;  // of the first sequence, or of its maximal invalid part
    bool valid;
    std::string lossy;
    std::size_t utf16_replacements;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"A", 1, true, "A", 0},
      {"\xC3\xA9", 2, true, "\xC3\xA9", 0},
      {"\xF0\x9F\x98\x80", 4, true, "\xF0\x9F\x98\x80", 0},
      {"\xF4\x8F\xBF\xBF", 4, true, "\xF4\x8F\xBF\xBF", 0},         // U+10FFFF
      {"\xE4\xB8", 2, false, r, 2},                                    // truncated at the end
      {"\xE4\xB8x", 2, false, r + "x", 2},                              // cut short by ASCII
      {"\xF0\x9F\x98", 3, false, r, 3},
      {"\xC0\xAF", 1, false, r + r, 2},                                 // overlong lead
      {"\xE0\x9F\x80", 1, false, r + r + r, 3},                         // overlong three-byte form
      {"\xED\xA0\x80", 1, false, r + r + r, 3},                         // surrogate
      {"\xF4\x90\x80\x80", 1, false, r + r + r + r, 4},                 // beyond U+10FFFF
      {"\x80", 1, false, r, 1},                                         // lone continuation byte
      {"\xFF", 1, false, r, 1},
  };
  for (const auto& c : cases) {
    const auto seq = utf8_sequence(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(seq.length, c.length) << c.bytes;
    EXPECT_EQ(seq.valid, c.valid) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
    const std::u16string utf16 = utf8_to_utf16_lossy(c.bytes);
    EXPECT_EQ(static_cast<std::size_t>(std::count(utf16.begin(), utf16.end(), char16_t{0xFFFD})), c.utf16_replacements)
        << c.bytes;
    if (c.valid) {
      EXPECT_EQ(utf16_to_utf8_lossy(utf16), c.bytes);
    } else {
      EXPECT_EQ(fold_case(std::string_view(c.bytes)), c.bytes);  // case folding keeps invalid bytes as they are
    }
  }
}

}  // namespace
}  // namespace castwell::os
