#pragma once
// Starting another program and letting it run on its own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "castwell/os/io_error.hpp"

namespace castwell::os {

// The program file that `name` names: a name with a slash is taken as it is, any other is searched for in the
// folders of PATH (the system's default search path when PATH is unset), the first executable regular file wins.
// Nothing when there is none.
std::optional<std::filesystem::path> find_program(std::string_view name);

// The file of the running program, links resolved (read from /proc/self/exe). Read it at start-up: once the file
// has been replaced or removed, the name the system gives is that of the old file, not of what is at its path now.
IoResult<std::filesystem::path> running_program_path();

// Starts `program` (found by find_program) with `args` as its arguments, exactly these strings and no shell in
// between, and returns as soon as the new process runs that program; it is never waited for. The child gets this
// process's environment, working folder and standard input, output and error, and none of its other descriptors.
// When the child ends it is reaped by a thread of ours, so no zombie stays behind.
// Failures: "program not found" when the program cannot be found, else the system's error for the start.
IoResult<void> start_detached(std::string_view program, const std::vector<std::string>& args);

}  // namespace castwell::os
