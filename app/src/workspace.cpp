#include "castwell/app/workspace.hpp"

#include <cstdio>
#include <map>
#include <mutex>

#include "castwell/app/install_worker.hpp"
#include "castwell/app/leftovers.hpp"
#include "castwell/core/set_aside.hpp"
#include "castwell/core/state_store.hpp"
#include "castwell/core/uninstall.hpp"

namespace castwell::app {
namespace {

// The state files that start-up of this process moved aside: state file path -> where the damaged file went.
struct DamagedStateFiles {
  std::mutex mutex;
  std::map<std::filesystem::path, std::filesystem::path> moved;
};

DamagedStateFiles& damaged_state_files() {
  static DamagedStateFiles* files = new DamagedStateFiles();  // never destroyed, as the register of running tasks
  return *files;
}

std::optional<std::filesystem::path> damaged_state_file_of(const std::filesystem::path& state_path) {
  DamagedStateFiles& files = damaged_state_files();
  std::lock_guard lock(files.mutex);
  const auto found = files.moved.find(state_path);
  if (found == files.moved.end()) return std::nullopt;
  return found->second;
}

}  // namespace

CommandOutcome<AppPaths> app_paths(const desktop::AppHandle& app) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return fail("无法确定应用数据目录：" + data_dir.error().text);
  return AppPaths{*data_dir / "state.sqlite", *data_dir / "downloads", *data_dir / "assets",
                  *data_dir / "install-journal"};
}

core::Result<core::WorkspaceState> build_workspace_state(const AppPaths& paths) {
  // The connection lives until this function returns, on failure too.
  auto store = TRY(core::open_state_store(paths.state_path));
  core::WorkspaceState state;
  state.installed = TRY(core::list_installed_items(store));
  state.downloads = TRY(core::list_download_tasks(store));
  // A row that an earlier run left unfinished would otherwise read as a running task for ever.
  mark_interrupted_tasks(store, state.downloads);
  state.asset_dir = paths.assets_dir;
  state.state_path = paths.state_path;
  state.damaged_state_path = damaged_state_file_of(paths.state_path);
  return state;
}

CommandOutcome<core::WorkspaceState> workspace_state(const desktop::AppHandle& app) {
  const AppPaths paths = TRY(app_paths(app));
  return TRY(build_workspace_state(paths));
}

std::optional<std::filesystem::path> set_aside_damaged_state_file(const desktop::AppHandle& app) {
  auto paths = app_paths(app);
  if (!paths) return std::nullopt;
  auto moved = core::set_aside_damaged_state_file(paths->state_path);
  if (!moved) {
    std::fprintf(stderr, "the state file %s could not be checked or set aside: %s\n",
                 paths->state_path.c_str(), core::to_string(moved.error()).c_str());
    return std::nullopt;
  }
  if (!*moved) return std::nullopt;
  std::fprintf(stderr, "the state file %s was damaged; it was moved to %s and a new one begun\n",
               paths->state_path.c_str(), (*moved)->c_str());
  DamagedStateFiles& files = damaged_state_files();
  std::lock_guard lock(files.mutex);
  files.moved.insert_or_assign(paths->state_path, **moved);
  return *moved;
}

CommandOutcome<core::WorkspaceState> uninstall_item(const desktop::AppHandle& app, std::string item_id) {
  const AppPaths paths = TRY(app_paths(app));
  // The item's running install would replace or record the very files removed here. Holding the item's claim for
  // the removal also keeps a new install of it from starting meanwhile.
  auto claim = RunningInstallClaim::acquire(item_id, std::string(), paths.journal_dir);
  if (!claim.held()) return fail(std::string(kUninstallWhileInstallingText));
  auto store = TRY(core::open_state_store(paths.state_path));
  // What the item placed is set aside with one rename a path, and deleted in the background once the removal is
  // committed: the page has its answer without waiting for the blocks of every file to be freed.
  core::SetAside leftovers;
  auto removed = core::remove_installed_item(store, item_id, &leftovers);
  delete_in_background(std::move(leftovers));
  if (!removed) return fail(CommandError::at_install_target(std::move(removed.error())));
  // The removal's connection stays open while the answer is read over a second one.
  return TRY(build_workspace_state(paths));
}

}  // namespace castwell::app
