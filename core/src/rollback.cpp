#include "castwell/core/rollback.hpp"

#include <cerrno>

#include "castwell/os/fs.hpp"

namespace castwell::core {

os::IoResult<void> remove_path(const std::filesystem::path& path) {
  // Most of what is removed is a file or a link, which one call removes; a folder refuses it (EISDIR, or EPERM
  // where unlink of a folder is not allowed) and goes whole.
  auto removed = os::remove_file(path);
  if (removed || (removed.error().code != EISDIR && removed.error().code != EPERM)) return removed;
  return os::remove_dir_all(path);
}

void remove_paths_reverse(const std::vector<std::filesystem::path>& paths) {
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    if (os::exists(*it)) (void)remove_path(*it);
  }
}

namespace {
void restore_one(const BackupEntry& entry) {
  if (os::exists(entry.backup_path) && !os::exists(entry.original_path))
    (void)os::rename_noreplace(entry.backup_path, entry.original_path);
}
}  // namespace

void restore_backups(const std::vector<BackupEntry>& backups) {
  for (auto it = backups.rbegin(); it != backups.rend(); ++it) restore_one(*it);
}

void restore_legacy_folder(const std::optional<BackupEntry>& legacy_move) {
  if (legacy_move) restore_one(*legacy_move);
}

}  // namespace castwell::core
