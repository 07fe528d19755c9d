#pragma once
// Where the application keeps its data, and the page commands workspace_state and uninstall_item.
//
// Nothing is kept between calls: every command computes its paths again and opens its own database connections,
// which live for that call only. Computing the paths creates nothing; opening the state store creates the data
// folder and state.sqlite, so the first workspace_state leaves exactly those two behind.

#include <filesystem>
#include <optional>
#include <string>

#include "castwell/app/user_error.hpp"
#include "castwell/core/error.hpp"
#include "castwell/core/result_bodies.hpp"
#include "castwell/desktop/shell.hpp"

namespace castwell::app {

// The application's locations under its data folder (the shell's application data folder).
struct AppPaths {
  std::filesystem::path state_path;     // state.sqlite: installed items and install tasks
  std::filesystem::path downloads_dir;  // downloads: the downloaded packages
  std::filesystem::path assets_dir;     // assets: the install target of asset packs
  std::filesystem::path journal_dir;    // install-journal: the journals of the installs under way
};

// The paths under the shell's data folder; fails with "无法确定应用数据目录：" and the shell's text.
CommandOutcome<AppPaths> app_paths(const desktop::AppHandle& app);

// Every installed item (by item id, byte order), every install task (newest first), the assets folder and the
// database path, read over one connection opened for this call.
core::Result<core::WorkspaceState> build_workspace_state(const AppPaths& paths);

// The body of workspace_state.
CommandOutcome<core::WorkspaceState> workspace_state(const desktop::AppHandle& app);

// For start-up, before anything else opens the state file: a state file that SQLite finds corrupt or not a
// database is moved aside beside itself and a fresh one begun (core::set_aside_damaged_state_file); installed files
// stay where they are. Gives the moved file's new path when that happened, and every workspace answer of this run
// for that state file then names it (damaged_state_path) for the page. A file that cannot be checked or moved
// gives none and a line on the error stream.
std::optional<std::filesystem::path> set_aside_damaged_state_file(const desktop::AppHandle& app);

// The body of uninstall_item: deletes the paths that the item's row records (skipping those already gone) and the
// row, then answers the workspace state read over a second connection. The paths are set aside (moved, one rename
// each, into a set-aside folder in the item's install folder, synced before the row's deletion is committed) and
// deleted on a thread of their own; the answer does not wait for that. The id is looked up exactly as given. The
// item's backups, install tasks and downloaded package stay. A failed removal answers its user message and reads
// no state; a failed read after the removal does not undo it.
CommandOutcome<core::WorkspaceState> uninstall_item(const desktop::AppHandle& app, std::string item_id);

}  // namespace castwell::app
