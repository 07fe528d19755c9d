#include "castwell/app/user_error.hpp"

namespace castwell::app {

std::string user_error_message(const core::CoreError& error) {
  if (error.kind() == core::CoreErrorKind::PermissionDenied) {
    return "没有权限写入安装目标目录：" + error.message() +
           "。请关闭当前程序，右键最新版本程序选择“以管理员身份运行”，再点击“重试安装”。";
  }
  return core::to_string(error);
}

}  // namespace castwell::app
