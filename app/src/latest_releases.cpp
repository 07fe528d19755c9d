#include "castwell/app/latest_releases.hpp"

#include <optional>
#include <utility>

#include "castwell/app/side_by_side.hpp"
#include "castwell/core/remote.hpp"
#include "castwell/core/remote_documents.hpp"

namespace castwell::app {

bool refresh_latest_releases(std::vector<core::CatalogItem>& items, const core::HttpSettings& http) {
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].delivery == core::DeliveryMode::Direct && items[i].latest_manifest_url) pending.push_back(i);
  }
  // Each fetch may wait up to its whole time limit on a slow server, so they run a few at a time: the total wait
  // is then about one limit per kManifestFetchers items, not one per item. The releases are applied afterwards in
  // item order, on this thread.
  std::vector<std::optional<core::LatestRelease>> releases(pending.size());
  run_side_by_side(pending.size(), kManifestFetchers, [&](std::size_t k) {
    try {
      auto source = core::remote_source(*items[pending[k]].latest_manifest_url, http, core::kRemoteSourceTimeout);
      if (!source) return;
      auto release = core::fetch_latest_release(*source);
      if (release) releases[k] = std::move(*release);
    } catch (...) {
      // A failed allocation counts as a failed fetch: the item keeps what it had.
    }
  });

  bool any = false;
  for (std::size_t k = 0; k < pending.size(); ++k) {
    if (!releases[k]) continue;
    core::CatalogItem& item = items[pending[k]];
    if (releases[k]->preview_url) item.preview_url = releases[k]->preview_url;
    item.latest_release = std::move(*releases[k]);
    any = true;
  }
  return any;
}

}  // namespace castwell::app
