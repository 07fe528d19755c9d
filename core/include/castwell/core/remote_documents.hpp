#pragma once
// Catalogs and installer manifests turned into validated values: a catalog from a local file, a catalog from an
// HTTPS location, and the latest release of an item from its installer manifest. Nothing is retried or cached
// here; no partial result is ever returned.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "castwell/core/catalog.hpp"
#include "castwell/core/error.hpp"
#include "castwell/core/manifest.hpp"
#include "castwell/core/remote.hpp"

namespace castwell::core {

// The most bytes a catalog or installer manifest may have, as a file (a catalog cache among them) or as a fetched
// body: a catalog is some kilobytes, so anything longer is refused before it is read into memory.
inline constexpr uint64_t kMaxCatalogDocumentBytes = 16 * 1024 * 1024;

// The schema an installer manifest must name, byte for byte.
inline constexpr std::string_view kInstallerManifestSchema = "castwell-installer/v1";

// Reads a catalog file (Io when it cannot be read, is longer than kMaxCatalogDocumentBytes or is not UTF-8, Json
// when it is not one catalog document) and checks it with validate_catalog.
Result<Catalog> load_catalog_file(const std::filesystem::path& path);

// Fetches the source's catalog (Http for no answer, a 400-599 status, a body longer than kMaxCatalogDocumentBytes,
// or a body that is not a catalog) and checks it with validate_catalog.
Result<Catalog> fetch_catalog(const RemoteSource& source);

// Fetches the installer manifest at the source (Http for no answer, a 400-599 status, a body longer than
// kMaxCatalogDocumentBytes, or a body that is not a manifest) and builds the item's latest release from its Windows
// artifact: InvalidCatalog "installer manifest has no windows artifact" when it has none, before the schema is
// looked at. The release's manifest_url is the source's location text, whatever redirects the request took.
Result<LatestRelease> fetch_latest_release(const RemoteSource& source);

// The release that a manifest's artifact names: InvalidCatalog when the manifest's schema is not exactly
// kInstallerManifestSchema, then validate_latest_release.
Result<LatestRelease> release_from_manifest(std::string_view location, const LatestManifest& manifest,
                                            const LatestArtifact& artifact);

}  // namespace castwell::core
