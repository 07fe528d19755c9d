#include "castwell/core/rollback.hpp"

#include "castwell/os/fs.hpp"

namespace castwell::core {

os::IoResult<void> remove_path(const std::filesystem::path& path) {
  auto meta = os::metadata(path);
  if (meta && meta->is_dir()) return os::remove_dir_all(path);
  return os::remove_file(path);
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
