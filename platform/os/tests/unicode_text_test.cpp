#include "castwell/os/unicode_text.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace castwell::os
