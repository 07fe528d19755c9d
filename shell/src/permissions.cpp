/*
 * Builds the shell's permission manifests from a table of facility commands, turns a window's list
 * of permission references into rows of allowed and denied commands, and decides whether a call
 * may run. shell_permission_manifests gives each command an allow- and a deny- permission and each
 * facility a default set, and adds a "core" manifest whose default set refers to the core
 * facilities' default sets. resolve_window_grant follows those references for one window label,
 * and shell_call_allowed looks up the resulting rows, with denials checked first.
 * main_window_permissions chains the first two for the "main" window.
 */
#include "castwell/shell/permissions.hpp"

#include <algorithm>

namespace castwell::shell {

namespace {
// Command names are kept as the call carries them, with underscores; hyphenated() derives the
// permission identifiers from them.
struct FacilityCommands {
  std::string_view name;
  std::vector<std::string_view> defaults;  // commands of the default set
  std::vector<std::string_view> others;    // commands with permissions but outside the default set
};

// The shell's facilities and plug-ins with their commands. The default sets allow what a page needs to read about
// the application and its window and to talk to the native side; changing or closing windows, creating web views
// and hiding the application are left out.
const std::vector<FacilityCommands>& facility_commands() {
  // A function-local static, built once on first use and shared by every later call through the
  // returned reference.
  static const std::vector<FacilityCommands> table = {
      {"app",
       {"version", "name", "identifier", "bundle_type", "shell_version", "register_listener", "remove_listener",
        "supports_multiple_windows"},
       {"show", "hide", "set_theme", "set_dock_visibility", "fetch_data_store_identifiers", "remove_data_store",
        "default_window_icon"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}, {}},
      {"resources", {"close"}, {}},
      {"window",
       {"get_all_windows", "inner_size", "outer_size", "inner_position", "outer_position", "scale_factor",
        "is_fullscreen", "is_maximized", "is_minimized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "is_always_on_top",
        "title", "theme", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
        "cursor_position", "internal_toggle_maximize"},
       {"create", "close", "destroy", "show", "hide", "set_title", "set_size", "set_min_size", "set_max_size",
        "set_position", "center", "maximize", "unmaximize", "minimize", "unminimize", "toggle_maximize",
        "set_fullscreen", "set_focus", "set_always_on_top", "set_decorations", "set_resizable", "set_icon",
        "start_dragging", "request_user_attention"}},
      {"webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
       {"create_webview", "create_webview_window", "webview_close", "set_webview_size", "set_webview_position",
        "set_webview_focus", "set_webview_zoom", "webview_hide", "webview_show", "reparent", "print"}},
      {"process", {"exit", "restart"}, {}},
      {"updater", {"check", "download", "install", "download_and_install"}, {}},
  };
  return table;
}

// Permission identifiers use hyphens while commands keep underscores: "set_theme" gives
// "set-theme", so the permission "allow-set-theme" allows the command "set_theme".
std::string hyphenated(std::string_view command) {
  std::string text(command);
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}

// Only the lone wildcard "*" or an exact label matches; a pattern such as "main*" matches only a
// window literally named that.
bool pattern_matches(std::string_view pattern, std::string_view label) { return pattern == "*" || pattern == label; }

// True when any one row matches the call's window and its origin together. The rows that
// resolve_window_grant makes name only their window label and are Local, so they admit only local
// calls from that window.
bool grants_match(const std::vector<GrantedCommand>& grants, const ShellCall& call) {
  return std::any_of(grants.begin(), grants.end(), [&call](const GrantedCommand& g) {
    const bool window = std::any_of(g.windows.begin(), g.windows.end(),
                                    [&call](const std::string& p) { return pattern_matches(p, call.window); });
    // A local grant holds only for the embedded files; a remote grant would admit both.
    const bool origin = g.context == ExecutionContext::Remote || call.origin == ExecutionContext::Local;
    return window && origin;
  });
}

// A linear scan that compares the two halves of each key with the string_views, so no key has to
// be built for the lookup.
template <class Map>
const std::vector<GrantedCommand>* find_rows(const Map& map, std::string_view facility, std::string_view command) {
  for (const auto& [key, rows] : map) {
    if (key.first == facility && key.second == command) return &rows;
  }
  return nullptr;
}
}  // namespace

// For "window", "allow-inner-size" is both a permission and in the default set, while
// "allow-create" and "deny-create" exist only as permissions that a window must name itself.
ManifestTable shell_permission_manifests() {
  ManifestTable manifests;
  PermissionManifest core{"core", {"", {}}, {}};
  for (const FacilityCommands& facility : facility_commands()) {
    PermissionManifest manifest{std::string(facility.name), {"", {}}, {}};
    for (const auto* list : {&facility.defaults, &facility.others}) {
      for (const std::string_view command : *list) {
        manifest.permissions.push_back({"allow-" + hyphenated(command), {std::string(command)}, {}});
        manifest.permissions.push_back({"deny-" + hyphenated(command), {}, {std::string(command)}});
      }
    }
    for (const std::string_view command : facility.defaults)
      manifest.default_set.permissions.push_back("allow-" + hyphenated(command));
    // The plug-ins stand on their own; every other facility is one of the shell's core facilities.
    if (facility.name != "process" && facility.name != "updater")
      core.default_set.permissions.push_back(std::string(facility.name) + ":default");
    // Facility names in the table are distinct, so no emplace here finds its name already taken.
    manifests.emplace(manifest.name, std::move(manifest));
  }
  // Added after the loop because its default set is filled while the loop visits each facility.
  manifests.emplace(core.name, std::move(core));
  return manifests;
}

WindowGrant resolve_window_grant(const ManifestTable& manifests, const std::vector<std::string>& window_permissions,
                                 std::string_view window_label) {
  WindowGrant grant;
  // The one row that every allowed or denied command of this grant receives.
  const GrantedCommand row{{std::string(window_label)}, {}, ExecutionContext::Local};

  // Each entry is "<manifest>:default" or "<manifest>:<permission>"; a manifest's own default set names its
  // permissions without the prefix. References are followed to any depth, each set once.
  std::vector<std::string> pending(window_permissions.rbegin(), window_permissions.rend());
  std::vector<std::string> seen;
  while (!pending.empty()) {
    const std::string entry = std::move(pending.back());
    pending.pop_back();
    // Entries already followed are skipped, which ends reference cycles and keeps a set named
    // twice from adding its rows twice.
    if (std::find(seen.begin(), seen.end(), entry) != seen.end()) continue;
    seen.push_back(entry);

    const auto colon = entry.find(':');
    // An entry without a colon, or one naming no known manifest, is passed over without a failure.
    if (colon == std::string::npos) continue;
    const auto manifest = manifests.find(std::string_view(entry).substr(0, colon));
    if (manifest == manifests.end()) continue;
    const std::string_view name = std::string_view(entry).substr(colon + 1);
    if (name == "default") {
      const auto& list = manifest->second.default_set.permissions;
      for (auto it = list.rbegin(); it != list.rend(); ++it)
        pending.push_back(it->find(':') == std::string::npos ? manifest->first + ":" + *it : *it);
      continue;
    }
    for (const CommandPermission& permission : manifest->second.permissions) {
      // A name that no permission of the manifest carries adds nothing.
      if (permission.identifier != name) continue;
      for (const std::string& command : permission.allow) grant.allowed[{manifest->first, command}].push_back(row);
      for (const std::string& command : permission.deny) grant.denied[{manifest->first, command}].push_back(row);
    }
  }
  return grant;
}

PermissionData main_window_permissions() {
  PermissionData data;
  data.manifests = shell_permission_manifests();
  // "core:default" leads through "window:default" to "window:allow-title", giving
  // allowed[{"window","title"}] a row for "main"; "window:create" is never reached, so "create"
  // has no row.
  data.grant = resolve_window_grant(data.manifests, {"core:default", "process:default", "updater:default"}, "main");
  return data;
}

// A matching denial refuses the call even when an allow row also matches, and a command with no
// matching allow row is refused.
bool shell_call_allowed(const WindowGrant& grant, const ShellCall& call) {
  const auto* denied = find_rows(grant.denied, call.facility, call.command);
  if (denied && grants_match(*denied, call)) return false;
  const auto* allowed = find_rows(grant.allowed, call.facility, call.command);
  return allowed && grants_match(*allowed, call);
}

}  // namespace castwell::shell
