#pragma once
// A package on disk and an install request for it, for the installer tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "castwell/core/install.hpp"
#include "castwell/core/sha256.hpp"
#include "castwell/testing/temp_dir.hpp"
#include "castwell/testing/zip_writer.hpp"
#include "valid_item.hpp"

namespace castwell::core {

class PackageTest : public ::testing::Test {
 protected:
  using Files = std::vector<std::pair<std::string, std::string>>;

  test_support::TempDir dir;
  std::filesystem::path target = dir / "target";
  std::filesystem::path archive = dir / "downloads" / "package.zip";

  // A direct item that passes the catalog rules, for a format and host that suit each other.
  static CatalogItem item_for(PackageFormat format, PluginHost host = PluginHost::Photoshop) {
    CatalogItem item = valid_item();
    item.kind = format == PackageFormat::ZipAsset ? PackageKind::Asset : PackageKind::Plugin;
    item.format = format;
    item.host = host;
    item.version = "1.2.0";
    item.sha256 = std::string(64, '0');
    return item;
  }

  // The request for the archive as it is on disk now, with the host's year set to a compatible one.
  InstallRequest request_for(CatalogItem item) const {
    InstallRequest request;
    item.size_bytes = std::filesystem::file_size(archive);
    item.sha256 = *sha256_file(archive);
    request.item = std::move(item);
    request.archive_path = archive;
    request.target_dir = target;
    if (request.item.kind == PackageKind::Plugin) {
      switch (request.item.host) {
        case PluginHost::Photoshop: request.host_year = 2025; break;
        case PluginHost::SketchUp: request.host_year = 2024; break;
        case PluginHost::Max3ds: request.host_year = 2025; break;
      }
    }
    return request;
  }

  InstallRequest zip_request(CatalogItem item, const Files& files) {
    test_support::write_deflate_zip(archive, files);
    return request_for(std::move(item));
  }

  // The names in a folder, sorted; empty when it does not exist.
  static std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace castwell::core
