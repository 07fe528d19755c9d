#pragma once
// The JSON form of the install state records: compact objects inside command results, and the texts of the two list
// columns of installed_items (installed_paths, backup_entries). The only failure in writing is a path that is not
// valid Unicode ("path contains invalid UTF-8 characters"); a writer that fails leaves partial output behind, which
// the caller discards.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "castwell/core/json.hpp"
#include "castwell/core/state_records.hpp"

namespace castwell::core {

// Compact objects, keys in declaration order, appended to `out`.
JsonResult<void> serialize_backup_entry(const BackupEntry& entry, std::string& out);
JsonResult<void> serialize_installed_item(const InstalledItem& item, std::string& out);
void serialize_download_task(const DownloadTask& task, std::string& out);

// The column texts: a compact array of path strings, and a compact array of backup entry objects.
JsonResult<std::string> write_installed_paths_json(const std::vector<std::filesystem::path>& paths);
JsonResult<std::string> write_backup_entries_json(const std::vector<BackupEntry>& entries);

// One backup entry: an object with exactly the keys original_path and backup_path (in either order, other keys
// skipped), or an array of the two strings.
JsonResult<BackupEntry> read_backup_entry(JsonReader& r);

// The column texts read back: one JSON array and nothing but whitespace around it. No fallbacks here: an empty list
// reads as an empty list.
JsonResult<std::vector<std::filesystem::path>> read_installed_paths_json(std::string_view text);
JsonResult<std::vector<BackupEntry>> read_backup_entries_json(std::string_view text);

}  // namespace castwell::core
