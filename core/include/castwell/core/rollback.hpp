#pragma once
// Putting an install target back after a failed install, and deleting what an install placed. Everything here is
// best effort: only remove_path reports its failure, the others ignore every failure and go on.

#include <filesystem>
#include <optional>
#include <vector>

#include "castwell/core/state_records.hpp"
#include "castwell/os/io_error.hpp"

namespace castwell::core {

// Deletes a path: a folder (links followed) with everything in it, anything else as a file. A link is deleted as
// the link; nothing behind a link is ever deleted.
os::IoResult<void> remove_path(const std::filesystem::path& path);

// From the last path to the first, removes each path that exists (links followed) as remove_path does.
void remove_paths_reverse(const std::vector<std::filesystem::path>& paths);

// From the last entry to the first, moves each backup back to its original path when the backup exists and the
// original path is free. The move never replaces anything that has appeared at the original path meanwhile.
void restore_backups(const std::vector<BackupEntry>& backups);

// Moves a legacy folder's backup back when a legacy move was made and the folder's own path is free.
void restore_legacy_folder(const std::optional<BackupEntry>& legacy_move);

}  // namespace castwell::core
