/*
 * Builds the MAXScript startup launcher for a 3ds Max plug-in and installs it into the startup
 * subfolder of a scripts folder. Rendering joins the shared script part with the menu part that
 * suits the 3ds Max year and writes the escaped plug-in root into it. Installing records a plan in
 * an optional journal, moves older launchers to stamped backup names, writes the text to a stamped
 * staging file, renames it into place and syncs the folders, moving backups back when a later step
 * fails.
 */
#include "castwell/core/launcher.hpp"

#include <string_view>

#include "castwell/core/install_journal.hpp"
#include "castwell/core/install_names.hpp"
#include "castwell/core/path_text.hpp"
#include "castwell/core/rollback.hpp"
#include "castwell/os/fs.hpp"

namespace castwell::core {

namespace fs = std::filesystem;

namespace {

// Each occurrence in the assembled script is replaced by the escaped plug-in root, so the script's
// resolver starts from that folder and searches the user scripts folder only when it is missing.
constexpr std::string_view kRootPlaceholder = "__VORN_AI_PLUGIN_ROOT__";

// The part both launchers share: the plug-in root, its resolver, the runner of an entry script and the two
// macroScripts. It ends with the empty line that separates it from the menu code.
constexpr std::string_view kCommonPart = R"ms(global VornAI_3dsMaxPluginRoot
VornAI_3dsMaxPluginRoot = "__VORN_AI_PLUGIN_ROOT__"

fn VornAI_3dsMaxResolveRoot =
(
    if VornAI_3dsMaxPluginRoot != undefined and doesDirectoryExist VornAI_3dsMaxPluginRoot do return VornAI_3dsMaxPluginRoot
    local scriptsDir = getDir #userScripts
    local pluginRoot = pathConfig.appendPath scriptsDir "vorn-ai-3dsmax-panorama"
    if not (doesDirectoryExist pluginRoot) do
    (
        scriptsDir = pathConfig.removePathLeaf scriptsDir
        pluginRoot = pathConfig.appendPath scriptsDir "vorn-ai-3dsmax-panorama"
    )
    if not (doesDirectoryExist pluginRoot) do
    (
        local sourceFile = getSourceFileName()
        if sourceFile != undefined and sourceFile != "" do
        (
            scriptsDir = getFilenamePath (getFilenamePath sourceFile)
            pluginRoot = pathConfig.appendPath scriptsDir "vorn-ai-3dsmax-panorama"
        )
    )
    VornAI_3dsMaxPluginRoot = pluginRoot
    pluginRoot
)

fn VornAI_3dsMaxRun entryFile =
(
    local root = VornAI_3dsMaxResolveRoot()
    local scriptPath = pathConfig.appendPath root entryFile
    if doesFileExist scriptPath then
    (
        fileIn scriptPath
    )
    else
    (
        messageBox ("找不到VornAI全景插件启动文件:\n" + scriptPath) title:"VornAI"
    )
)

macroScript VornAI_3dsMaxPanorama
category:"VornAI"
toolTip:"启动VornAI全景版"
buttonText:"全景版"
(
    VornAI_3dsMaxRun "拖到max中启动_全景版.mse"
)

macroScript VornAI_3dsMaxNormal
category:"VornAI"
toolTip:"启动VornAI普通相机版"
buttonText:"普通相机版"
(
    VornAI_3dsMaxRun "拖到max中启动_普通相机版.mse"
)

)ms";

// 3ds Max before 2025: the menu manager builds the menu once, in a menu context of its own.
constexpr std::string_view kMenuManagerPart = R"ms(local mainMenuBar = menuMan.getMainMenuBar()
if menuMan.registerMenuContext 0x1ee76d8e then
(
    local vornMenu = menuMan.createMenu "VornAI"
    vornMenu.addItem (menuMan.createActionItem "VornAI_3dsMaxPanorama" "VornAI") -1
    vornMenu.addItem (menuMan.createActionItem "VornAI_3dsMaxNormal" "VornAI") -1
    local vornMenuItem = menuMan.createSubMenuItem "VornAI" vornMenu
    mainMenuBar.addItem vornMenuItem (mainMenuBar.numItems() - 1)
    menuMan.updateMenuBar()
)
)ms";

// 3ds Max 2025 and later: the menu is registered from a callback each time 3ds Max builds its menus, before the
// Help menu when there is one.
constexpr std::string_view kMenuCallbackPart = R"ms(fn VornAI_3dsMaxCuiMenuCallback =
(
    local menuMgr = callbacks.notificationParam()
    local mainMenuBar = menuMgr.mainMenuBar
    local helpMenuId = "cee8f758-2199-411b-81e7-d3ff4a80d143"
    local vornMenu = if (menuMgr.GetMenuItemById helpMenuId) == undefined then
        mainMenuBar.CreateSubMenu "0E5F1A67-08AE-4C7B-9EAC-0CE7A914A8B0" "VornAI"
    else
        mainMenuBar.CreateSubMenu "0E5F1A67-08AE-4C7B-9EAC-0CE7A914A8B0" "VornAI" beforeId:helpMenuId
    local macroScriptActionTableId = 647394
    vornMenu.CreateAction "E65E7C5B-5F80-4BC3-9E80-CCEAD0BA9F12" macroScriptActionTableId "VornAI_3dsMaxPanorama`VornAI" title:"全景版"
    vornMenu.CreateAction "C0F1F12F-7E7E-4B29-8BB4-7B7BA5B9D7AC" macroScriptActionTableId "VornAI_3dsMaxNormal`VornAI" title:"普通相机版"
)

callbacks.removeScripts id:#vornAIMenu
callbacks.addScript #cuiRegisterMenus VornAI_3dsMaxCuiMenuCallback id:#vornAIMenu
)ms";

// The root as the contents of a MAXScript string literal: backslashes doubled first, then quotes escaped.
std::string maxscript_string_contents(std::string_view text) {
  // Example: the root C:\Tools\a"b becomes C:\\Tools\\a\"b, which MAXScript reads back as the
  // original text.
  std::string escaped;
  // Input size is only a lower bound; each escaped character adds one more.
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '"')
      escaped += "\\\"";
    else
      escaped.push_back(c);
  }
  return escaped;
}

// The next search starts after the inserted text, so a replacement that contains the searched text
// is not scanned again; for text aXa, from a and to aa, the result is aaXaa after two
// replacements.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// Years below 2025 get the menu-manager part and 2025 or later the callback part; the root goes
// through the lossy UTF-8 conversion and then the MAXScript escaping.
std::string render_3dsmax_launcher(uint16_t max_year, const fs::path& plugin_root) {
  std::string script(kCommonPart);
  script += max_year < 2025 ? kMenuManagerPart : kMenuCallbackPart;
  return replace_all(std::move(script), kRootPlaceholder, maxscript_string_contents(path_text_lossy(plugin_root)));
}

Result<LauncherInstall> install_3dsmax_launcher(const fs::path& scripts_dir, const fs::path& plugin_root,
                                                uint16_t max_year, Nanos stamp, InstallJournal* journal) {
  const fs::path startup = scripts_dir / "startup";
  const std::string stamp_text = nanos_text(stamp);
  const fs::path launcher = startup / kLauncherFileName;
  // The stamp goes into the staging name and every backup name below, so attempts with different
  // stamps never share a name.
  const fs::path staged = startup / (launcher_staging_prefix() + stamp_text);

  // What will change, recorded before anything does.
  std::vector<JournalStep> plan;
  // A NewFolder step is planned only when nothing at all, not even a link, is at the startup path.
  if (!os::symlink_metadata(startup)) plan.push_back({JournalStep::Kind::NewFolder, startup, {}});
  std::optional<BackupEntry> migrated;
  // For 2025 and later, a launcher found directly in the scripts folder is also moved to a stamped
  // backup name beside it.
  if (max_year > 2024) {
    const fs::path old_launcher = scripts_dir / kLauncherFileName;
    if (os::exists(old_launcher)) {
      migrated = BackupEntry{old_launcher, scripts_dir / (launcher_legacy_backup_prefix() + stamp_text)};
      plan.push_back({JournalStep::Kind::Backup, migrated->original_path, migrated->backup_path});
    }
  }
  std::optional<BackupEntry> replaced;
  if (os::exists(launcher)) {
    replaced = BackupEntry{launcher, startup / (backup_prefix(kLauncherStem) + stamp_text)};
    plan.push_back({JournalStep::Kind::Backup, replaced->original_path, replaced->backup_path});
  }
  plan.push_back({JournalStep::Kind::Temporary, staged, {}});
  plan.push_back({JournalStep::Kind::Place, staged, launcher});
  // With a journal, the whole plan is recorded before any file changes, and a failure to record
  // stops the install with nothing touched.
  if (journal) TRY(journal->record(plan));

  // Checked before the first move, so an unwritable startup folder fails without having moved
  // anything.
  TRY(check_target_writable(startup));
  LauncherInstall result;
  if (migrated) {
    if (auto moved = os::rename_noreplace(migrated->original_path, migrated->backup_path); !moved)
      return fail(install_action_error(moved.error(), scripts_dir, migrated->original_path,
                                       "migrate the 3ds Max startup launcher"));
    // Each finished move is appended in order; restore_backups receives this list to move them
    // back when a later step fails.
    result.backups.push_back(*migrated);
  }

  if (replaced) {
    if (auto moved = os::rename_noreplace(launcher, replaced->backup_path); !moved) {
      // Only the migration, if it happened, has to be undone here.
      restore_backups(result.backups);
      return fail(
          install_action_error(moved.error(), startup, launcher, "back up the 3ds Max startup launcher"));
    }
    result.backups.push_back(*replaced);
  }

  const std::string text = render_3dsmax_launcher(max_year, plugin_root);
  // The launcher's data is on the storage device before it takes its name, and its name (and the moves of the
  // launchers it replaces) before the install counts as done.
  if (auto written = os::write_file(staged, text, os::Durability::Synced); !written) {
    restore_backups(result.backups);
    return fail(install_io_error(written.error(), startup));
  }
  // The staging file is removed and the backups moved back; whether the removal succeeds is
  // ignored.
  if (auto moved = os::rename_noreplace(staged, launcher); !moved) {
    (void)remove_path(staged);
    restore_backups(result.backups);
    return fail(
        install_action_error(moved.error(), startup, launcher, "activate the 3ds Max startup launcher"));
  }
  auto synced = os::sync_folder(startup);
  // The scripts folder is synced as well only when the migration renamed a file inside it.
  if (synced && migrated) synced = os::sync_folder(scripts_dir);
  // A failed sync removes the new launcher and restores the backups, so the install reports
  // failure rather than keeping a launcher whose name may not be durable.
  if (!synced) {
    (void)remove_path(launcher);
    restore_backups(result.backups);
    return fail(install_io_error(synced.error(), startup));
  }
  // Only the launcher is listed as written; the staging file no longer exists under its own name.
  result.written.push_back(launcher);
  return result;
}

}  // namespace castwell::core
