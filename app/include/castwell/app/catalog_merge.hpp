#pragma once
// Merging an online catalog into the combined one (plug-in catalogs hold only plug-ins, the materials catalog only
// assets).

#include "castwell/app/user_error.hpp"
#include "castwell/core/catalog.hpp"

namespace castwell::app {

// Merges `incoming` into `combined`: an item with a known id replaces the first item of that id whole, in place;
// a new id is appended; the incoming preview_urls are added to the map (later values win) and set the preview_url
// of the first item of their id. The result must pass the catalog rules. All or nothing: on failure `combined` is
// unchanged. The combined schema_version never changes.
CommandOutcome<void> merge_plugin_catalog(core::Catalog& combined, core::Catalog incoming);
CommandOutcome<void> merge_materials_catalog(core::Catalog& combined, core::Catalog incoming);

}  // namespace castwell::app
