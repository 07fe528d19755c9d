/*
 * Parses the latest-release manifest and its artifacts by handing each type to the generic JSON
 * readers; the byte-span overload views the same bytes as characters and parses them as text.
 */
#include "castwell/core/manifest_json.hpp"

namespace castwell::core {

JsonResult<LatestManifest> read_latest_manifest_value(JsonReader& r) { return read_json<LatestManifest>(r); }

JsonResult<LatestArtifact> read_latest_artifact(JsonReader& r) { return read_json<LatestArtifact>(r); }

JsonResult<LatestManifest> read_latest_manifest(std::string_view bytes) {
  return read_json_document(bytes, read_latest_manifest_value);
}

JsonResult<LatestManifest> read_latest_manifest(std::span<const std::byte> bytes) {
  return read_latest_manifest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace castwell::core
