#pragma once
// A direct Photoshop plug-in item that passes every catalog rule, for tests that change only what they test.

#include <string>

#include "castwell/core/catalog.hpp"

namespace castwell::core {

inline CatalogItem valid_item() {
  CatalogItem item;
  item.id = "vorn-tool";
  item.name = "Vorn Tool";
  item.kind = PackageKind::Plugin;
  item.format = PackageFormat::ZipDirectory;
  item.host = PluginHost::Photoshop;
  item.delivery = DeliveryMode::Direct;
  item.version = "1.0.0";
  item.download_url = "https://dl.vorn.test/tool.zip";
  item.sha256 = std::string(64, 'a');
  item.size_bytes = 1;
  item.install_name = "VornTool";
  return item;
}

}  // namespace castwell::core
