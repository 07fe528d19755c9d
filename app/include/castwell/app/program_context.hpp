#pragma once
// The application context the shell runs with: built from the compiled-in configuration and the embedded page.

#include <functional>
#include <string>

#include "castwell/app/network_settings.hpp"
#include "castwell/desktop/shell.hpp"
#include "castwell/os/expected.hpp"
#include "castwell/shell/app_context.hpp"

namespace castwell::app {

// Builds the embedded front-end value now (on the calling, main thread) and returns the builder that the
// configuration thread runs to make the context from it; the context carries `network` for the commands.
std::function<Expected<desktop::Context, std::string>()> program_context_builder(NetworkSettings network = {});
// The shell's view of the application context; the context is kept alive by what refers to it.
desktop::Context to_shell_context(shell::AppContext app);

}  // namespace castwell::app
