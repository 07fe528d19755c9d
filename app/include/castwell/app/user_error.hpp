#pragma once
// How an engine error is shown to the user.

#include <string>

#include "castwell/core/error.hpp"

namespace castwell::app {

// For a refused write to an install target, the hint to run the program as administrator, naming the folder;
// for every other error its display text.
std::string user_error_message(const core::CoreError& error);

}  // namespace castwell::app
