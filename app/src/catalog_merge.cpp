/*
 * Merges one online catalog into the combined catalog under a rule that fixes which item kind it
 * may hold. An incoming item replaces the same-id item of that kind or is appended, while an item
 * of the other kind, or one whose id names an item of the other kind, refuses the whole merge.
 * Incoming preview URLs are merged and copied onto matching items. All work is done on a copy that
 * must pass validation before it replaces the items and preview URLs, so a refusal leaves the
 * combined catalog unchanged.
 */
#include "castwell/app/catalog_merge.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "castwell/core/catalog_rules.hpp"

namespace castwell::app {
namespace {

// What one kind of online catalog may hold, and its refusals ("{}" is the item's id).
struct MergeRule {
  core::PackageKind holds;
  std::string_view wrong_kind_text;   // an incoming item of the other kind
  std::string_view overrides_text;    // an incoming item whose id names an item of the other kind
};

constexpr MergeRule kPluginRule{core::PackageKind::Plugin, "插件目录只能包含 plugin 条目，发现 '{}'",
                                "插件目录不能覆盖素材条目 '{}'"};
constexpr MergeRule kMaterialsRule{core::PackageKind::Asset, "素材目录只能包含 asset 条目，发现 '{}'",
                                   "素材目录不能覆盖插件条目 '{}'"};

// Replaces only the first "{}": "插件目录不能覆盖素材条目 '{}'" with id "x" gives "插件目录不能覆盖素材条目 'x'".
std::string with_id(std::string_view text, std::string_view id) {
  std::string out(text);
  const auto at = out.find("{}");
  out.replace(at, 2, id);
  return out;
}

std::vector<core::CatalogItem>::iterator find_item(std::vector<core::CatalogItem>& items, std::string_view id) {
  return std::find_if(items.begin(), items.end(), [&](const core::CatalogItem& item) { return item.id == id; });
}

CommandOutcome<void> merge_catalog(core::Catalog& combined, core::Catalog incoming, const MergeRule& rule) {
  core::Catalog working;
  // The schema version is copied only so that the working catalog validates as the combined one
  // would; it is never written back.
  working.schema_version = combined.schema_version;
  working.preview_urls = combined.preview_urls;
  working.items = combined.items;
  for (core::CatalogItem& item : incoming.items) {
    if (item.kind != rule.holds) return fail(with_id(rule.wrong_kind_text, item.id));
    auto existing = find_item(working.items, item.id);
    if (existing == working.items.end()) {
      working.items.push_back(std::move(item));
    } else if (existing->kind != rule.holds) {
      return fail(with_id(rule.overrides_text, item.id));
    } else {
      *existing = std::move(item);
    }
  }
  // Incoming URLs overwrite entries with the same id. The next loop copies each URL onto any item
  // with that id, including items that were there before this merge.
  for (auto& [id, url] : incoming.preview_urls) working.preview_urls.insert_or_assign(id, url);
  for (const auto& [id, url] : incoming.preview_urls) {
    auto target = find_item(working.items, id);
    if (target != working.items.end()) target->preview_url = url;
  }
  TRY(core::validate_catalog(working));
  combined.items = std::move(working.items);
  combined.preview_urls = std::move(working.preview_urls);
  return {};
}

}  // namespace

CommandOutcome<void> merge_plugin_catalog(core::Catalog& combined, core::Catalog incoming) {
  return merge_catalog(combined, std::move(incoming), kPluginRule);
}

CommandOutcome<void> merge_materials_catalog(core::Catalog& combined, core::Catalog incoming) {
  return merge_catalog(combined, std::move(incoming), kMaterialsRule);
}

}  // namespace castwell::app
