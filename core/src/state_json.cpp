/*
 * Converts the store's records to JSON text and back. Single items, download tasks and backup
 * entries are written into a caller's string in the default style. The installed-path and
 * backup-entry lists become compact standalone texts, and are read back from such texts.
 */
#include "castwell/core/state_json.hpp"

namespace castwell::core {

JsonResult<void> serialize_installed_item(const InstalledItem& item, std::string& out) {
  return write_json_value(out, JsonStyle{}, item);
}

void serialize_download_task(const DownloadTask& task, std::string& out) { write_json_value(out, JsonStyle{}, task); }

JsonResult<void> serialize_backup_entry(const BackupEntry& entry, std::string& out) {
  return write_json_value(out, JsonStyle{}, entry);
}

JsonResult<BackupEntry> read_backup_entry(JsonReader& r) { return read_json<BackupEntry>(r); }

JsonResult<std::string> write_installed_paths_json(const std::vector<std::filesystem::path>& paths) {
  return compact_json_text(paths);
}

JsonResult<std::string> write_backup_entries_json(const std::vector<BackupEntry>& entries) {
  return compact_json_text(entries);
}

// The text and the list reader are handed to read_json_document, which applies the reader to that
// text.
JsonResult<std::vector<std::filesystem::path>> read_installed_paths_json(std::string_view text) {
  return read_json_document(text, read_json<std::vector<std::filesystem::path>>);
}

JsonResult<std::vector<BackupEntry>> read_backup_entries_json(std::string_view text) {
  return read_json_document(text, read_json<std::vector<BackupEntry>>);
}

}  // namespace castwell::core
