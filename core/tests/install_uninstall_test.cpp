// The whole life of an installed item on real files and a real state.sqlite: install_package places the package in
// a folder that other add-ons share, the store keeps the returned item, and remove_installed_item later deletes
// exactly what the install placed: the other add-ons and every backup stay.

#include <gtest/gtest.h>

#include "castwell/core/state_store.hpp"
#include "castwell/core/uninstall.hpp"
#include "install_fixture.hpp"
#include "legacy_names.hpp"

namespace castwell::core {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

class InstallThenUninstall : public PackageTest {
 protected:
  fs::path db = dir / "data" / "state.sqlite";

  // Installs the request and stores the item through a store of its own, as the install worker does.
  InstalledItem install_and_store(const InstallRequest& request) {
    auto installed = install_package(request);
    EXPECT_TRUE(installed) << to_string(installed.error());
    if (!installed) return {};
    auto store = open_state_store(db);
    EXPECT_TRUE(store) << to_string(store.error());
    if (store) {
      auto stored = upsert_installed_item(*store, *installed);
      EXPECT_TRUE(stored) << to_string(stored.error());
    }
    return *installed;
  }

  // Uninstalls through a new store, as the uninstall command does.
  std::string uninstall(const std::string& id) {
    auto store = open_state_store(db);
    if (!store) return to_string(store.error());
    auto removed = remove_installed_item(*store, id);
    if (!removed) return to_string(removed.error());
    auto left = get_installed_item(*store, id);
    if (!left) return to_string(left.error());
    return *left ? "row still there" : "";
  }

  // The names in the target folder that are not the install's own dot names.
  std::vector<std::string> visible_names() const {
    std::vector<std::string> names;
    for (const auto& name : names_in(target))
      if (!name.starts_with(".")) names.push_back(name);
    return names;
  }
};

TEST_F(InstallThenUninstall, SharedFolderFormatsRemoveOnlyTheirEntriesAndKeepBackups) {
  struct Case {
    PackageFormat format;
    PluginHost host;
    Files files;
    std::vector<std::string> entries;  // what the package places in the target folder
  };
  const std::vector<Case> cases = {
      {PackageFormat::CepDirectory,
       PluginHost::Photoshop,
       {{"com.vorn.a/index.html", "a2"}, {"com.vorn.b/index.html", "b2"}},
       {"com.vorn.a", "com.vorn.b"}},
      {PackageFormat::RbzPlugin,
       PluginHost::SketchUp,
       {{"vorn_tool.rb", "loader2"}, {"vorn_tool/main.rb", "main2"}},
       {"vorn_tool", "vorn_tool.rb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_text(c.format));
    fs::remove_all(target);
    fs::remove_all(db.parent_path());
    write_file(target / "someone.else" / "keep.txt", "foreign");
    // An earlier copy of the first entry, which the install moves aside and keeps as a backup.
    write_file(target / c.entries[0] / "old.txt", "old");

    const InstalledItem item = install_and_store(zip_request(item_for(c.format, c.host), c.files));
    ASSERT_EQ(item.backup_entries.size(), 1u);
    std::vector<std::string> expected = c.entries;
    expected.push_back("someone.else");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(visible_names(), expected);

    EXPECT_EQ(uninstall(item.item_id), "");
    EXPECT_EQ(visible_names(), std::vector<std::string>{"someone.else"});
    EXPECT_EQ(read_file(target / "someone.else" / "keep.txt"), "foreign");
    EXPECT_EQ(read_file(item.backup_entries[0].backup_path / "old.txt"), "old");
  }
}

TEST_F(InstallThenUninstall, ZipItemReinstalledThenUninstalledKeepsEveryBackup) {
  write_file(target / "Other" / "keep.txt", "foreign");
  const CatalogItem item = item_for(PackageFormat::ZipAsset);
  const InstalledItem first = install_and_store(zip_request(item, {{"VornTool/a.txt", "v1"}}));
  EXPECT_TRUE(first.backup_entries.empty());
  const InstalledItem second = install_and_store(zip_request(item, {{"VornTool/a.txt", "v2"}}));
  ASSERT_EQ(second.backup_entries.size(), 1u);
  EXPECT_EQ(read_file(target / "VornTool" / "a.txt"), "v2");
  EXPECT_EQ(read_file(second.backup_entries[0].backup_path / "a.txt"), "v1");

  EXPECT_EQ(uninstall(item.id), "");
  EXPECT_EQ(visible_names(), std::vector<std::string>{"Other"});
  EXPECT_EQ(read_file(second.backup_entries[0].backup_path / "a.txt"), "v1");
  EXPECT_EQ(uninstall(item.id), "not found: installed item: vorn-tool");
}

TEST_F(InstallThenUninstall, AnEntryTwoItemsPlacedStaysUntilTheLastOfThemGoes) {
  CatalogItem first = item_for(PackageFormat::RbzPlugin, PluginHost::SketchUp);
  first.id = "vorn-first";
  CatalogItem second = first;
  second.id = "vorn-second";
  install_and_store(zip_request(first, {{"shared_loader.rb", "first"}, {"first.rb", "1"}}));
  install_and_store(zip_request(second, {{"shared_loader.rb", "second"}, {"second.rb", "2"}}));
  EXPECT_EQ(visible_names(), (std::vector<std::string>{"first.rb", "second.rb", "shared_loader.rb"}));

  EXPECT_EQ(uninstall(first.id), "");
  EXPECT_EQ(visible_names(), (std::vector<std::string>{"second.rb", "shared_loader.rb"}));
  EXPECT_EQ(read_file(target / "shared_loader.rb"), "second");  // the installed item keeps its file
  EXPECT_EQ(uninstall(second.id), "");
  EXPECT_EQ(visible_names(), std::vector<std::string>{});
}

TEST_F(InstallThenUninstall, MaxPluginTakesItsLauncherAlong) {
  const InstalledItem item = install_and_store(
      zip_request(item_for(PackageFormat::ZipDirectory, PluginHost::Max3ds), {{"Tool/main.ms", "x"}}));
  const fs::path launcher = target / "startup" / "vorn_ai_3dsmax_menu.ms";
  EXPECT_EQ(item.installed_paths, (std::vector<fs::path>{target / "VornTool", launcher}));
  ASSERT_TRUE(fs::exists(launcher));

  EXPECT_EQ(uninstall(item.item_id), "");
  EXPECT_FALSE(fs::exists(target / "VornTool"));
  EXPECT_FALSE(fs::exists(launcher));
  EXPECT_TRUE(fs::is_directory(target / "startup"));
}

// Packages zipped on Chinese Windows (GBK names without the UTF-8 flag) install under the names their makers gave
// them, the record names those paths, and the uninstall removes exactly them.
TEST_F(InstallThenUninstall, PackagesZippedOnChineseWindowsKeepTheirNames) {
  using namespace legacy_names;
  using test_support::dos_file;
  struct Case {
    PackageFormat format;
    PluginHost host;
    std::vector<test_support::ZipEntrySpec> entries;
    std::vector<std::string> placed;                         // the installed paths under the target, as recorded
    std::vector<std::pair<std::string, std::string>> files;  // under the target, with their contents
  };
  const std::vector<Case> cases = {
      {PackageFormat::ZipAsset,
       PluginHost::Photoshop,
       {dos_file(kMaterials, ""), dos_file(kWoodGrain, "wood"), dos_file(kReadme, "read"), dos_file(kTextures, "")},
       {"VornTool"},
       {{"VornTool/材质包/木纹 01.jpg", "wood"}, {"VornTool/说明.txt", "read"}}},
      {PackageFormat::ZipDirectory,
       PluginHost::Photoshop,
       {dos_file(kPlugin + "/", ""), dos_file(kPlugin + "/" + kBackslashTrails + ".js", "js"),
        dos_file(kPlugin + "/" + kReadme, "read")},
       {"VornTool"},
       {{"VornTool/淺誠衆禱.js", "js"}, {"VornTool/说明.txt", "read"}}},
      // The top-level entries are placed in the byte order of their names' UTF-8: 中 before 啊, the reverse of GBK's.
      {PackageFormat::RbzPlugin,
       PluginHost::SketchUp,
       {dos_file(kAh + ".rb", "ah"), dos_file(kMiddle + ".rb", "middle"),
        dos_file(kTable + "\\" + kBackslashTrails + ".rb", "t")},
       {"中.rb", "啊.rb", "表"},
       {{"中.rb", "middle"}, {"啊.rb", "ah"}, {"表/淺誠衆禱.rb", "t"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_text(c.format));
    fs::remove_all(target);
    fs::remove_all(db.parent_path());
    write_file(target / "someone.else" / "keep.txt", "foreign");
    test_support::write_stored_zip(archive, c.entries);
    const InstalledItem item = install_and_store(request_for(item_for(c.format, c.host)));

    std::vector<fs::path> placed;
    for (const std::string& name : c.placed) placed.push_back(target / name);
    EXPECT_EQ(item.installed_paths, placed);
    auto store = open_state_store(db);
    ASSERT_TRUE(store) << to_string(store.error());
    auto row = get_installed_item(*store, item.item_id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->installed_paths, placed);
    for (const auto& [name, data] : c.files) EXPECT_EQ(read_file(target / name), data) << name;

    EXPECT_EQ(uninstall(item.item_id), "");
    EXPECT_EQ(visible_names(), std::vector<std::string>{"someone.else"});
  }
}

}  // namespace
}  // namespace castwell::core
