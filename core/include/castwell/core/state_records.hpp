#pragma once
// What has been installed and how each install task went: the rows of installed_items and download_tasks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "castwell/core/enums.hpp"

namespace castwell::core {

struct BackupEntry {
  std::filesystem::path original_path;  // where the replaced file or folder stood
  std::filesystem::path backup_path;    // where it was moved to

  friend bool operator==(const BackupEntry&, const BackupEntry&) = default;
};

struct InstalledItem {
  std::string item_id;
  PackageKind kind = PackageKind::Plugin;
  std::string version;
  std::filesystem::path target_path;
  std::optional<std::filesystem::path> backup_path;  // the first entry's backup_path; absent when nothing replaced
  std::vector<std::filesystem::path> installed_paths;
  std::vector<BackupEntry> backup_entries;
  uint64_t installed_at_epoch = 0;

  friend bool operator==(const InstalledItem&, const InstalledItem&) = default;
};

struct DownloadTask {
  std::string task_id;  // "{item id}@{version}"
  std::string item_id;
  // The stored text: a TaskStatus in its text form (never "downloading"). A row that another version of the program
  // wrote may hold any other text; it is read and listed as it stands.
  std::string status;
  uint64_t downloaded_bytes = 0;
  uint64_t total_bytes = 0;
  std::optional<std::string> error;
  uint64_t updated_at_epoch = 0;

  friend bool operator==(const DownloadTask&, const DownloadTask&) = default;
};

}  // namespace castwell::core
