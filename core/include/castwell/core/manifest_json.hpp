#pragma once
// Reading an installer manifest ("installer.json") from the bytes of a response body. The reader checks shape only:
// whether the schema is the one the program knows, and whether the release it names is usable, is decided by the
// fetch that builds the release and by the release rules.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "castwell/core/json.hpp"
#include "castwell/core/manifest.hpp"

namespace castwell::core {

// One whole manifest document; only whitespace may follow it.
JsonResult<LatestManifest> read_latest_manifest(std::string_view bytes);
JsonResult<LatestManifest> read_latest_manifest(std::span<const std::byte> bytes);

// The record readers, started where the record's value begins (map or array form).
JsonResult<LatestManifest> read_latest_manifest_value(JsonReader& r);
JsonResult<LatestArtifact> read_latest_artifact(JsonReader& r);

// The position of the field that a key names, or nothing. Two artifact fields take a second key: "preview_url" for
// `previewUrl` and "size_bytes" for `sizeBytes`; a field met twice under either key fails naming its first key.
std::optional<std::size_t> match_latest_manifest_field(std::string_view key) noexcept;
std::optional<std::size_t> match_latest_artifact_field(std::string_view key) noexcept;

}  // namespace castwell::core
