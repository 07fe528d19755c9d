/*
 * Checks that user_error_message turns a permission_denied error into a hint naming the refused
 * folder, and returns core::to_string's text for every other error.
 */
#include "castwell/app/user_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace castwell::app {
namespace {

TEST(UserErrorMessage, ARefusedInstallWriteGivesTheAdministratorHintWithTheFolder) {
  EXPECT_EQ(user_error_message(core::CoreError::permission_denied("/opt/SketchUp 2024/Plugins")),
            "没有权限写入安装目标目录：/opt/SketchUp 2024/Plugins。请关闭当前程序，右键最新版本程序选择“以管理员身份运行”，"
            "再点击“重试安装”。");
}

TEST(UserErrorMessage, EveryOtherErrorIsItsDisplayText) {
  // A refused file-system call is not a refused install write: it keeps its own text.
  const std::vector<core::CoreError> errors = {
      core::CoreError::not_found("installed item: a"),
      core::CoreError(os::IoError::from_code(EACCES)),
      core::CoreError(core::SqliteError{5, "database is locked"}),
      core::CoreError::install_failed("x"),
  };
  // Even an EACCES I/O error must match to_string exactly, so only permission_denied gets the
  // hint.
  for (const auto& error : errors) EXPECT_EQ(user_error_message(error), core::to_string(error));
  // Pins one concrete text, so a change to to_string alone cannot make both sides agree.
  EXPECT_EQ(user_error_message(core::CoreError::not_found("installed item: a")), "not found: installed item: a");
}

}  // namespace
}  // namespace castwell::app
