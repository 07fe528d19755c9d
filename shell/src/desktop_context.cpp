/*
 * Builds the desktop layer's context from the app context. It copies names, version, plugins, icon
 * and window settings, and wraps the embedded assets, the configured policy and the window grant
 * in closures that the desktop layer calls per request.
 */
#include "castwell/shell/desktop_context.hpp"

#include <memory>

namespace castwell::shell {

desktop::Context desktop_context(const AppContext& app) {
  desktop::Context context;
  context.product_name = app.config.product_name;
  context.version = to_string(app.package_info.version);
  context.identifier = app.config.identifier;
  for (const WindowSettings& window : app.config.windows) {
    desktop::WindowConfig config;
    config.label = window.label;
    config.title = window.title;
    config.width = window.width;
    config.height = window.height;
    config.min_width = window.min_width;
    config.min_height = window.min_height;
    config.center = window.center;
    config.resizable = window.resizable;
    config.url = window.url;
    context.windows.push_back(std::move(config));
  }

  // The table refers to constant data only, so the copies below stay valid for the whole process.
  const EmbeddedFrontEnd assets = app.assets;
  // Each lookup decompresses the file again; an unknown key or a stream that fails to decode gives
  // nullopt.
  context.front_end.lookup = [assets](std::string_view key) -> std::optional<std::string> {
    auto plain = lookup_embedded_file(assets, key);
    if (!plain) return std::nullopt;
    return std::string(plain->begin(), plain->end());
  };
  // The header is built for each key, so the hashes of the page being served are added to the
  // configured policy.
  context.front_end.policy_for = [assets, policy = app.config.content_security_policy](std::string_view key) {
    return content_security_policy_header(policy, assets, key);
  };

  context.icon = {app.default_window_icon.width, app.default_window_icon.height, app.default_window_icon.rgba};
  context.plugins = app.config.plugins;

  // Shared so every copy of the check closure reads one grant; the call's local flag picks Local
  // or Remote as the execution context checked.
  auto grant = std::make_shared<const WindowGrant>(app.permissions.grant);
  context.permission_check = [grant](const desktop::ShellCommandRef& call) {
    return shell_call_allowed(*grant, ShellCall{call.window, call.facility, call.command,
                                                call.local ? ExecutionContext::Local : ExecutionContext::Remote});
  };
  return context;
}

}  // namespace castwell::shell
