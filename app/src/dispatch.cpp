/*
 * Answers the "health" command with "ok"; returns false for any other command.
 */
#include "castwell/app/dispatch.hpp"

namespace castwell::app {

bool dispatch_command(desktop::Call& call) {
  if (call.command == "health") {
    call.responder.resolve_text("ok");
    return true;
  }
  return false;
}

}  // namespace castwell::app
