// A small built-in page and configuration, used until the generated configuration and embedded page are wired in.
#include "castwell/app/app_context.hpp"

#include <array>
#include <map>

namespace castwell::app {
namespace {

constexpr std::string_view kIndex = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="color-scheme" content="dark">
<title>)" CASTWELL_PRODUCT_NAME R"(</title>
<script type="module" crossorigin src="/assets/index.js"></script>
<link rel="stylesheet" crossorigin href="/assets/index.css">
</head>
<body><div id="app"></div></body>
</html>
)";

constexpr std::string_view kScript = R"(const root = document.getElementById('app');
const bridge = window.__CASTWELL__;
if (!bridge) {
  root.textContent = 'no bridge';
} else {
  bridge.invoke('health').then((v) => { root.textContent = 'health: ' + v; },
                               (e) => { root.textContent = 'health failed: ' + e; });
}
)";

constexpr std::string_view kStyle = "body { background: #10131a; color: #e8ecf4; font-family: sans-serif; }\n";

}  // namespace

ContextBuilder program_context_builder() {
  return [] {
    desktop::Context context;
    context.product_name = CASTWELL_PRODUCT_NAME;
    context.version = CASTWELL_VERSION_TEXT;
    context.identifier = CASTWELL_IDENTIFIER;
    desktop::WindowConfig window;
    window.title = context.product_name;
    window.width = 1440;
    window.height = 900;
    window.min_width = 1040;
    window.min_height = 680;
    window.center = true;
    context.windows.push_back(window);
    static const std::map<std::string, std::string_view, std::less<>> kFiles = {
        {"/index.html", kIndex}, {"/assets/index.js", kScript}, {"/assets/index.css", kStyle}};
    context.front_end.lookup = [](std::string_view key) -> std::optional<std::string> {
      auto found = kFiles.find(key);
      if (found == kFiles.end()) return std::nullopt;
      return std::string(found->second);
    };
    context.front_end.policy_for = [](std::string_view) {
      return std::string(
          "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; connect-src ipc: "
          "http://ipc.localhost http://127.0.0.1:1420; script-src 'self'");
    };
    context.plugins = {{"updater",
                        {{"endpoints", {std::string("https://") + CASTWELL_DOWNLOAD_HOST +
                                        "/download/castwell/updates/latest.json"}},
                         {"pubkey", CASTWELL_UPDATER_PUBLIC_KEY},
                         {"windows", {{"installMode", "passive"}}}}}};
    context.permission_check = [](const desktop::ShellCommandRef& call) {
      static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kGranted = {{
          {"app", "version"},
          {"event", "listen"},
          {"event", "unlisten"},
          {"event", "emit"},
          {"resources", "close"},
          {"updater", "check"},
          {"updater", "download"},
          {"updater", "install"},
          {"updater", "download_and_install"},
          {"process", "exit"},
          {"process", "restart"},
      }};
      if (call.window != "main" || !call.local) return false;
      for (auto [facility, command] : kGranted) {
        if (call.facility == facility && call.command == command) return true;
      }
      return false;
    };
    return context;
  };
}

}  // namespace castwell::app
