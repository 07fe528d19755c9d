#pragma once
// Detected host installations.

#include <cstdint>
#include <filesystem>
#include <variant>
#include <vector>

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

// The installations of one host as its detection lists them, in its record: Photoshop's and SketchUp's as
// HostInstallation, 3ds Max's as MaxInstallation.
using InstallationList = std::variant<std::vector<HostInstallation>, std::vector<MaxInstallation>>;

// The folder that receives an installation's add-ons: Photoshop's and SketchUp's `plugins_path`, 3ds Max's
// `scripts_path`.
inline std::filesystem::path add_on_folder_of(const HostInstallation& installation) {
  return installation.plugins_path;
}
inline std::filesystem::path add_on_folder_of(const MaxInstallation& installation) {
  return installation.scripts_path;
}

// The add-on folder of each installation of a list, in its order.
std::vector<std::filesystem::path> add_on_folders(const InstallationList& installations);

}  // namespace castwell::core
