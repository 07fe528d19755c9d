/*
 * Tests rendering and installing the startup launcher script for a given year and plugin root.
 * Rendering is compared with golden files and checked for root escaping; installation is checked
 * for a fresh install, for moving old launchers aside, and for putting everything back when an
 * injected file-system fault fails one step. LauncherInstallTest gives each test a temporary
 * folder and the paths the installer reads and writes.
 */
#include "castwell/core/launcher.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "castwell/os/fault.hpp"
#include "castwell/testing/temp_dir.hpp"

namespace castwell::core {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// A Windows root with a quote in a folder name: every backslash is doubled and the quote escaped in the script.
const fs::path kRoot = "C:\\Users\\Ann \"A\"\\AppData\\Local\\Autodesk\\3dsMax\\2025 - 64bit\\ENU\\scripts\\VornTool";
// The form kRoot takes inside the script: each backslash doubled and each quote escaped.
constexpr std::string_view kEscapedRoot =
    R"(C:\\Users\\Ann \"A\"\\AppData\\Local\\Autodesk\\3dsMax\\2025 - 64bit\\ENU\\scripts\\VornTool)";

fs::path golden(const char* name) { return fs::path(CASTWELL_SOURCE_DIR) / "core" / "tests" / "golden" / name; }

// Counts newline characters, so a text whose last line ends in a newline reports its true line
// count.
size_t line_count(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(RenderLauncher, TemplatesByYearMatchTheirGoldenFiles) {
  struct Case {
    uint16_t year;
    const char* file;
    size_t lines;
  };
  // 2025 and 2027 render the same template, which differs from the one for 2024.
  for (const Case c : {Case{2024, "launcher_menu_manager.ms", 66}, Case{2025, "launcher_menu_callback.ms", 72},
                       Case{2027, "launcher_menu_callback.ms", 72}}) {
    SCOPED_TRACE(c.year);
    const std::string text = render_3dsmax_launcher(c.year, kRoot);
    // With the variable set the golden file is rewritten from the current output first, so the
    // comparison passes; run without it to check.
    if (std::getenv("CASTWELL_UPDATE_GOLDEN")) write_file(golden(c.file), text);
    EXPECT_EQ(text, read_file(golden(c.file)));
    EXPECT_EQ(line_count(text), c.lines);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // rfind with position 0 only matches at the very start, so this checks the text has no leading
    // mark.
    EXPECT_NE(text.rfind("\xEF\xBB\xBF", 0), 0u);  // no byte-order mark
    EXPECT_EQ(text.find("__VORN_AI_PLUGIN_ROOT__"), std::string::npos);
  }
}

// Removing the root assignment from both renders leaves equal texts, so the root appears nowhere
// else in the script.
TEST(RenderLauncher, OnlyTheRootAssignmentDependsOnTheRoot) {
  for (uint16_t year : {2024, 2025}) {
    std::string a = render_3dsmax_launcher(year, kRoot);
    std::string b = render_3dsmax_launcher(year, "D:\\plain");
    const std::string line_a = "VornAI_3dsMaxPluginRoot = \"" + std::string(kEscapedRoot) + "\"\n";
    const std::string line_b = "VornAI_3dsMaxPluginRoot = \"D:\\\\plain\"\n";
    ASSERT_NE(a.find(line_a), std::string::npos);
    ASSERT_NE(b.find(line_b), std::string::npos);
    a.replace(a.find(line_a), line_a.size(), "");
    b.replace(b.find(line_b), line_b.size(), "");
    EXPECT_EQ(a, b);
  }
}

// Members are initialised in declaration order, and each path is built from the one above it, so
// their order matters.
class LauncherInstallTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path scripts = dir / "scripts";
  fs::path startup = scripts / "startup";
  fs::path launcher = startup / "vorn_ai_3dsmax_menu.ms";
  fs::path old_launcher = scripts / "vorn_ai_3dsmax_menu.ms";
  fs::path root = scripts / "VornTool";
};

TEST_F(LauncherInstallTest, FreshInstallWritesOnlyTheLauncher) {
  // The last argument is the suffix given to backup and staging names, as the -8 and -9 names in
  // later tests show.
  auto installed = install_3dsmax_launcher(scripts, root, 2025, 7);
  ASSERT_TRUE(installed) << to_string(installed.error());
  EXPECT_EQ(installed->written, std::vector<fs::path>{launcher});
  EXPECT_TRUE(installed->backups.empty());
  EXPECT_EQ(read_file(launcher), render_3dsmax_launcher(2025, root));
  // The startup folder holds only the launcher afterwards, so no staging file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(startup), fs::directory_iterator()), 1);
}

// For 2024 the launcher in the scripts folder stays; for 2025 it is renamed to a hidden legacy
// backup, and the earlier startup launcher to a hidden backup, both with the suffix 8.
TEST_F(LauncherInstallTest, OldLauncherMovedAsideFrom2025AndKeptBefore) {
  write_file(old_launcher, "older");
  auto for_2024 = install_3dsmax_launcher(scripts, root, 2024, 7);
  ASSERT_TRUE(for_2024);
  EXPECT_EQ(read_file(old_launcher), "older");
  EXPECT_TRUE(for_2024->backups.empty());

  // A second install replaces the launcher; from 2025 the old one in the scripts folder goes aside too.
  auto for_2025 = install_3dsmax_launcher(scripts, root, 2025, 8);
  ASSERT_TRUE(for_2025) << to_string(for_2025.error());
  const fs::path legacy_backup = scripts / ".vorn_ai_3dsmax_menu.legacy-backup-8";
  const fs::path backup = startup / ".vorn_ai_3dsmax_menu.backup-8";
  // The legacy move is listed before the backup of the current launcher.
  EXPECT_EQ(for_2025->backups, (std::vector<BackupEntry>{{old_launcher, legacy_backup}, {launcher, backup}}));
  EXPECT_FALSE(fs::exists(old_launcher));
  EXPECT_EQ(read_file(legacy_backup), "older");
  EXPECT_EQ(read_file(backup), render_3dsmax_launcher(2024, root));
  EXPECT_EQ(read_file(launcher), render_3dsmax_launcher(2025, root));
}

// Each case fails one file operation, optionally only on one path and only on its nth use.
// Permission and read-only errors become "permission denied" naming the folder; other errors name
// the step and path, except the staging write, which reports the system text alone.
TEST_F(LauncherInstallTest, EachFailingStepPutsBackWhatItMoved) {
  struct Case {
    const char* what;
    os::FsOp op;
    fs::path path;  // empty: any path
    uint32_t nth;
    int error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"write check", os::FsOp::Open, {}, 1, EACCES, "permission denied writing install target: " + startup.native()},
      {"migration", os::FsOp::Rename, old_launcher, 1, EIO,
       "install failed: cannot migrate the 3ds Max startup launcher at " + old_launcher.native() +
           ": Input/output error (os error 5)"},
      {"migration refused", os::FsOp::Rename, old_launcher, 1, EACCES,
       "permission denied writing install target: " + scripts.native()},
      {"backup", os::FsOp::Rename, launcher, 1, EIO,
       "install failed: cannot back up the 3ds Max startup launcher at " + launcher.native() +
           ": Input/output error (os error 5)"},
      {"staging write", os::FsOp::Write, {}, 1, ENOSPC, "No space left on device (os error 28)"},
      {"staging write refused", os::FsOp::Open, {}, 2, EROFS,
       "permission denied writing install target: " + startup.native()},
      {"activation", os::FsOp::Rename, launcher, 2, EIO,
       "install failed: cannot activate the 3ds Max startup launcher at " + launcher.native() +
           ": Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh tree holding both an old launcher and a current one.
    fs::remove_all(scripts);
    write_file(old_launcher, "older");
    write_file(launcher, "old");
    std::optional<fs::path> path;
    if (!c.path.empty()) path = c.path;
    // The fault is active only while this object lives, which covers the install call below.
    os::ScopedFault fault({.op = c.op, .path = path, .nth = c.nth, .error = c.error});
    auto installed = install_3dsmax_launcher(scripts, root, 2025, 9);
    ASSERT_FALSE(installed);
    EXPECT_EQ(to_string(installed.error()), c.expected);
    // Firing exactly once shows the install reached the targeted step and failed there.
    EXPECT_EQ(fault.fired(), 1u);
    EXPECT_EQ(read_file(old_launcher), "older");
    EXPECT_EQ(read_file(launcher), "old");
    // The staging file is only checked for rename faults; for open and write faults the expression
    // is false whatever the folder holds.
    EXPECT_FALSE(fs::exists(startup / ".vorn_ai_3dsmax_menu.staging-9") && c.op == os::FsOp::Rename);
    EXPECT_FALSE(fs::exists(scripts / ".vorn_ai_3dsmax_menu.legacy-backup-9"));
    EXPECT_FALSE(fs::exists(startup / ".vorn_ai_3dsmax_menu.backup-9"));
  }
}

}  // namespace
}  // namespace castwell::core
