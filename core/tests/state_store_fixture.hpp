#pragma once
// What the state store's tests and the uninstall's tests share: a store opened or the test fails, a sample item
// and SQL run on a database file through a connection of its own.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "castwell/core/state_store.hpp"

namespace castwell::core {

// Runs SQL on the file through a connection of its own, as an older program or a damaged file would leave it.
inline void raw_exec(const std::filesystem::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

inline StateStore open_ok(const std::filesystem::path& path) {
  auto store = open_state_store(path);
  EXPECT_TRUE(store) << to_string(store.error());
  return std::move(*store);
}

inline InstalledItem sample_item(const std::filesystem::path& root, std::string id = "vorn-tool") {
  InstalledItem item;
  item.item_id = std::move(id);
  item.kind = PackageKind::Plugin;
  item.version = "1.0.0";
  item.target_path = root / "Plugins";
  item.installed_paths = {root / "Plugins/vorn_tool", root / "Plugins/vorn_tool.rb"};
  item.backup_entries = {{root / "Plugins/vorn_tool", root / "Plugins/.castwell-rbz-backup-1"},
                         {root / "Plugins/vorn_tool.rb", root / "Plugins/.castwell-rbz-backup-2"}};
  item.backup_path = item.backup_entries[0].backup_path;
  item.installed_at_epoch = 1700000000;
  return item;
}

}  // namespace castwell::core
