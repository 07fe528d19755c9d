// The shell's plug-ins: the process plug-in (exit, restart) and the updater.
#include <memory>

#include "castwell/desktop/shell.hpp"
#include "castwell/desktop/updater_key.hpp"

namespace castwell::desktop {
namespace {

// The updater's settings, checked when the plug-in is registered.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::vector<std::uint8_t> public_key;  // the 32-byte Ed25519 key
  std::uint64_t key_id = 0;
  std::string install_mode = "passive";
};

// The key setting, read by the same parser that checked it when the program was built.
ShellResult<UpdaterSettings> parse_public_key(std::string_view pubkey, UpdaterSettings settings) {
  auto key = parse_updater_public_key(pubkey);
  if (!key) return fail(ShellError{key.error()});
  for (int i = 0; i < 8; ++i) settings.key_id |= static_cast<std::uint64_t>(key->key_id_bytes[i]) << (8 * i);
  settings.public_key.assign(key->ed25519.begin(), key->ed25519.end());
  return settings;
}

ShellResult<UpdaterSettings> parse_updater_settings(const nlohmann::json& section) {
  if (!section.is_object()) return fail(ShellError{"the updater settings are missing"});
  UpdaterSettings settings;
  auto endpoints = section.find("endpoints");
  if (endpoints == section.end() || !endpoints->is_array() || endpoints->empty()) {
    return fail(ShellError{"the updater needs at least one endpoint"});
  }
  for (const auto& endpoint : *endpoints) {
    if (!endpoint.is_string() || !endpoint.get<std::string>().starts_with("https://")) {
      return fail(ShellError{"an updater endpoint is not an https address"});
    }
    settings.endpoints.push_back(endpoint.get<std::string>());
  }
  auto pubkey = section.find("pubkey");
  if (pubkey == section.end() || !pubkey->is_string() || pubkey->get<std::string>().empty()) {
    return fail(ShellError{"the updater's public key is missing"});
  }
  if (auto windows = section.find("windows"); windows != section.end()) {
    if (!windows->is_object()) return fail(ShellError{"the updater's windows settings are not an object"});
    if (auto mode = windows->find("installMode"); mode != windows->end()) {
      if (!mode->is_string() || (*mode != "passive" && *mode != "basicUi" && *mode != "quiet")) {
        return fail(ShellError{"unknown updater install mode"});
      }
      settings.install_mode = mode->get<std::string>();
    }
  }
  return parse_public_key(pubkey->get<std::string>(), std::move(settings));
}

}  // namespace

Plugin process_plugin() {
  Plugin plugin;
  plugin.name = "process";
  plugin.handle = [](std::string_view command, const nlohmann::json& args, const AppHandle& app,
                     Responder& responder) {
    if (command == "exit") {
      int code = 0;
      if (args.is_object() && args.contains("code")) {
        if (!args["code"].is_number_integer()) return responder.reject_text("the exit code is not an integer"), true;
        code = args["code"].get<int>();
      }
      responder.resolve_null();
      app.exit(code);
      return true;
    }
    if (command == "restart") {
      responder.resolve_null();
      app.restart();
      return true;
    }
    return false;
  };
  return plugin;
}

Plugin updater_plugin() {
  auto settings = std::make_shared<UpdaterSettings>();
  Plugin plugin;
  plugin.name = "updater";
  plugin.init = [settings](const AppHandle&, const nlohmann::json& section) -> ShellResult<void> {
    *settings = TRY(parse_updater_settings(section));
    return {};
  };
  plugin.handle = [settings](std::string_view command, const nlohmann::json&, const AppHandle&,
                             Responder& responder) {
    if (command == "check" || command == "download" || command == "install" || command == "download_and_install") {
      responder.reject_text("the updater cannot " + std::string(command) + " in this build yet");
      return true;
    }
    return false;
  };
  return plugin;
}

}  // namespace castwell::desktop
