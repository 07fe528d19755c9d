// The shell's context from the generated application context: the compiled-in configuration, the embedded page
// with its security policy, the window icon and the permission grant of window `main`, and the program's network
// settings for its commands.
#include "castwell/app/program_context.hpp"

#include "castwell/shell/desktop_context.hpp"

namespace castwell::app {

desktop::Context to_shell_context(shell::AppContext app) { return shell::desktop_context(app); }

std::function<Expected<desktop::Context, std::string>()> program_context_builder(NetworkSettings network) {
  // The embedded files' value is made here, on the main thread, and moved into the configuration thread.
  return [assets = shell::embedded_front_end(),
          network = std::move(network)]() -> Expected<desktop::Context, std::string> {
    auto app = shell::generated_context(assets);
    if (!app) return fail(std::move(app).error());
    desktop::Context context = to_shell_context(std::move(app).value());
    context.program = network;
    return context;
  };
}

const NetworkSettings& network_settings(const desktop::AppHandle& app) {
  static const NetworkSettings kDefaults;
  const auto* carried = std::any_cast<NetworkSettings>(&app.context().program);
  return carried ? *carried : kDefaults;
}

}  // namespace castwell::app
