#include "castwell/core/manifest_json.hpp"

namespace castwell::core {
namespace {

constexpr JsonField kManifestFields[] = {
    {"schema", true, false},
    {"version", true, false},
    {"windows", false, true},
    {"macos", false, true},
};

constexpr JsonField kArtifactFields[] = {
    {"downloadUrl", true, false},
    {"previewUrl", false, true},
    {"sha256", false, true},
    {"sizeBytes", false, true},
};

constexpr JsonRecordShape kManifestShape{"struct LatestManifest", "struct LatestManifest with 4 elements",
                                         kManifestFields};
constexpr JsonRecordShape kArtifactShape{"struct LatestArtifact", "struct LatestArtifact with 4 elements",
                                         kArtifactFields};

JsonResult<std::optional<LatestArtifact>> read_opt_artifact(JsonReader& r) {
  if (TRY(r.take_null())) return std::optional<LatestArtifact>{};
  return std::optional<LatestArtifact>(TRY(read_latest_artifact(r)));
}

}  // namespace

std::optional<std::size_t> match_latest_manifest_field(std::string_view key) noexcept {
  if (key == "schema") return 0;
  if (key == "version") return 1;
  if (key == "windows") return 2;
  if (key == "macos") return 3;
  return std::nullopt;
}

std::optional<std::size_t> match_latest_artifact_field(std::string_view key) noexcept {
  if (key == "downloadUrl") return 0;
  if (key == "previewUrl" || key == "preview_url") return 1;
  if (key == "sha256") return 2;
  if (key == "sizeBytes" || key == "size_bytes") return 3;
  return std::nullopt;
}

JsonResult<LatestArtifact> read_latest_artifact(JsonReader& r) {
  LatestArtifact artifact;
  TRY(read_json_record(r, kArtifactShape, match_latest_artifact_field,
                       [&](JsonReader& r, std::size_t field) -> JsonResult<void> {
                         switch (field) {
                           case 0: artifact.download_url = TRY(r.read_string()); break;
                           case 1: artifact.preview_url = TRY(r.read_opt_string()); break;
                           case 2: artifact.sha256 = TRY(r.read_opt_string()); break;
                           case 3: artifact.size_bytes = TRY(r.read_opt_u64()); break;
                         }
                         return {};
                       }));
  return artifact;
}

JsonResult<LatestManifest> read_latest_manifest_value(JsonReader& r) {
  LatestManifest manifest;
  TRY(read_json_record(r, kManifestShape, match_latest_manifest_field,
                       [&](JsonReader& r, std::size_t field) -> JsonResult<void> {
                         switch (field) {
                           case 0: manifest.schema = TRY(r.read_string()); break;
                           case 1: manifest.version = TRY(r.read_string()); break;
                           case 2: manifest.windows = TRY(read_opt_artifact(r)); break;
                           case 3: manifest.macos = TRY(read_opt_artifact(r)); break;
                         }
                         return {};
                       }));
  return manifest;
}

JsonResult<LatestManifest> read_latest_manifest(std::string_view bytes) {
  return read_json_document(bytes, read_latest_manifest_value);
}

JsonResult<LatestManifest> read_latest_manifest(std::span<const std::byte> bytes) {
  return read_latest_manifest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace castwell::core
