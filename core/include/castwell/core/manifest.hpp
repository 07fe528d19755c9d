#pragma once
// An installer manifest ("installer.json"): the newest release of an item, one artifact per platform.

#include <cstdint>
#include <optional>
#include <string>

namespace castwell::core {

struct LatestArtifact {
  std::string download_url;                // key "downloadUrl"
  std::optional<std::string> preview_url;  // key "previewUrl", second key "preview_url"
  std::optional<std::string> sha256;       // key "sha256"
  std::optional<uint64_t> size_bytes;      // key "sizeBytes", second key "size_bytes"

  friend bool operator==(const LatestArtifact&, const LatestArtifact&) = default;
};

struct LatestManifest {
  std::string schema;
  std::string version;
  std::optional<LatestArtifact> windows;
  std::optional<LatestArtifact> macos;

  friend bool operator==(const LatestManifest&, const LatestManifest&) = default;
};

}  // namespace castwell::core
