#pragma once
// The window permission sets: which of the shell's own facility and plug-in commands the page of a window may call.
// The program's own commands never pass through this layer: the shell hands them to the program's dispatcher
// unchecked (the grant's check of application commands is off).
//
// Names: a facility or plug-in has a manifest of the same name ("app", "event", "resources", "window", "webview",
// "process", "updater"; "core" is the umbrella of the shell's core facilities). A command permission is named
// "allow-" or "deny-" followed by the command with its underscores turned into hyphens; a default set is referred to
// as "<manifest>:default".

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace castwell::shell {

// One permission of a manifest: it allows or denies exactly one command (never both), with no scope.
struct CommandPermission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// A manifest's default set: its own allow-permissions, or (umbrella only) references to other default sets.
struct DefaultPermissionSet {
  std::string description;
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::string name;
  DefaultPermissionSet default_set;
  std::vector<CommandPermission> permissions;
};

using ManifestTable = std::map<std::string, PermissionManifest, std::less<>>;

// Where the calling content comes from: the embedded files (local) or any other origin (remote).
enum class ExecutionContext { Local, Remote };

struct GrantedCommand {
  std::vector<std::string> windows;   // window label patterns: an exact label, or "*" for any
  std::vector<std::string> webviews;  // web view label patterns (none are granted)
  ExecutionContext context = ExecutionContext::Local;
};

// The resolved grant: for each (facility, command) the grants that allow or deny it.
struct WindowGrant {
  using Key = std::pair<std::string, std::string>;
  std::map<Key, std::vector<GrantedCommand>, std::less<>> allowed;
  std::map<Key, std::vector<GrantedCommand>, std::less<>> denied;
  bool check_app_commands = false;
};

struct PermissionData {
  ManifestTable manifests;
  WindowGrant grant;
};

// The manifests of the shell's facilities and plug-ins in use.
ManifestTable shell_permission_manifests();

// Resolves a window's permission list (permission identifiers and "<manifest>:default" references) into its grant.
// A reference to an unknown manifest or permission is skipped: it grants nothing.
WindowGrant resolve_window_grant(const ManifestTable& manifests, const std::vector<std::string>& window_permissions,
                                 std::string_view window_label);

// The manifests and the grant of window `main`: the default sets of the core facilities, the process plug-in and
// the updater plug-in.
PermissionData main_window_permissions();

// One shell call as the permission layer sees it.
struct ShellCall {
  std::string_view window;    // the calling window's label
  std::string_view facility;  // manifest name: "app", "event", "updater", ...
  std::string_view command;   // "version", "listen", "check", ...
  ExecutionContext origin = ExecutionContext::Local;
};

// True when the grant allows the call: a row for the command whose window pattern matches the caller and whose
// context admits the caller's origin, and no row that denies it. Everything else is refused.
bool shell_call_allowed(const WindowGrant& grant, const ShellCall& call);

}  // namespace castwell::shell
