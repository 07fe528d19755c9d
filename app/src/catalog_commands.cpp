#include "castwell/app/catalog_commands.hpp"

#include <mutex>
#include <utility>

#include "castwell/app/catalog_merge.hpp"
#include "castwell/core/catalog_json.hpp"
#include "castwell/core/catalog_rules.hpp"
#include "castwell/core/detection.hpp"
#include "castwell/core/remote.hpp"
#include "castwell/core/remote_documents.hpp"
#include "castwell/shell/product_settings.hpp"

#ifndef CASTWELL_SKETCHUP_PANORAMA_SHA256
#error "CASTWELL_SKETCHUP_PANORAMA_SHA256 is set by the build from config/product.json"
#endif
#ifndef CASTWELL_MAX_PANORAMA_SHA256
#error "CASTWELL_MAX_PANORAMA_SHA256 is set by the build from config/product.json"
#endif

namespace castwell::app {
namespace {

// The built-in catalog; every "{host}" becomes the download host. The Photoshop plug-in's version, package and digest
// are placeholders until its release is resolved from its installer manifest; the desktop pack is upcoming.
constexpr std::string_view kBuiltinCatalogTemplate = R"({
  "schema_version": 1,
  "items": [
    {
      "id": "fenlow",
      "name": "VornAI ps插件端",
      "kind": "plugin",
      "format": "zip_directory",
      "host": "photoshop",
      "delivery": "direct",
      "version": "1.9.49",
      "min_photoshop_year": 2025,
      "download_url": "https://{host}/download/fenlow/VornAI-Windows-1.9.49.zip",
      "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
      "size_bytes": 1,
      "install_name": "VornAI",
      "legacy_install_name": "fenlow",
      "coming_soon": false,
      "description": "从 installer.json 自动同步 Windows 最新版本的 Photoshop 插件。",
      "latest_manifest_url": "https://{host}/download/fenlow/installer.json"
    },
    {
      "id": "halo-desk-pack",
      "name": "VornAI桌面端",
      "kind": "plugin",
      "format": "zip_directory",
      "host": "photoshop",
      "delivery": "direct",
      "version": "0.1.0",
      "min_photoshop_year": 2025,
      "download_url": "https://downloads.example.invalid/halo-desk-pack.zip",
      "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
      "size_bytes": 1,
      "install_name": "halo-desk-pack",
      "coming_soon": true,
      "description": "敬请期待。"
    },
    {
      "id": "halo-sketch-pack",
      "name": "VornAI全景导出器",
      "kind": "plugin",
      "format": "rbz_plugin",
      "host": "sketchup",
      "delivery": "direct",
      "version": "1.0.0",
      "min_sketchup_year": 2021,
      "download_url": "https://{host}/download/su/VornAI全景导出器_V1.0.rbz",
      "sha256": ")" CASTWELL_SKETCHUP_PANORAMA_SHA256 R"(",
      "size_bytes": 124050,
      "install_name": "su_lanternkit",
      "coming_soon": false,
      "description": "SketchUp 2021+ 全景导出插件，支持 RBZ 安装包。"
    },
    {
      "id": "halo-max-pack",
      "name": "VornAI全景插件",
      "kind": "plugin",
      "format": "zip_directory",
      "host": "3dsmax",
      "delivery": "direct",
      "version": "1.0.0",
      "min_3dsmax_year": 2024,
      "download_url": "https://{host}/download/3dmax/VornAI全景插件_用户版.zip",
      "sha256": ")" CASTWELL_MAX_PANORAMA_SHA256 R"(",
      "size_bytes": 691313,
      "install_name": "vorn-ai-3dsmax-panorama",
      "coming_soon": false,
      "description": "3ds Max 2024+ 全景插件，安装包保留原有文件夹结构。"
    }
  ]
})";

constexpr std::string_view kHostMark = "{host}";

struct SourceFlags {
  bool releases = false;
  std::vector<bool> plugin_catalogs;
  bool materials = false;
};

std::string compose_source_text(const SourceFlags& flags) {
  std::string text(flags.releases ? kReleasesSyncedText : kReleasesUnavailableText);
  for (std::size_t i = 0; i < kOnlinePluginCatalogs.size(); ++i) {
    if (!flags.plugin_catalogs[i]) continue;
    text += kSourceSeparator;
    text += kOnlinePluginCatalogs[i].synced_text;
  }
  text += kSourceSeparator;
  text += flags.materials ? kMaterialsSyncedText : kMaterialsUnavailableText;
  return text;
}

template <class T>
Expected<T, std::string> display_failure(core::Result<T> result) {
  if (!result) return fail(core::to_string(result.error()));
  return std::move(*result);
}

}  // namespace

const std::vector<OnlineCatalog> kOnlinePluginCatalogs = {
    {"/download/su/plugins.json", "plugins.json", "在线 SketchUp 目录已同步"},
    {"/download/ps-plugins/plugins.json", "photoshop-plugins.json", "在线 Photoshop 目录已同步"},
    {"/download/3dmax/plugins.json", "3dsmax-plugins.json", "在线 3ds Max 目录已同步"},
};

std::string download_location(std::string_view download_host, std::string_view path) {
  std::string location = "https://";
  location += download_host;
  location += path;
  return location;
}

std::string builtin_catalog_text(std::string_view download_host) {
  std::string text;
  text.reserve(kBuiltinCatalogTemplate.size() + 4 * download_host.size());
  std::size_t from = 0;
  for (std::size_t at; (at = kBuiltinCatalogTemplate.find(kHostMark, from)) != std::string_view::npos;
       from = at + kHostMark.size()) {
    text += kBuiltinCatalogTemplate.substr(from, at - from);
    text += download_host;
  }
  text += kBuiltinCatalogTemplate.substr(from);
  return text;
}

Expected<core::Catalog, std::string> builtin_demo_catalog(std::string_view download_host) {
  auto catalog = core::parse_catalog_str(builtin_catalog_text(download_host));
  if (!catalog) return fail(catalog.error().text());
  if (auto valid = core::validate_catalog(*catalog); !valid) return fail(core::to_string(valid.error()));
  return std::move(*catalog);
}

Expected<core::Catalog, std::string> builtin_demo_catalog() {
  return builtin_demo_catalog(shell::product::kDownloadHost);
}

BootstrapEnvironment program_bootstrap_environment(const desktop::AppHandle& app) {
  BootstrapEnvironment env;
  env.data_dir = app_data_dir_of(app);
  env.download_host = std::string(shell::product::kDownloadHost);
  env.detect_photoshop = [] { return core::detect_photoshop_installations(); };
  env.detect_sketchup = [] { return core::detect_sketchup_installations(); };
  env.detect_3dsmax = [] { return core::detect_3dsmax_installations(); };
  return env;
}

Expected<core::BootstrapPayload, std::string> bootstrap(const BootstrapEnvironment& env, bool force_refresh) {
  // Bootstraps run on worker threads; two at once would write the same cache files, so they take turns.
  static std::mutex one_at_a_time;
  std::lock_guard turn(one_at_a_time);
  core::BootstrapPayload payload;
  payload.catalog = TRY(builtin_demo_catalog(env.download_host));

  SourceFlags flags;
  flags.releases = refresh_latest_releases(payload.catalog.items);
  for (const OnlineCatalog& online : kOnlinePluginCatalogs) {
    auto loaded = load_plugin_catalog_source(env.data_dir, force_refresh,
                                             download_location(env.download_host, online.path), online.cache_file);
    flags.plugin_catalogs.push_back(loaded && merge_plugin_catalog(payload.catalog, std::move(*loaded)));
  }
  auto materials = load_materials_catalog_source(env.data_dir, force_refresh,
                                                 download_location(env.download_host, kMaterialsCatalogPath));
  flags.materials = materials && merge_materials_catalog(payload.catalog, std::move(*materials));

  payload.installations = TRY(display_failure(env.detect_photoshop()));
  payload.sketchup_installations = TRY(display_failure(env.detect_sketchup()));
  payload.three_ds_max_installations = TRY(display_failure(env.detect_3dsmax()));
  payload.platform = "windows";
  payload.source = compose_source_text(flags);
  return payload;
}

Expected<core::BootstrapPayload, std::string> bootstrap(const desktop::AppHandle& app, bool force_refresh) {
  return bootstrap(program_bootstrap_environment(app), force_refresh);
}

Expected<core::Catalog, std::string> load_catalog(std::optional<std::string> source, std::string_view download_host) {
  core::Catalog catalog;
  if (!source) {
    catalog = TRY(builtin_demo_catalog(download_host));
  } else if (core::is_https_location(*source)) {
    const auto remote = TRY(display_failure(core::remote_source(std::move(*source), core::kRemoteSourceTimeout)));
    catalog = TRY(display_failure(core::fetch_catalog(remote)));
  } else {
    catalog = TRY(display_failure(core::load_catalog_file(std::filesystem::path(*source))));
  }
  refresh_latest_releases(catalog.items);
  return catalog;
}

Expected<core::Catalog, std::string> load_catalog(std::optional<std::string> source) {
  return load_catalog(std::move(source), shell::product::kDownloadHost);
}

}  // namespace castwell::app
