// The process plug-in: exit and restart.
#include "castwell/desktop/shell.hpp"

namespace castwell::desktop {

// exit takes an optional integer code, 0 by default; a code that is not an integer rejects the
// call without exiting. The reply is given before app.exit, so the page is answered first. Any
// other command returns false, and the core then rejects it as unknown.
Plugin process_plugin() {
  Plugin plugin;
  plugin.name = "process";
  plugin.handle = [](std::string_view command, const nlohmann::json& args, const AppHandle& app,
                     Responder& responder) {
    if (command == "exit") {
      int code = 0;
      if (args.is_object() && args.contains("code")) {
        if (!args["code"].is_number_integer()) return responder.reject_text("the exit code is not an integer"), true;
        code = args["code"].get<int>();
      }
      responder.resolve_null();
      app.exit(code);
      return true;
    }
    if (command == "restart") {
      responder.resolve_null();
      app.restart();
      return true;
    }
    return false;
  };
  return plugin;
}

}  // namespace castwell::desktop
