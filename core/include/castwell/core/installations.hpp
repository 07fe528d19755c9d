#pragma once
// Detected host installations and the bodies of the workspace and start-up command results.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "castwell/core/catalog.hpp"
#include "castwell/core/state_records.hpp"

namespace castwell::core {

// A Photoshop or SketchUp installation.
struct HostInstallation {
  uint16_t year = 0;
  std::filesystem::path path;
  std::filesystem::path executable;
  std::filesystem::path plugins_path;

  friend bool operator==(const HostInstallation&, const HostInstallation&) = default;
};

// A 3ds Max installation.
struct MaxInstallation {
  uint16_t year = 0;
  std::filesystem::path path;
  std::filesystem::path executable;
  std::filesystem::path scripts_path;

  friend bool operator==(const MaxInstallation&, const MaxInstallation&) = default;
};

struct WorkspaceState {
  std::vector<InstalledItem> installed;
  std::vector<DownloadTask> downloads;
  std::filesystem::path asset_dir;
  std::filesystem::path state_path;
  // Where the state file went when start-up found it damaged and began a fresh one; written as the key
  // "damaged_state_path" after the others only when set, so every other answer keeps its four keys.
  std::optional<std::filesystem::path> damaged_state_path;
};

struct BootstrapPayload {
  Catalog catalog;
  std::vector<HostInstallation> installations;
  std::vector<HostInstallation> sketchup_installations;
  std::vector<MaxInstallation> three_ds_max_installations;
  std::string platform = "windows";
  std::string source;
};

}  // namespace castwell::core
