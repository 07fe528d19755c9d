#pragma once
// Building the combined catalog: the latest releases of items that name an installer manifest, and the merging of
// an online catalog into the combined one (plug-in catalogs hold only plug-ins, the materials catalog only assets).

#include <cstddef>
#include <string>
#include <vector>

#include "castwell/app/user_error.hpp"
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

// Merges `incoming` into `combined`: an item with a known id replaces the first item of that id whole, in place;
// a new id is appended; the incoming preview_urls are added to the map (later values win) and set the preview_url
// of the first item of their id. The result must pass the catalog rules. All or nothing: on failure `combined` is
// unchanged. The combined schema_version never changes.
CommandOutcome<void> merge_plugin_catalog(core::Catalog& combined, core::Catalog incoming);
CommandOutcome<void> merge_materials_catalog(core::Catalog& combined, core::Catalog incoming);

}  // namespace castwell::app
