#pragma once
// The page commands that deliver catalogs. `bootstrap` combines the built-in catalog (with its resolved latest
// release) with the hosts' online plug-in catalogs and the online materials catalog, detects the hosts and says
// in a short text which sources were used; `load_catalog` loads one catalog, built-in, from an https location or from
// a local file, without caches, merges or detection.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "castwell/app/catalog_sources.hpp"
#include "castwell/app/network_settings.hpp"
#include "castwell/core/catalog.hpp"
#include "castwell/core/enums.hpp"
#include "castwell/core/error.hpp"
#include "castwell/core/installations.hpp"
#include "castwell/core/result_bodies.hpp"
#include "castwell/desktop/shell.hpp"

namespace castwell::app {

// The built-in catalog's JSON text with its locations on `download_host` (a host name, with an optional port).
std::string builtin_catalog_text(std::string_view download_host);
// The built-in catalog on the compiled-in download host (or on `download_host`), parsed and checked afresh.
core::Result<core::Catalog> builtin_demo_catalog();
core::Result<core::Catalog> builtin_demo_catalog(std::string_view download_host);

// The hosts' plug-in catalogs that bootstrap merges are their rows' (core::kOnlineCatalogs, hosts.hpp).
inline constexpr std::string_view kMaterialsCatalogPath = "/download/castwell/materials.json";

inline constexpr std::string_view kSourceSeparator = " · ";
inline constexpr std::string_view kReleasesSyncedText = "内置插件目录 · VornAI版本源已同步";
inline constexpr std::string_view kReleasesUnavailableText = "内置演示目录 · VornAI版本源暂不可用";
inline constexpr std::string_view kMaterialsSyncedText = "在线素材目录已同步";
inline constexpr std::string_view kMaterialsUnavailableText = "素材目录暂不可用";

// "https://" + host + path.
std::string download_location(std::string_view download_host, std::string_view path);

// What bootstrap reads from the machine; the program's own by default, tests replace any part.
struct BootstrapEnvironment {
  DataDirLookup data_dir;
  std::string download_host;
  core::HttpSettings http;  // what the clients of the manifests and the online catalogs are built with
  // A host's installations in its default places.
  std::function<core::Result<core::InstallationList>(core::PluginHost host)> detect;
};
// The application's data folder, the download host and HTTPS settings of its context and the machine's host
// detection.
BootstrapEnvironment program_bootstrap_environment(const desktop::AppHandle& app);

// The start-up payload, or the error of the built-in catalog or of a detection. The latest releases are fetched
// first; then the four online catalogs are loaded side by side and merged in their fixed order (the plug-in
// catalogs, then the materials). Online sources that cannot be loaded or merged are left out and only show in the
// payload's source text. Last the hosts are detected, in the host table's order; the first detection that fails
// fails the payload.
core::Result<core::BootstrapPayload> bootstrap(const BootstrapEnvironment& env, bool force_refresh);
core::Result<core::BootstrapPayload> bootstrap(const desktop::AppHandle& app, bool force_refresh);

// None: the built-in catalog on the download host; a text beginning with "https://": fetched (20 s, no cache); any
// other text: a local file path. The loaded catalog's latest releases are then refreshed, whatever comes of it. Every
// client is built with `network`'s HTTPS settings.
core::Result<core::Catalog> load_catalog(std::optional<std::string> source, const NetworkSettings& network);

}  // namespace castwell::app
