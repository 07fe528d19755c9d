// The shell's context from the generated application context: the compiled-in configuration, the embedded page
// with its security policy, the window icon and the permission grant of window `main`.
#include "castwell/app/program_context.hpp"

#include "castwell/shell/desktop_context.hpp"

namespace castwell::app {

desktop::Context to_shell_context(shell::AppContext app) { return shell::desktop_context(app); }

std::function<Expected<desktop::Context, std::string>()> program_context_builder() {
  // The embedded files' value is made here, on the main thread, and moved into the configuration thread.
  return [assets = shell::embedded_front_end()]() -> Expected<desktop::Context, std::string> {
    auto app = shell::generated_context(assets);
    if (!app) return fail(std::move(app).error());
    return to_shell_context(std::move(app).value());
  };
}

}  // namespace castwell::app
