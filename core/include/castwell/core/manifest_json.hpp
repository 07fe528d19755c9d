#pragma once
// Reading an installer manifest ("installer.json") from the bytes of a response body. The reader checks shape only:
// whether the schema is the one the program knows, and whether the release it names is usable, is decided by the
// fetch that builds the release and by the release rules.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "castwell/core/json_fields.hpp"
#include "castwell/core/manifest.hpp"

namespace castwell::core {

// One whole manifest document; only whitespace may follow it.
JsonResult<LatestManifest> read_latest_manifest(std::string_view bytes);
JsonResult<LatestManifest> read_latest_manifest(std::span<const std::byte> bytes);

// The manifest record, started where its value begins (map or array form).
JsonResult<LatestManifest> read_latest_manifest_value(JsonReader& r);
// One artifact, started where its value begins (map or array form); the manifest reads its `windows` and `macos`
// values with it.
JsonResult<LatestArtifact> read_latest_artifact(JsonReader& r);

// Two artifact fields take a second key: "preview_url" for `previewUrl` and "size_bytes" for `sizeBytes`; a field met
// twice under either key fails naming its first key.
template <>
struct JsonTable<LatestArtifact> {
  using enum JsonPresence;
  static constexpr std::string_view name = "LatestArtifact";
  static constexpr auto fields = std::tuple{
      json_field("downloadUrl", &LatestArtifact::download_url, Required),
      json_field("previewUrl", &LatestArtifact::preview_url, Defaulted, "preview_url"),
      json_field("sha256", &LatestArtifact::sha256, Defaulted),
      json_field("sizeBytes", &LatestArtifact::size_bytes, Defaulted, "size_bytes"),
  };
};

template <>
struct JsonTable<LatestManifest> {
  using enum JsonPresence;
  static constexpr std::string_view name = "LatestManifest";
  static constexpr auto fields = std::tuple{
      json_field("schema", &LatestManifest::schema, Required),
      json_field("version", &LatestManifest::version, Required),
      json_field("windows", &LatestManifest::windows, Defaulted),
      json_field("macos", &LatestManifest::macos, Defaulted),
  };
};

}  // namespace castwell::core
