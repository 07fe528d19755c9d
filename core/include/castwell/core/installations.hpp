#pragma once
// Detected host installations.

#include <cstdint>
#include <filesystem>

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

}  // namespace castwell::core
