/*
 * Checks that app_paths builds the state database, downloads and assets locations under one data
 * folder without creating it. It also checks that when no home folder can be found, the shell's
 * error reaches the caller with its reason attached.
 */
#include <gtest/gtest.h>

#include "castwell/app/app_paths.hpp"
#include "castwell/desktop/fake_shell.hpp"
#include "castwell/testing/scoped_env.hpp"
#include "castwell/testing/temp_dir.hpp"

namespace castwell::app {
namespace {

TEST(AppPaths, ThreeNamesUnderTheDataFolderAndNothingCreated) {
  testing::TempDir dir;
  testing::ScopedEnv data_home("XDG_DATA_HOME", dir.path().string());
  testing::ScopedEnv appdata("APPDATA", "/elsewhere");  // the data folder does not follow it
  desktop::FakeShell shell;
  auto paths = app_paths(shell.app());
  ASSERT_TRUE(paths) << paths.error();
  const auto data = dir / "com.vorn.castwell";
  EXPECT_EQ(paths->state_path, data / "state.sqlite");
  EXPECT_EQ(paths->downloads_dir, data / "downloads");
  EXPECT_EQ(paths->assets_dir, data / "assets");
  // app_paths only works out the paths: the data folder is still missing after the call.
  EXPECT_FALSE(std::filesystem::exists(data));
}

TEST(AppPaths, NoHomeGivesTheChineseTextWithTheShellsReason) {
  testing::ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);
  testing::ScopedEnv home("HOME", "");
  desktop::FakeShell shell;
  auto direct = shell.app().app_data_dir();
  if (direct) GTEST_SKIP() << "the user database gives a home folder here";
  auto paths = app_paths(shell.app());
  ASSERT_FALSE(paths);
  // The command's error is the fixed prefix joined directly to the shell's own reason text, with
  // nothing between them.
  EXPECT_EQ(paths.error(), "无法确定应用数据目录：" + direct.error().text);
}

}  // namespace
}  // namespace castwell::app
