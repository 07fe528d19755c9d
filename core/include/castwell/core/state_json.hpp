#pragma once
// The JSON form of the install state records: compact objects inside command results, and the texts of the two list
// columns of installed_items (installed_paths, backup_entries). The only failure in writing is a path that is not
// valid Unicode ("path contains invalid UTF-8 characters"); a writer that fails leaves partial output behind, which
// the caller discards.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "castwell/core/json_fields.hpp"
#include "castwell/core/state_records.hpp"

namespace castwell::core {

// One backup entry: an object with exactly the keys original_path and backup_path (in either order, other keys
// skipped), or an array of the two strings.
template <>
struct JsonTable<BackupEntry> {
  static constexpr std::string_view name = "BackupEntry";
  static constexpr auto fields = std::tuple{
      json_field("original_path", &BackupEntry::original_path, JsonPresence::Required),
      json_field("backup_path", &BackupEntry::backup_path, JsonPresence::Required),
  };
};

// Written only.
template <>
struct JsonTable<InstalledItem> {
  static constexpr std::string_view name = "InstalledItem";
  static constexpr auto fields = std::tuple{
      json_field("item_id", &InstalledItem::item_id),
      json_field("kind", &InstalledItem::kind),
      json_field("version", &InstalledItem::version),
      json_field("target_path", &InstalledItem::target_path),
      json_field("backup_path", &InstalledItem::backup_path),
      json_field("installed_paths", &InstalledItem::installed_paths),
      json_field("backup_entries", &InstalledItem::backup_entries),
      json_field("installed_at_epoch", &InstalledItem::installed_at_epoch),
  };
};

// Written only.
template <>
struct JsonTable<DownloadTask> {
  static constexpr std::string_view name = "DownloadTask";
  static constexpr auto fields = std::tuple{
      json_field("task_id", &DownloadTask::task_id),
      json_field("item_id", &DownloadTask::item_id),
      json_field("status", &DownloadTask::status),
      json_field("downloaded_bytes", &DownloadTask::downloaded_bytes),
      json_field("total_bytes", &DownloadTask::total_bytes),
      json_field("error", &DownloadTask::error),
      json_field("updated_at_epoch", &DownloadTask::updated_at_epoch),
  };
};

// Compact objects, keys in declaration order, appended to `out`.
JsonResult<void> serialize_installed_item(const InstalledItem& item, std::string& out);
void serialize_download_task(const DownloadTask& task, std::string& out);
JsonResult<void> serialize_backup_entry(const BackupEntry& entry, std::string& out);
// One element of the backup entries column, started where its value begins (map or array form).
JsonResult<BackupEntry> read_backup_entry(JsonReader& r);

// The column texts: a compact array of path strings, and a compact array of backup entry objects.
JsonResult<std::string> write_installed_paths_json(const std::vector<std::filesystem::path>& paths);
JsonResult<std::string> write_backup_entries_json(const std::vector<BackupEntry>& entries);

// The column texts read back: one JSON array and nothing but whitespace around it. No fallbacks here: an empty list
// reads as an empty list.
JsonResult<std::vector<std::filesystem::path>> read_installed_paths_json(std::string_view text);
JsonResult<std::vector<BackupEntry>> read_backup_entries_json(std::string_view text);

}  // namespace castwell::core
