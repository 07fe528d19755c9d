// The shell's context from the generated application context: the compiled-in configuration, the embedded page
// with its security policy, the window icon and the permission grant of window `main`.
#include "castwell/app/app_context.hpp"

#include <memory>

#include "castwell/shell/app_context.hpp"

namespace castwell::app {

// The generated context is moved into one shared, read-only owner so that the page lookup, the
// policy and the permission check can each hold it for as long as the shell keeps those closures;
// the plain fields are copied out now.
desktop::Context to_shell_context(shell::AppContext app) {
  auto owned = std::make_shared<const shell::AppContext>(std::move(app));
  const shell::AppConfig& config = owned->config;
  desktop::Context context;
  context.product_name = config.product_name;
  context.version = shell::to_string(owned->package_info.version);
  context.identifier = config.identifier;
  for (const auto& settings : config.windows) {
    desktop::WindowConfig window;
    window.label = settings.label;
    window.title = settings.title;
    window.width = static_cast<int>(settings.width);
    window.height = static_cast<int>(settings.height);
    // A minimum size is set only when the configuration gives one; otherwise the window keeps the
    // default of desktop::WindowConfig.
    if (settings.min_width) window.min_width = static_cast<int>(*settings.min_width);
    if (settings.min_height) window.min_height = static_cast<int>(*settings.min_height);
    window.center = settings.center;
    window.resizable = settings.resizable;
    window.url = settings.url;
    context.windows.push_back(std::move(window));
  }
  // A key with no embedded file gives nullopt; a found file's bytes are copied into a new string
  // on every lookup.
  context.front_end.lookup = [owned](std::string_view key) -> std::optional<std::string> {
    auto bytes = shell::lookup_embedded_file(owned->assets, key);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  };
  context.front_end.policy_for = [owned](std::string_view key) {
    return shell::content_security_policy_header(owned->config.content_security_policy, owned->assets, key);
  };
  context.icon = desktop::Icon{owned->default_window_icon.width, owned->default_window_icon.height,
                               owned->default_window_icon.rgba};
  context.plugins = config.plugins;
  // Each page call is judged against the grant, with the call's local flag choosing the Local
  // execution context and anything else counting as Remote.
  context.permission_check = [owned](const desktop::ShellCommandRef& call) {
    return shell::shell_call_allowed(
        owned->permissions.grant,
        shell::ShellCall{call.window, call.facility, call.command,
                         call.local ? shell::ExecutionContext::Local : shell::ExecutionContext::Remote});
  };
  return context;
}

ContextBuilder program_context_builder() {
  // The embedded files' value is made here, on the main thread, and moved into the configuration thread.
  return [assets = shell::embedded_front_end()]() -> Expected<desktop::Context, std::string> {
    // This runs when the returned builder is called, not when it is made, so the generated context
    // is built on the thread that calls it; its error text is passed on unchanged.
    auto app = shell::generated_context(assets);
    if (!app) return fail(std::move(app).error());
    return to_shell_context(std::move(app).value());
  };
}

}  // namespace castwell::app
