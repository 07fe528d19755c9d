#pragma once
// Catalogs and installer manifests turned into validated values: a catalog from a local file, a catalog from an
// HTTPS location, and the latest release of an item from its installer manifest. Nothing is retried or cached
// here; no partial result is ever returned.

#include <filesystem>
#include <string_view>

#include "castwell/core/catalog.hpp"
#include "castwell/core/error.hpp"
#include "castwell/core/manifest.hpp"
#include "castwell/core/remote.hpp"

namespace castwell::core {

// The schema an installer manifest must name, byte for byte.
inline constexpr std::string_view kInstallerManifestSchema = "castwell-installer/v1";

// Reads a catalog file (Io when it cannot be read or is not UTF-8, Json when it is not one catalog document) and
// checks it with validate_catalog.
Result<Catalog> load_catalog_file(const std::filesystem::path& path);

// Fetches the source's catalog (Http for no answer, a 400-599 status, or a body that is not a catalog) and checks
// it with validate_catalog.
Result<Catalog> fetch_catalog(const RemoteSource& source);

}  // namespace castwell::core
