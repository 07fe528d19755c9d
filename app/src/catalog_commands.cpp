/*
 * Builds the catalog the page sees, starting from the built-in template with the download host
 * filled in, parsed and validated. A bootstrap then refreshes the latest releases, loads every
 * online plug-in catalog and the materials catalog side by side, merges them in fixed order, and
 * adds each plug-in host's detected installation. The source text names which of those steps
 * succeeded. Bootstraps take turns on one static mutex because they write the same cache files.
 * load_catalog instead reads a single catalog from the built-in text, an HTTPS location or a local
 * file, then refreshes its releases.
 */
#include "castwell/app/catalog_commands.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "castwell/app/catalog_merge.hpp"
#include "castwell/app/latest_releases.hpp"
#include "castwell/app/side_by_side.hpp"
#include "castwell/core/catalog_json.hpp"
#include "castwell/core/catalog_rules.hpp"
#include "castwell/core/hosts.hpp"
#include "castwell/core/remote.hpp"
#include "castwell/core/remote_documents.hpp"
#include "castwell/os/windows_view.hpp"
#include "castwell/shell/product_settings.hpp"

namespace castwell::app {
namespace {

#include "builtin_catalog.inc"

constexpr std::string_view kHostMark = "{host}";

// plugin_catalogs gets one entry per online catalog, pushed in the order of core::kOnlineCatalogs,
// and compose_source_text indexes it by that list, so it must be filled completely before the text
// is composed.
struct SourceFlags {
  bool releases = false;
  std::vector<bool> plugin_catalogs;
  bool materials = false;
};

// For example, releases true, catalogs {true, false} and materials false give the releases-synced
// text, a separator, the first catalog's synced text, a separator and the materials-unavailable
// text; an unavailable plug-in catalog adds nothing.
std::string compose_source_text(const SourceFlags& flags) {
  std::string text(flags.releases ? kReleasesSyncedText : kReleasesUnavailableText);
  for (std::size_t i = 0; i < core::kOnlineCatalogs.size(); ++i) {
    if (!flags.plugin_catalogs[i]) continue;
    text += kSourceSeparator;
    text += core::kOnlineCatalogs[i].synced_text;
  }
  text += kSourceSeparator;
  text += flags.materials ? kMaterialsSyncedText : kMaterialsUnavailableText;
  return text;
}

}  // namespace

std::string download_location(std::string_view download_host, std::string_view path) {
  std::string location = "https://";
  location += download_host;
  location += path;
  return location;
}

std::string builtin_catalog_text(std::string_view download_host) {
  std::string text;
  // The reserve leaves room for about four substitutions of the host; further marks only make the
  // string grow.
  text.reserve(kBuiltinCatalogTemplate.size() + 4 * download_host.size());
  std::size_t from = 0;
  // For a template "a{host}b" and host "h": the mark is found at 1, so "a" and "h" are appended
  // and `from` becomes 7; the next search finds nothing and the tail "b" is appended, giving
  // "ahb".
  for (std::size_t at; (at = kBuiltinCatalogTemplate.find(kHostMark, from)) != std::string_view::npos;
       from = at + kHostMark.size()) {
    text += kBuiltinCatalogTemplate.substr(from, at - from);
    text += download_host;
  }
  text += kBuiltinCatalogTemplate.substr(from);
  return text;
}

core::Result<core::Catalog> builtin_demo_catalog(std::string_view download_host) {
  core::Catalog catalog = TRY(core::parse_catalog_str(builtin_catalog_text(download_host)));
  TRY(core::validate_catalog(catalog));
  return catalog;
}

core::Result<core::Catalog> builtin_demo_catalog() {
  return builtin_demo_catalog(shell::product::kDownloadHost);
}

BootstrapEnvironment program_bootstrap_environment(const desktop::AppHandle& app) {
  BootstrapEnvironment env;
  env.data_dir = app_data_dir_of(app);
  const NetworkSettings& network = network_settings(app);
  env.download_host = network.download_host;
  env.http = network.http;
  env.detect = [](core::PluginHost host) {
    return core::enum_row(host).detection.detect(*os::default_windows_view());
  };
  return env;
}

core::Result<core::BootstrapPayload> bootstrap(const BootstrapEnvironment& env, bool force_refresh) {
  // Bootstraps run on worker threads; two at once would write the same cache files, so they take turns.
  static std::mutex one_at_a_time;
  std::lock_guard turn(one_at_a_time);
  core::BootstrapPayload payload;
  // A built-in catalog that fails to parse or validate ends the bootstrap at once, before anything
  // is fetched.
  payload.catalog = TRY(builtin_demo_catalog(env.download_host));

  SourceFlags flags;
  // The items are updated in place, and the flag only records whether the refresh succeeded; a
  // failed refresh does not fail the bootstrap.
  flags.releases = refresh_latest_releases(payload.catalog.items, env.http);
  // The online catalogs are loaded side by side (each has a cache file of its own), so that a silent network costs
  // one time limit, not one per catalog; they are merged afterwards in their fixed order, the plug-in catalogs and
  // then the materials, exactly as if they had been loaded in turn.
  const std::size_t plugin_count = core::kOnlineCatalogs.size();
  // One slot per plug-in catalog plus a last slot for the materials; each index writes only its
  // own slot, so the parallel bodies never share one.
  std::vector<std::optional<CommandOutcome<core::Catalog>>> loaded(plugin_count + 1);
  run_side_by_side(loaded.size(), loaded.size(), [&](std::size_t k) {
    if (k < plugin_count) {
      const core::OnlineCatalog& online = core::kOnlineCatalogs[k];
      loaded[k] = load_plugin_catalog_source(env.data_dir, force_refresh,
                                             download_location(env.download_host, online.path), online.cache_file,
                                             env.http);
    } else {
      loaded[k] = load_materials_catalog_source(env.data_dir, force_refresh,
                                                download_location(env.download_host, kMaterialsCatalogPath), env.http);
    }
  });
  for (std::size_t k = 0; k < plugin_count; ++k) {
    CommandOutcome<core::Catalog>& plugins = *loaded[k];
    // A catalog counts as synced only when it loaded and then merged; a refused merge leaves the
    // combined catalog as it was and the bootstrap goes on.
    flags.plugin_catalogs.push_back(plugins && merge_plugin_catalog(payload.catalog, std::move(*plugins)));
  }
  CommandOutcome<core::Catalog>& materials = *loaded.back();
  flags.materials = materials && merge_materials_catalog(payload.catalog, std::move(*materials));

  // A detection error for any host fails the whole bootstrap, even after every catalog has merged.
  for (const core::HostRow& host : core::kEnumRows<core::PluginHost>)
    payload.installations[host.value] = TRY(env.detect(host.value));
  payload.platform = "windows";
  payload.source = compose_source_text(flags);
  return payload;
}

core::Result<core::BootstrapPayload> bootstrap(const desktop::AppHandle& app, bool force_refresh) {
  return bootstrap(program_bootstrap_environment(app), force_refresh);
}

core::Result<core::Catalog> load_catalog(std::optional<std::string> source, const NetworkSettings& network) {
  core::Catalog catalog;
  if (!source) {
    catalog = TRY(builtin_demo_catalog(network.download_host));
  } else if (core::is_https_location(*source)) {
    const auto remote = TRY(core::remote_source(std::move(*source), network.http, core::kRemoteSourceTimeout));
    catalog = TRY(core::fetch_catalog(remote));
  } else {
    // Any source that is not an HTTPS location is read as a local file path.
    catalog = TRY(core::load_catalog_file(std::filesystem::path(*source)));
  }
  // The refresh result is ignored here, unlike in bootstrap, where it only sets a flag.
  refresh_latest_releases(catalog.items, network.http);
  return catalog;
}

}  // namespace castwell::app
