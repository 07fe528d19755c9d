#include "castwell/core/state_json.hpp"

#include <optional>

namespace castwell::core {
namespace {

constexpr JsonField kBackupFields[] = {{"original_path", true, false}, {"backup_path", true, false}};
constexpr JsonRecordShape kBackupShape{"struct BackupEntry", "struct BackupEntry with 2 elements", kBackupFields};

std::optional<std::size_t> match_backup_field(std::string_view key) noexcept {
  if (key == "original_path") return 0;
  if (key == "backup_path") return 1;
  return std::nullopt;
}

// A path is stored as its text unchanged.
JsonResult<std::filesystem::path> read_path(JsonReader& r) { return std::filesystem::path(TRY(r.read_string())); }

JsonResult<void> write_path_list(const std::vector<std::filesystem::path>& paths, std::string& out) {
  return serialize_json_array(paths, out, [](const std::filesystem::path& path, std::string& out) -> JsonResult<void> {
    write_json_string(out, TRY(path_json_text(path)));
    return {};
  });
}

JsonResult<void> write_backup_list(const std::vector<BackupEntry>& entries, std::string& out) {
  return serialize_json_array(entries, out, serialize_backup_entry);
}

}  // namespace

JsonResult<void> serialize_backup_entry(const BackupEntry& entry, std::string& out) {
  JsonObjectWriter w(out);
  TRY(serialize_field_path(w, "original_path", entry.original_path));
  TRY(serialize_field_path(w, "backup_path", entry.backup_path));
  w.finish();
  return {};
}

JsonResult<void> serialize_installed_item(const InstalledItem& item, std::string& out) {
  JsonObjectWriter w(out);
  serialize_field_string(w, "item_id", item.item_id);
  serialize_field_string(w, "kind", to_text(item.kind));
  serialize_field_string(w, "version", item.version);
  TRY(serialize_field_path(w, "target_path", item.target_path));
  TRY(serialize_field_opt_path(w, "backup_path", item.backup_path));
  w.key("installed_paths");
  TRY(write_path_list(item.installed_paths, out));
  w.key("backup_entries");
  TRY(write_backup_list(item.backup_entries, out));
  serialize_field_u64(w, "installed_at_epoch", item.installed_at_epoch);
  w.finish();
  return {};
}

void serialize_download_task(const DownloadTask& task, std::string& out) {
  JsonObjectWriter w(out);
  serialize_field_string(w, "task_id", task.task_id);
  serialize_field_string(w, "item_id", task.item_id);
  serialize_field_string(w, "status", task.status);
  serialize_field_u64(w, "downloaded_bytes", task.downloaded_bytes);
  serialize_field_u64(w, "total_bytes", task.total_bytes);
  serialize_field_opt_string(w, "error", task.error);
  serialize_field_u64(w, "updated_at_epoch", task.updated_at_epoch);
  w.finish();
}

JsonResult<std::string> write_installed_paths_json(const std::vector<std::filesystem::path>& paths) {
  std::string out;
  TRY(write_path_list(paths, out));
  return out;
}

JsonResult<std::string> write_backup_entries_json(const std::vector<BackupEntry>& entries) {
  std::string out;
  TRY(write_backup_list(entries, out));
  return out;
}

JsonResult<BackupEntry> read_backup_entry(JsonReader& r) {
  BackupEntry entry;
  TRY(read_json_record(r, kBackupShape, match_backup_field, [&](JsonReader& r, std::size_t field) -> JsonResult<void> {
    (field == 0 ? entry.original_path : entry.backup_path) = TRY(read_path(r));
    return {};
  }));
  return entry;
}

JsonResult<std::vector<std::filesystem::path>> read_installed_paths_json(std::string_view text) {
  return read_json_document(
      text, [](JsonReader& r) { return read_json_list<std::filesystem::path>(r, "a sequence", read_path); });
}

JsonResult<std::vector<BackupEntry>> read_backup_entries_json(std::string_view text) {
  return read_json_document(
      text, [](JsonReader& r) { return read_json_list<BackupEntry>(r, "a sequence", read_backup_entry); });
}

}  // namespace castwell::core
