#pragma once
// Catalog values, installer manifests and a loopback download host for the catalog tests.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "castwell/app/network_settings.hpp"
#include "castwell/core/catalog.hpp"
#include "castwell/core/catalog_json.hpp"
#include "castwell/core/http.hpp"
#include "castwell/testing/https_server.hpp"
#include "castwell/testing/temp_dir.hpp"

namespace castwell::app::test {

inline core::CatalogItem plugin_item(std::string id, core::PluginHost host = core::PluginHost::SketchUp) {
  core::CatalogItem item;
  item.id = id;
  item.name = "Item " + id;
  item.kind = core::PackageKind::Plugin;
  item.host = host;
  item.format = host == core::PluginHost::SketchUp ? core::PackageFormat::RbzPlugin : core::PackageFormat::ZipDirectory;
  item.delivery = core::DeliveryMode::Direct;
  item.version = "1.0.0";
  item.download_url = "https://dl.vorn.test/" + id + ".zip";
  item.sha256 = std::string(64, 'a');
  item.size_bytes = 10;
  item.install_name = id;
  return item;
}

inline core::CatalogItem asset_item(std::string id) {
  core::CatalogItem item = plugin_item(std::move(id));
  item.kind = core::PackageKind::Asset;
  item.format = core::PackageFormat::ZipAsset;
  return item;
}

inline core::Catalog catalog_of(std::vector<core::CatalogItem> items) {
  core::Catalog catalog;
  catalog.schema_version = 1;
  catalog.items = std::move(items);
  return catalog;
}

inline std::vector<std::string> ids_of(const core::Catalog& catalog) {
  std::vector<std::string> ids;
  for (const auto& item : catalog.items) ids.push_back(item.id);
  return ids;
}

// A release as a manifest would give it, for items that should already hold one.
inline core::LatestRelease some_release() {
  core::LatestRelease release;
  release.manifest_url = "https://dl.vorn.test/installer.json";
  release.version = "2.0.0";
  release.download_url = "https://dl.vorn.test/a-2.zip";
  return release;
}

// An installer manifest whose Windows artifact names version 2.0.0 of a package, with or without a preview image.
inline std::string manifest_text(bool with_preview = true) {
  std::string artifact = R"({"downloadUrl":"https://dl.vorn.test/fenlow-2.0.0.zip",)";
  if (with_preview) artifact += R"("previewUrl":"https://dl.vorn.test/fenlow.png",)";
  artifact += R"("sha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","sizeBytes":2048})";
  return R"({"schema":"castwell-installer/v1","version":"2.0.0","windows":)" + artifact + "}";
}

// The test download host: a certificate name of the loopback server, resolved to 127.0.0.1 on its port, and trusted
// through the server's own authority by every client built with its settings.
class LoopbackHost {
 public:
  LoopbackHost() = default;
  LoopbackHost(const LoopbackHost&) = delete;
  LoopbackHost& operator=(const LoopbackHost&) = delete;

  // "castwell.test:PORT", the download host setting of the tests.
  std::string host() const { return std::string(kName) + ":" + std::to_string(server.port()); }
  // The clients' settings that reach it: its authority, and its name resolved to the loopback address.
  core::HttpSettings http() const {
    return {.trust = core::HttpTrust{server.ca_file(), {host() + ":127.0.0.1"}}, .clock = {}};
  }
  // The download host and the clients' settings, as the test program's flags give them.
  NetworkSettings network() const { return {.download_host = host(), .http = http()}; }
  std::string url(std::string_view path) const { return "https://" + host() + std::string(path); }
  void serve_catalog(std::string path, const core::Catalog& catalog) {
    server.serve(std::move(path), test_support::HttpsResponse::bytes(core::serialize_catalog(catalog)));
  }
  std::vector<std::string> requested_paths() const {
    std::vector<std::string> paths;
    for (const auto& request : server.requests()) paths.push_back(request.target);
    return paths;
  }

  static constexpr std::string_view kName = "castwell.test";
  test_support::HttpsServer server;
};

}  // namespace castwell::app::test
