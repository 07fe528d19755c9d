/*
 * Tests Windows path handling done as text on this machine. It covers equality after separators,
 * drive letter case and inner dots are normalised; splitting a path into its prefix kind and
 * components; file name, extension and parent; and joining. Every equality case runs both ways
 * round, so the comparison must be symmetric. Name case is kept, and .. is never folded away.
 */
#include "castwell/os/win_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace castwell::os {
namespace {

// One equality case: two paths and whether they must compare equal.
struct EqualityCase {
  const char* a;
  const char* b;
  bool equal;
};

TEST(WindowsPathEquality, FollowsWindowsSyntax) {
  // Only the drive letter, the separators and inner dots are normalised. Name case, a leading dot,
  // .. and the verbatim or UNC prefix stay significant.
  const EqualityCase cases[] = {
      {"C:\\Program Files\\Adobe", "C:\\Program Files\\Adobe\\", true},   // trailing separator
      {"C:\\Program Files\\Adobe", "c:\\Program Files\\Adobe", true},     // drive letter case
      {"C:\\Program Files\\Adobe", "C:\\program files\\Adobe", false},    // name case
      {"C:/a//b", "C:\\a\\b", true},                                      // both separators, runs
      {"C:\\a\\.\\b\\.", "C:\\a\\b", true},                               // inner dots
      {".\\a", "a", false},                                               // leading dot counts
      {"a\\..\\b", "b", false},                                           // nothing folded away
      {"C:a", "C:\\a", false},                                            // drive-relative vs absolute
      {"\\a", "a", false},
      {"\\\\?\\C:\\a", "C:\\a", false},                                   // verbatim vs plain drive
      {"\\\\?\\c:\\a", "\\\\?\\C:\\a", true},
      {"\\\\?\\C:\\a/b", "\\\\?\\C:\\a\\b", false},                       // slash is a name inside verbatim
      {"\\\\server\\share\\x", "//server/share/x", true},
      {"\\\\Server\\share\\x", "\\\\server\\share\\x", false},
      {"\\\\server\\share", "\\\\server\\share\\", true},                 // a share always has its root
      {"\\\\.\\COM1", "\\\\.\\com1", false},
      {"/home/u/Adobe", "/home/u/Adobe/", true},                          // paths of this machine
      {"/home/u/Adobe", "/home/u/adobe", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(windows_paths_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

// split_windows_path reports the prefix kind, its one or two fields, whether a root follows, and
// the remaining names.
TEST(WindowsPathSplit, ReadsPrefixes) {
  auto disk = split_windows_path("c:\\a\\b");
  EXPECT_EQ(disk.prefix, WinPrefixKind::Disk);
  // The drive letter comes back upper-cased in prefix_first.
  EXPECT_EQ(disk.prefix_first, "C");
  EXPECT_TRUE(disk.has_root);
  EXPECT_EQ(disk.components, (std::vector<std::string>{"a", "b"}));

  // A verbatim UNC path carries server and share in the two prefix fields, and only what follows
  // them is a component.
  auto unc = split_windows_path("\\\\?\\UNC\\server\\share\\x");
  EXPECT_EQ(unc.prefix, WinPrefixKind::VerbatimUnc);
  EXPECT_EQ(unc.prefix_first, "server");
  EXPECT_EQ(unc.prefix_second, "share");
  EXPECT_EQ(unc.components, (std::vector<std::string>{"x"}));

  EXPECT_EQ(split_windows_path("\\\\?\\Volume{x}\\a").prefix, WinPrefixKind::Verbatim);
  EXPECT_EQ(split_windows_path("\\\\.\\pipe\\x").prefix, WinPrefixKind::DeviceNs);
  // A server alone is no UNC prefix, so the path has no prefix at all.
  EXPECT_EQ(split_windows_path("\\\\server").prefix, WinPrefixKind::None);  // a server without a share
}

// nullopt marks a part the path lacks.
struct NameCase {
  const char* path;
  std::optional<std::string> file_name;
  std::optional<std::string> extension;
  std::optional<std::string> parent;
};

TEST(WindowsPathParts, NameExtensionParent) {
  // Trailing separators are ignored. A final .. yields no file name, and a bare root or an empty
  // path has no parent.
  const NameCase cases[] = {
      {"C:\\Adobe\\Photoshop.exe", "Photoshop.exe", "exe", "C:\\Adobe"},
      {"C:\\Photoshop.EXE", "Photoshop.EXE", "EXE", "C:\\"},
      {"C:\\Adobe\\.exe", ".exe", std::nullopt, "C:\\Adobe"},            // a leading only dot is no extension
      {"C:\\Adobe\\a..exe", "a..exe", "exe", "C:\\Adobe"},
      {"C:\\a.b\\c", "c", std::nullopt, "C:\\a.b"},
      {"C:\\a\\b\\\\", "b", std::nullopt, "C:\\a"},
      {"Photoshop.exe", "Photoshop.exe", "exe", ""},
      {"C:\\a\\..", std::nullopt, std::nullopt, "C:\\a"},
      {"C:\\", std::nullopt, std::nullopt, std::nullopt},
      {"C:", std::nullopt, std::nullopt, std::nullopt},
      {"\\\\server\\share\\a.exe", "a.exe", "exe", "\\\\server\\share\\"},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_file_name(c.path), c.file_name) << c.path;
    EXPECT_EQ(windows_extension(c.path), c.extension) << c.path;
    EXPECT_EQ(windows_parent(c.path), c.parent) << c.path;
  }
}

// A backslash is added only when the base does not already end in a separator, and C: stays
// drive-relative.
TEST(WindowsPathJoin, AddsOneBackslash) {
  EXPECT_EQ(windows_join("C:\\Program Files", "Adobe"), "C:\\Program Files\\Adobe");
  EXPECT_EQ(windows_join("C:\\Program Files\\", "Adobe"), "C:\\Program Files\\Adobe");
  EXPECT_EQ(windows_join("C:/x/", "Adobe"), "C:/x/Adobe");
  EXPECT_EQ(windows_join("C:", "Adobe"), "C:Adobe");
  EXPECT_EQ(windows_join("", "Adobe"), "Adobe");
}

}  // namespace
}  // namespace castwell::os
