/*
 * Tests the wine registry file reader on a sample system.reg. It checks the header's root and
 * arch; the string, expandable, multi-string, hex, dword and escaped value forms; case-insensitive
 * key lookup; and subkey enumeration. parsed wraps a parse in the shared form open_reg_file_key
 * takes, and text_of flattens a value to text for comparison. Invalid names, rejected input and
 * the string value round trip are covered too.
 */
#include "castwell/os/reg_file.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "castwell/os/unicode_text.hpp"

namespace castwell::os {
namespace {

// As wine writes it: doubled backslashes in names, \x escapes beyond ASCII, a hex value continued over lines.
constexpr std::string_view kSystemReg = R"(WINE REGISTRY Version 2
;; All keys relative to \\Machine

#arch=win64

[Software\\Adobe\\Photoshop] 1700000000
#time=1da2b3c4d5e6f70

[Software\\Adobe\\Photoshop\\160.0] 1700000001
#time=1da2b3c4d5e6f71
@="C:\\Program Files\\Adobe\\Adobe Photoshop 2025\\"
"ApplicationPath"="\"C:\\Program Files\\Adobe\\Adobe Photoshop 2025\\Photoshop.exe\""
"InstallPath"=str(2):"%ProgramFiles%\\Adobe"
"InstallLocation"=str(7):"C:\\A\0C:\\B\0"
"Path"=hex(2):43,00,3a,00,5c,00,\
  50,00,00,00
"Binary"=hex:01,02,ff
"HexMulti"=hex(7):41,00,00,00,42,00,00,00,00,00
"Count"=dword:0000002a
"Name\x4e2d\x6587"="\x4e2d\x6587 \101"
this line is not a value and is passed over
"After"="still read"

[Software\\Adobe\\Photoshop\\Zeta]
[Software\\Adobe\\Photoshop\\alpha]
[Software\\Adobe\\Photoshop\\Beta\\Deeper]
)";

// Wraps a successful parse in a shared_ptr, the form open_reg_file_key takes.
std::shared_ptr<const RegFile> parsed(std::string_view text) {
  auto file = parse_reg_file(text);
  EXPECT_TRUE(file);
  return std::make_shared<const RegFile>(std::move(*file));
}

// Returns placeholder text for a missing or non-string value, so one string comparison covers all
// three outcomes.
std::string text_of(const RegistryKey& key, std::u16string_view name) {
  auto value = key.query_value(name);
  if (!value) return "<missing>";
  return registry_string_text(*value).value_or("<not a string>");
}

TEST(RegFile, ReadsHeaderAndValueForms) {
  auto file = parsed(kSystemReg);
  EXPECT_EQ(file->relative_to, u"\\Machine");
  EXPECT_EQ(file->arch, "win64");

  auto key = open_reg_file_key(file, u"SOFTWARE\\ADOBE\\photoshop\\160.0");  // letter case ignored
  ASSERT_TRUE(key);
  const RegistryKey& k = **key;
  // The @ line is the key's default value, reached through the empty name.
  EXPECT_EQ(text_of(k, u""), "C:\\Program Files\\Adobe\\Adobe Photoshop 2025\\");
  EXPECT_EQ(text_of(k, u"applicationpath"), "\"C:\\Program Files\\Adobe\\Adobe Photoshop 2025\\Photoshop.exe\"");
  EXPECT_EQ(k.query_value(u"InstallPath")->type, static_cast<uint32_t>(RegValueType::ExpandSz));
  EXPECT_EQ(text_of(k, u"InstallPath"), "%ProgramFiles%\\Adobe");  // never expanded
  EXPECT_EQ(k.query_value(u"InstallLocation")->type, static_cast<uint32_t>(RegValueType::MultiSz));
  // Multi-string parts come back joined by newlines, and the empty terminator is dropped.
  EXPECT_EQ(text_of(k, u"InstallLocation"), "C:\\A\nC:\\B");
  EXPECT_EQ(k.query_value(u"Path")->type, static_cast<uint32_t>(RegValueType::ExpandSz));
  // The hex(2) data continued over two lines with a trailing backslash is joined before decoding.
  EXPECT_EQ(text_of(k, u"Path"), "C:\\P");
  EXPECT_EQ(k.query_value(u"HexMulti")->type, static_cast<uint32_t>(RegValueType::MultiSz));
  EXPECT_EQ(text_of(k, u"HexMulti"), "A\nB");
  EXPECT_EQ(k.query_value(u"Binary")->data, (std::vector<unsigned char>{1, 2, 0xff}));
  EXPECT_EQ(text_of(k, u"Binary"), "<not a string>");
  // A dword is stored as four little-endian bytes: 0x2a gives 42, 0, 0, 0.
  EXPECT_EQ(k.query_value(u"Count")->data, (std::vector<unsigned char>{42, 0, 0, 0}));
  // Each \x escape in the name and the data becomes one UTF-16 unit, and \101 is an octal escape
  // for A.
  EXPECT_EQ(text_of(k, u"Name中文"), "中文 A");
  // A line that is no value is skipped without ending the section.
  EXPECT_EQ(text_of(k, u"After"), "still read");
  EXPECT_EQ(k.query_value(u"Absent").error(), RegError::NotFound);
}

TEST(RegFile, EnumeratesSubkeysInCaseInsensitiveOrder) {
  auto file = parsed(kSystemReg);
  auto key = open_reg_file_key(file, u"Software\\Adobe\\Photoshop");
  ASSERT_TRUE(key);
  // There are four direct children: 160.0, alpha, Beta and Zeta. Deeper sits one level further
  // down and is not counted.
  EXPECT_EQ(*(*key)->subkey_count(), 4u);
  std::vector<std::u16string> names;
  // Enumeration runs until NoMoreItems, which marks the end rather than a failure.
  for (uint32_t i = 0;; ++i) {
    auto name = (*key)->enum_subkey(i);
    if (!name) {
      EXPECT_EQ(name.error(), RegError::NoMoreItems);
      break;
    }
    names.push_back(*name);
  }
  // "Beta" exists only as the parent of a deeper section.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"160.0", u"alpha", u"Beta", u"Zeta"}));
  EXPECT_TRUE((*key)->open_subkey(u"beta\\DEEPER", kKeyRead64));
  EXPECT_EQ((*key)->open_subkey(u"Gamma", kKeyRead64).error(), RegError::NotFound);
  EXPECT_EQ(open_reg_file_key(file, u"Software\\Other").error(), RegError::NotFound);
}

TEST(RegFile, KeepsInvalidNamesAsTheyAre) {
  // \xd800 is a lone surrogate unit and is kept in the name as it is; \101 is an octal escape, so
  // Oct\101 opens as OctA.
  auto file = parsed("WINE REGISTRY Version 2\n\n[Software\\\\Bad\\xd800Name]\n@=\"x\"\n[Software\\\\Oct\\101]\n");
  auto key = open_reg_file_key(file, u"Software");
  ASSERT_TRUE(key);
  auto first = (*key)->enum_subkey(0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(is_valid_utf16(*first));
  EXPECT_TRUE((*key)->open_subkey(u"OctA", kKeyRead32));
}

TEST(RegFile, RefusesTextThatIsNoRegistryFile) {
  // Only text with the WINE REGISTRY header parses, and CRLF line ends are accepted.
  EXPECT_FALSE(parse_reg_file(""));
  EXPECT_FALSE(parse_reg_file("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software]\n"));
  EXPECT_TRUE(parse_reg_file("WINE REGISTRY Version 2\r\n[A]\r\n@=\"x\"\r\n"));
  EXPECT_FALSE(read_reg_file("/nonexistent/system.reg"));
}

TEST(RegFile, StringValueRoundTrip) {
  RegValue value = registry_string_value(RegValueType::Sz, u"C:\\a");
  EXPECT_EQ(value.data.size(), 10u);  // four units and the terminating NUL
  EXPECT_EQ(registry_string_text(value), "C:\\a");
  value.data.pop_back();  // an odd length drops the incomplete unit
  EXPECT_EQ(registry_string_text(value), "C:\\a");
  // A dword value is not string-typed, so no text comes back.
  EXPECT_EQ(registry_string_text(RegValue{static_cast<uint32_t>(RegValueType::Dword), {1, 0, 0, 0}}), std::nullopt);
}

}  // namespace
}  // namespace castwell::os
