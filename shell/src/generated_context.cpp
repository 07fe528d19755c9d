/*
 * Builds the app context from fixed product settings: one main window, the content security
 * policy, the development server address, a bundle icon and an updater entry under "plugins" in
 * JSON. The development URL and then the version are parsed, and if either fails the result is an
 * error text naming the value instead of a context. The embedded assets passed in become part of
 * the context unchanged.
 */
#include "castwell/shell/app_context.hpp"

#include "castwell/shell/product_settings.hpp"

namespace castwell::shell {

namespace {
// The base policy that content_security_policy_header extends for each page with script and style
// hashes; connect-src lets the page reach ipc: and the development server.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; "
    "connect-src ipc: http://ipc.localhost http://127.0.0.1:1420";
constexpr std::string_view kDevUrl = "http://127.0.0.1:1420/";
constexpr std::string_view kUpdateFeedPath = "/download/castwell/updates/latest.json";

// Opens at 1440 by 900, centred, and cannot be shrunk below 1040 by 680; resizable is left at the
// WindowSettings default. The title is the product name.
WindowSettings main_window() {
  WindowSettings window;
  window.label = "main";
  window.url = "index.html";
  window.title = std::string(product::kProductName);
  window.width = 1440;
  window.height = 900;
  window.min_width = 1040;
  window.min_height = 680;
  window.center = true;
  return window;
}
}  // namespace

std::string_view configured_content_security_policy() noexcept { return kContentSecurityPolicy; }

Expected<AppContext, std::string> generated_context(EmbeddedFrontEnd assets) {
  AppConfig config;
  config.product_name = std::string(product::kProductName);
  config.version = std::string(product::kVersion);
  config.identifier = std::string(product::kIdentifier);
  config.windows = {main_window()};
  config.content_security_policy = std::string(kContentSecurityPolicy);
  // Parsed at run time although constant, so a bad address gives an error text, not a broken
  // config.
  auto dev_url = parse_http_url(kDevUrl);
  if (!dev_url) return fail("the development server address " + std::string(kDevUrl) + " is not a valid URL");
  config.dev_url = std::move(*dev_url);
  config.frontend_dist = "../dist";
  config.bundle_icons = {"icons/icon.ico"};
  // One feed address for every installation: it holds no placeholder for the running version.
  const UpdaterSettings updater{{"https://" + std::string(product::kDownloadHost) + std::string(kUpdateFeedPath)},
                                std::string(product::kUpdaterPublicKey),
                                InstallMode::Passive};
  config.plugins = nlohmann::json{{"updater", to_json(updater)}};

  // The config keeps the version as text, while the identity holds the parsed form that
  // desktop_context turns back into a string.
  auto version = parse_semantic_version(product::kVersion);
  if (!version) return fail("the version " + std::string(product::kVersion) + " is not a semantic version");
  AppIdentity identity{std::string(product::kProductName), std::move(*version), std::string(product::kProductName),
                       "The desktop shell app for " + std::string(product::kProductName), "castwell-desktop"};

  return AppContext{std::move(config), assets, default_window_icon(), std::move(identity), main_window_permissions()};
}

}  // namespace castwell::shell
