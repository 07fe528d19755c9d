#pragma once
// The command dispatcher: the one handler the shell calls for every page call of a program command.

#include "castwell/desktop/shell.hpp"

namespace castwell::app {

// Answers the call and returns true when its name is one of the program's commands; false, unanswered, otherwise.
bool dispatch_command(desktop::Call& call);

}  // namespace castwell::app
