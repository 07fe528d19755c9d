#pragma once
// The catalog records: a catalog document, its items and an item's resolved latest release. Fields stand in
// declaration order, which is the order of the JSON keys and of the array form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "castwell/core/enums.hpp"

namespace castwell::core {

struct LatestRelease {
  std::string manifest_url;
  std::string version;
  std::string download_url;
  std::optional<std::string> preview_url;
  std::optional<std::string> sha256;
  std::optional<uint64_t> size_bytes;

  friend bool operator==(const LatestRelease&, const LatestRelease&) = default;
};

struct CatalogItem {
  std::string id;
  std::string name;
  PackageKind kind = PackageKind::Plugin;
  PackageFormat format = PackageFormat::ZipDirectory;
  PluginHost host = PluginHost::Photoshop;
  DeliveryMode delivery = DeliveryMode::Direct;
  std::string version;
  std::optional<uint16_t> min_photoshop_year;
  std::optional<uint16_t> max_photoshop_year;
  std::optional<uint16_t> min_sketchup_year;
  std::optional<uint16_t> max_sketchup_year;
  std::optional<uint16_t> min_3dsmax_year;
  std::optional<uint16_t> max_3dsmax_year;
  std::string download_url;
  std::string sha256;
  uint64_t size_bytes = 0;
  std::string install_name;
  std::optional<std::string> external_url;
  std::optional<std::string> legacy_install_name;
  bool coming_soon = false;
  std::optional<std::string> description;
  std::optional<std::string> preview_url;
  std::optional<std::string> latest_manifest_url;
  std::optional<LatestRelease> latest_release;

  friend bool operator==(const CatalogItem&, const CatalogItem&) = default;
};

struct Catalog {
  uint32_t schema_version = 0;
  std::map<std::string, std::string> preview_urls;  // the map keeps no meaningful order
  std::vector<CatalogItem> items;

  friend bool operator==(const Catalog&, const Catalog&) = default;
};

}  // namespace castwell::core
