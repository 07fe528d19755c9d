// The installation and release archive that this build makes (cmake --install, cpack) are what the updater takes:
// the installed prefix is an installation it can update, and the archive unpacks into one whole installation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "castwell/shell/installation.hpp"
#include "castwell/shell/release_archive.hpp"
#include "update_fixture.hpp"

namespace castwell::shell {
namespace {

using namespace fixture;

TEST(ReleaseForm, TheInstalledPrefixAndTheReleaseArchiveAreWholeInstallations) {
  test_support::TempDir dir;
  const fs::path prefix = dir / "prefix";
  ASSERT_TRUE(run(std::string(arg(std::string(CASTWELL_CMAKE_COMMAND))) + " --install " +
                  arg(std::string(CASTWELL_BUILD_DIR)) + " --prefix " + arg(prefix)));
  const auto installed = find_installation(prefix / "bin" / "castwell");
  ASSERT_TRUE(installed) << installed.error();
  const Tree files = snapshot(prefix);
  for (const char* name : {"bin/castwell", "share/applications/com.vorn.castwell.desktop",
                           "share/icons/hicolor/256x256/apps/com.vorn.castwell.png", "share/castwell/installed-files"})
    EXPECT_TRUE(files.contains(name)) << name;
  EXPECT_FALSE(files.contains("bin/castwell-test"));  // the test program is a component of its own
  // The installed desktop entry passes desktop-file-validate without an error, a warning or a hint.
  const fs::path entry = prefix / "share" / "applications" / "com.vorn.castwell.desktop";
  EXPECT_EQ(output_of("desktop-file-validate " + arg(entry) + " 2>&1; echo \"exit $?\""), "exit 0\n");

  ASSERT_TRUE(run("cd " + arg(dir.path()) + " && " + arg(std::string(CASTWELL_CPACK_COMMAND)) + " --config " +
                  arg(std::string(CASTWELL_BUILD_DIR) + "/CPackConfig.cmake") + " -B " + arg(dir / "package")));
  const fs::path archive =
      dir / "package" / ("castwell-" + std::string(CASTWELL_VERSION) + "-linux-x86_64.tar.gz");
  ASSERT_TRUE(fs::exists(archive)) << archive;
  fs::create_directories(dir / "unpacked");
  const auto unpacked = unpack_release_archive(archive, dir / "unpacked");
  ASSERT_TRUE(unpacked) << core::to_string(unpacked.error());
  const fs::path top = dir / "unpacked" / ("castwell-" + std::string(CASTWELL_VERSION) + "-linux-x86_64");
  const auto whole = check_installation_tree(top, "castwell");
  EXPECT_TRUE(whole) << whole.error();
  Tree in_archive = snapshot(top);
  EXPECT_EQ(in_archive.size(), files.size());
  for (const auto& [name, contents] : files) {
    if (name == "bin/castwell") continue;  // the archive's program is stripped
    EXPECT_EQ(in_archive[name], contents) << name;
  }
}

}  // namespace
}  // namespace castwell::shell
