/*
 * Checks the JSON text built for host and 3ds Max installation lists, the workspace state, the
 * catalog and the bootstrap payload: the exact key order, escaped backslashes and null for absent
 * optionals. A path that is not valid UTF-8, in any field, fails the whole body with one message.
 * It also checks that the single-record and list writers append to the string they are given and
 * match the body functions.
 */
#include "castwell/core/result_bodies.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace castwell::core {
namespace {

// A Windows-style path ending in the byte 0xFF, which is never valid UTF-8; each failure case puts
// it into one field.
const std::filesystem::path kBadPath{std::string("C:\\Program Files\\Adobe\\bad\xFF")};
// The one message that every body and writer gives for such a path.
const std::string kPathFailure = "path contains invalid UTF-8 characters";

// Fields in order: year, folder, executable and plug-ins folder, written under the keys year,
// path, executable and plugins_path.
HostInstallation photoshop_2025() {
  return {2025, R"(C:\Program Files\Adobe\Adobe Photoshop 2025)",
          R"(C:\Program Files\Adobe\Adobe Photoshop 2025\Photoshop.exe)",
          R"(C:\Program Files\Adobe\Adobe Photoshop 2025\Plug-ins)"};
}

// Same shape as a host installation, but the last field is the per-user scripts folder, written as
// scripts_path.
MaxInstallation max_2026() {
  return {2026, R"(C:\Program Files\Autodesk\3ds Max 2026)", R"(C:\Program Files\Autodesk\3ds Max 2026\3dsmax.exe)",
          R"(C:\Users\me\AppData\Local\Autodesk\3dsMax\2026 - 64bit\ENU\scripts)"};
}

// Empty lists give "[]"; the same record given twice is written twice, not merged.
TEST(ResultBodies, InstallationLists) {
  EXPECT_EQ(*host_installations_body({}), "[]");
  EXPECT_EQ(*max_installations_body({}), "[]");
  EXPECT_EQ(*host_installations_body({photoshop_2025(), photoshop_2025()}),
            R"([{"year":2025,"path":"C:\\Program Files\\Adobe\\Adobe Photoshop 2025",)"
            R"("executable":"C:\\Program Files\\Adobe\\Adobe Photoshop 2025\\Photoshop.exe",)"
            R"("plugins_path":"C:\\Program Files\\Adobe\\Adobe Photoshop 2025\\Plug-ins"},)"
            R"({"year":2025,"path":"C:\\Program Files\\Adobe\\Adobe Photoshop 2025",)"
            R"("executable":"C:\\Program Files\\Adobe\\Adobe Photoshop 2025\\Photoshop.exe",)"
            R"("plugins_path":"C:\\Program Files\\Adobe\\Adobe Photoshop 2025\\Plug-ins"}])");
  EXPECT_EQ(*max_installations_body({max_2026()}),
            R"([{"year":2026,"path":"C:\\Program Files\\Autodesk\\3ds Max 2026",)"
            R"("executable":"C:\\Program Files\\Autodesk\\3ds Max 2026\\3dsmax.exe",)"
            R"("scripts_path":"C:\\Users\\me\\AppData\\Local\\Autodesk\\3dsMax\\2026 - 64bit\\ENU\\scripts"}])");

  // A bad record after a good one still fails the whole list, and no partial text is returned.
  auto bad = max_2026();
  bad.scripts_path = kBadPath;
  EXPECT_EQ(max_installations_body({max_2026(), bad}).error().message, kPathFailure);
  auto bad_host = photoshop_2025();
  bad_host.executable = kBadPath;
  EXPECT_EQ(host_installations_body({bad_host}).error().message, kPathFailure);
}

// The record writers the bodies are made of: one object, and the list form of the same records.
TEST(ResultBodies, InstallationWritersAppendToTheText) {
  // The string starts as "x" to show that the writer appends after existing text instead of
  // replacing it.
  std::string one = "x";
  ASSERT_TRUE(serialize_host_installation(photoshop_2025(), one));
  std::string list;
  ASSERT_TRUE(serialize_host_installations({photoshop_2025()}, list));
  EXPECT_EQ(list, *host_installations_body({photoshop_2025()}));
  // The list with its brackets cut off is the single record, so a one-item list is "[" + record +
  // "]".
  EXPECT_EQ(one, "x" + list.substr(1, list.size() - 2));
  std::string max;
  ASSERT_TRUE(serialize_max_installations({max_2026(), max_2026()}, max));
  EXPECT_EQ(max, *max_installations_body({max_2026(), max_2026()}));
  auto bad = max_2026();
  bad.path = kBadPath;
  std::string failed;
  // The single-record writer fails on a bad path field just as the body functions do.
  EXPECT_EQ(serialize_max_installation(bad, failed).error().message, kPathFailure);
}

// With nothing installed or downloaded, installed and downloads are still written as empty arrays,
// before the two paths.
TEST(ResultBodies, WorkspaceState) {
  WorkspaceState empty;
  empty.asset_dir = R"(C:\Users\me\AppData\Roaming\com.vorn.castwell\assets)";
  empty.state_path = R"(C:\Users\me\AppData\Roaming\com.vorn.castwell\state.sqlite)";
  EXPECT_EQ(*workspace_state_body(empty),
            R"({"installed":[],"downloads":[],"asset_dir":"C:\\Users\\me\\AppData\\Roaming\\com.vorn.castwell\\assets",)"
            R"("state_path":"C:\\Users\\me\\AppData\\Roaming\\com.vorn.castwell\\state.sqlite"})");

  WorkspaceState full = empty;
  // An absent backup_path is written as null, and the list fields become arrays in this order.
  full.installed.push_back(
      InstalledItem{"wood", PackageKind::Asset, "1", "C:\\a\\wood", std::nullopt, {"C:\\a\\wood"}, {}, 7});
  full.downloads.push_back(DownloadTask{"wood@1", "wood", "completed", 5, 5, std::nullopt, 8});
  // A failed task carries its error text; a task with no error gets null.
  full.downloads.push_back(DownloadTask{"wood@0", "wood", "failed", 0, 5, "download failed: x", 6});
  EXPECT_EQ(*workspace_state_body(full),
            R"({"installed":[{"item_id":"wood","kind":"asset","version":"1","target_path":"C:\\a\\wood",)"
            R"("backup_path":null,"installed_paths":["C:\\a\\wood"],"backup_entries":[],"installed_at_epoch":7}],)"
            R"("downloads":[{"task_id":"wood@1","item_id":"wood","status":"completed","downloaded_bytes":5,)"
            R"("total_bytes":5,"error":null,"updated_at_epoch":8},{"task_id":"wood@0","item_id":"wood",)"
            R"("status":"failed","downloaded_bytes":0,"total_bytes":5,"error":"download failed: x",)"
            R"("updated_at_epoch":6}],)"
            R"("asset_dir":"C:\\Users\\me\\AppData\\Roaming\\com.vorn.castwell\\assets",)"
            R"("state_path":"C:\\Users\\me\\AppData\\Roaming\\com.vorn.castwell\\state.sqlite"})");

  // Two fields are bad at once; the body still fails with the single path message.
  auto broken = full;
  broken.installed[0].backup_entries = {{"C:\\a\\wood", kBadPath}};
  broken.installed[0].backup_path = kBadPath;
  EXPECT_EQ(workspace_state_body(broken).error().message, kPathFailure);
  broken = full;
  // A bad top-level path fails the body too, not only paths inside records.
  broken.state_path = kBadPath;
  EXPECT_EQ(workspace_state_body(broken).error().message, kPathFailure);

  // After start-up set a damaged state file aside, the answer names where it went, after the four keys.
  WorkspaceState reset = empty;
  // When damaged_state_path is set, a fifth key is appended last; when it is not set, as above,
  // the key is left out entirely.
  reset.damaged_state_path = R"(C:\Users\me\state.sqlite.corrupt-20231114T221320Z)";
  EXPECT_EQ(*workspace_state_body(reset),
            R"({"installed":[],"downloads":[],"asset_dir":"C:\\Users\\me\\AppData\\Roaming\\com.vorn.castwell\\assets",)"
            R"("state_path":"C:\\Users\\me\\AppData\\Roaming\\com.vorn.castwell\\state.sqlite",)"
            R"("damaged_state_path":"C:\\Users\\me\\state.sqlite.corrupt-20231114T221320Z"})");
  reset.damaged_state_path = kBadPath;
  EXPECT_EQ(workspace_state_body(reset).error().message, kPathFailure);
}

// The catalog body starts with schema_version and then an empty preview_urls object; the first 44
// characters are compared, and the non-ASCII item name has to serialize without error.
TEST(ResultBodies, BootstrapAndCatalog) {
  Catalog catalog;
  catalog.schema_version = 1;
  CatalogItem item;
  item.id = "a";
  item.name = "插件";
  item.version = "1";
  item.install_name = "A";
  catalog.items.push_back(item);
  const std::string catalog_text = *catalog_body(catalog);
  EXPECT_EQ(catalog_text.substr(0, 44), R"({"schema_version":1,"preview_urls":{},"items)");

  BootstrapPayload payload;
  payload.catalog = catalog;
  payload.source = "built-in + online";
  // A payload that is not told otherwise reports the platform as windows.
  EXPECT_EQ(payload.platform, "windows");
  EXPECT_EQ(*bootstrap_body(payload), R"({"catalog":)" + catalog_text +
                                          R"(,"installations":[],"sketchup_installations":[],)"
                                          R"("three_ds_max_installations":[],"platform":"windows",)"
                                          R"("source":"built-in + online"})");

  // Installations are keyed by PluginHost: Photoshop goes under installations, Max3ds under
  // three_ds_max_installations and SketchUp under sketchup_installations, which stays an empty
  // array here.
  payload.installations[PluginHost::Photoshop] = std::vector{photoshop_2025()};
  payload.installations[PluginHost::Max3ds] = std::vector{max_2026()};
  auto text = bootstrap_body(payload);
  ASSERT_TRUE(text);
  // ordered_json keeps the keys in document order, so the list below checks their order as well as
  // their names.
  const auto parsed = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"catalog", "installations", "sketchup_installations",
                                            "three_ds_max_installations", "platform", "source"}));
  EXPECT_EQ(parsed["installations"][0]["year"], 2025);
  EXPECT_EQ(parsed["three_ds_max_installations"][0]["scripts_path"], max_2026().scripts_path.string());

  // One bad path anywhere fails the whole answer, catalog included.
  payload.installations[PluginHost::SketchUp] = std::vector{HostInstallation{2024, kBadPath, "C:\\s.exe", "C:\\p"}};
  EXPECT_EQ(bootstrap_body(payload).error().message, kPathFailure);
}

}  // namespace
}  // namespace castwell::core
