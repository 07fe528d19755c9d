#pragma once
// The latest releases of catalog items that name an installer manifest: the manifests are fetched a few at a time
// and each release is applied to its item.

#include <cstddef>
#include <vector>

#include "castwell/core/catalog.hpp"
#include "castwell/core/http.hpp"

namespace castwell::app {

// At most this many installer manifests are fetched at the same time.
inline constexpr std::size_t kManifestFetchers = 4;

// For each direct item with a manifest location: fetches its release (20 s limit; up to kManifestFetchers at once;
// clients built with `http`) and stores it as the item's latest_release, taking over the release's preview image
// when it has one. A failure leaves that item as it was and goes on; nothing is reported. True when at least one
// item received a release.
bool refresh_latest_releases(std::vector<core::CatalogItem>& items, const core::HttpSettings& http);

}  // namespace castwell::app
