/*
 * Turns errors into the text shown to the user: a CommandError holds either a plain string or an
 * engine error, and an engine error marked as at the install target gets the administrator advice
 * when permission was denied.
 */
#include "castwell/app/user_error.hpp"

namespace castwell::app {

std::string user_error_message(const core::CoreError& error) {
  if (error.kind() == core::CoreErrorKind::PermissionDenied) {
    return "没有权限写入安装目标目录：" + error.message() +
           "。请关闭当前程序，右键最新版本程序选择“以管理员身份运行”，再点击“重试安装”。";
  }
  return core::to_string(error);
}

CommandError CommandError::at_install_target(core::CoreError error) {
  CommandError out(std::move(error));
  std::get<Engine>(out.reason_).at_install_target = true;
  return out;
}

std::string CommandError::text() const {
  if (const auto* text = std::get_if<std::string>(&reason_)) return *text;
  const Engine& engine = std::get<Engine>(reason_);
  return engine.at_install_target ? user_error_message(engine.error) : core::to_string(engine.error);
}

}  // namespace castwell::app
