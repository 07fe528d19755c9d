/*
 * Checks how window grants are resolved from the shell's permission manifests and applied to
 * calls. allowed builds a ShellCall from a window, facility, command and origin and asks
 * shell_call_allowed. main_window_permissions gives the main window's grant resolved from each
 * manifest's default set, while resolve_window_grant builds one from a list of references. The
 * tests cover what the main window may call and the shape of the manifests the grant comes from.
 */
#include "castwell/shell/permissions.hpp"

#include <gtest/gtest.h>

#include <set>

namespace castwell::shell {
namespace {

// Defaults to window main and a local origin, the case the main grant allows, so tests name
// another window or origin only to see it refused.
bool allowed(const WindowGrant& grant, std::string_view facility, std::string_view command,
             std::string_view window = "main", ExecutionContext origin = ExecutionContext::Local) {
  return shell_call_allowed(grant, ShellCall{window, facility, command, origin});
}

TEST(MainWindowGrant, AllowsWhatThePageCallsAndTheGrantedButUnusedCommands) {
  const WindowGrant grant = main_window_permissions().grant;
  const std::pair<const char*, const char*> calls[] = {
      // What the page uses.
      {"app", "version"}, {"event", "listen"}, {"event", "unlisten"}, {"updater", "check"},
      {"updater", "download_and_install"}, {"resources", "close"}, {"process", "restart"},
      // Granted by the default sets, though the page never calls them.
      {"process", "exit"}, {"updater", "download"}, {"updater", "install"}, {"window", "inner_size"},
      {"webview", "internal_toggle_devtools"},
  };
  for (const auto& [facility, command] : calls) EXPECT_TRUE(allowed(grant, facility, command)) << facility << "." << command;
}

TEST(MainWindowGrant, RefusesCommandsThatNoDefaultSetNames) {
  const WindowGrant grant = main_window_permissions().grant;
  const ManifestTable manifests = shell_permission_manifests();
  const std::pair<const char*, const char*> calls[] = {
      {"window", "close"},      {"window", "show"},           {"window", "hide"},
      {"window", "set_position"}, {"window", "set_size"},     {"window", "set_title"},
      {"window", "create"},     {"webview", "create_webview"}, {"app", "hide"},
  };
  for (const auto& [facility, command] : calls) {
    EXPECT_FALSE(allowed(grant, facility, command)) << facility << "." << command;
    // Each has an allow-permission in its manifest all the same.
    const auto& permissions = manifests.at(facility).permissions;
    // Permission identifiers use hyphens where command names use underscores: set_position gives
    // allow-set-position.
    std::string identifier = std::string("allow-") + command;
    std::replace(identifier.begin(), identifier.end(), '_', '-');
    EXPECT_TRUE(std::any_of(permissions.begin(), permissions.end(),
                            [&](const CommandPermission& p) { return p.identifier == identifier; }))
        << identifier;
  }
}

TEST(MainWindowGrant, HoldsOnlyForWindowMainAndTheEmbeddedPage) {
  const WindowGrant grant = main_window_permissions().grant;
  EXPECT_FALSE(allowed(grant, "app", "version", "other"));
  // Window labels match exactly, so a difference in case alone is refused.
  EXPECT_FALSE(allowed(grant, "app", "version", "Main"));
  EXPECT_FALSE(allowed(grant, "app", "version", "main", ExecutionContext::Remote));
  EXPECT_FALSE(allowed(grant, "nosuch", "version"));
  EXPECT_FALSE(allowed(grant, "app", "nosuch"));
  // Program commands are not the permission layer's: it knows none of them.
  EXPECT_FALSE(allowed(grant, "", "health"));
}

TEST(MainWindowGrant, IsResolvedFromTheDefaultSets) {
  const PermissionData data = main_window_permissions();
  EXPECT_TRUE(data.grant.denied.empty());
  EXPECT_FALSE(data.grant.check_app_commands);

  std::size_t default_commands = 0;
  // core is left out both of the count and of the per-command checks.
  for (const auto& [name, manifest] : data.manifests) {
    if (name == "core") continue;
    default_commands += manifest.default_set.permissions.size();
    std::set<std::string> allowed_commands, denied_commands;
    for (const auto& permission : manifest.permissions) {
      // Each permission names exactly one command, and each command has one allow and one deny permission.
      EXPECT_EQ(permission.allow.size() + permission.deny.size(), 1u) << permission.identifier;
      for (const auto& c : permission.allow) EXPECT_TRUE(allowed_commands.insert(c).second) << c;
      for (const auto& c : permission.deny) EXPECT_TRUE(denied_commands.insert(c).second) << c;
    }
    // Equal sets mean each command in a manifest has both an allow and a deny permission.
    EXPECT_EQ(allowed_commands, denied_commands) << name;
  }
  // With one command per permission, the grant must hold one entry per default-set permission, so
  // the sizes match only if none was lost or merged.
  EXPECT_EQ(data.grant.allowed.size(), default_commands);
  for (const auto& [key, rows] : data.grant.allowed) {
    // Each command has a single row, limited to window main, with no webview list and a local
    // context.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(rows[0].webviews.empty());
    EXPECT_EQ(rows[0].context, ExecutionContext::Local);
  }
}

TEST(WindowGrant, ADenyingRowWinsOverAnAllowingOne) {
  const ManifestTable manifests = shell_permission_manifests();
  // updater:default allows install, as the first test shows for the main grant; the deny reference
  // removes it while check stays allowed.
  const WindowGrant grant = resolve_window_grant(manifests, {"updater:default", "updater:deny-install"}, "main");
  EXPECT_TRUE(allowed(grant, "updater", "check"));
  EXPECT_FALSE(allowed(grant, "updater", "install"));
  // Unknown references grant nothing.
  const WindowGrant nothing = resolve_window_grant(manifests, {"nosuch:default", "updater:allow-nosuch", "x"}, "main");
  EXPECT_TRUE(nothing.allowed.empty());
}

}  // namespace
}  // namespace castwell::shell
