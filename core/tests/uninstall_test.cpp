// Uninstall on real files and real SQLite files: what goes and what stays (links, backups, rows without a stored
// path list, paths that other items list), a removal that fails, and a database that refuses the write.
#include "castwell/core/uninstall.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "castwell/core/set_aside.hpp"
#include "castwell/os/fault.hpp"
#include "castwell/testing/state_store_connection.hpp"
#include "castwell/testing/temp_dir.hpp"
#include "state_store_fixture.hpp"

namespace castwell::core {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

class UninstallTest : public ::testing::Test {
 protected:
  StateStore store = open_ok(":memory:");
  TempDir dir;
};

TEST_F(UninstallTest, RemovesFoldersAndFilesSkipsMissingPathsAndKeepsBackups) {
  InstalledItem item = sample_item(dir.path());
  item.installed_paths = {dir / "Plugins/vorn_tool", dir / "Plugins/vorn_tool.rb", dir / "Plugins/gone"};
  write_file(dir / "Plugins/vorn_tool/lib/main.rb", "x");
  write_file(dir / "Plugins/vorn_tool.rb", "x");
  write_file(dir / "Plugins/.castwell-rbz-backup-1/old.rb", "old");
  write_file(dir / "Plugins/other.rb", "another add-on");
  ASSERT_TRUE(upsert_installed_item(store, item));

  auto removed = remove_installed_item(store, item.item_id);
  ASSERT_TRUE(removed) << to_string(removed.error());
  EXPECT_FALSE(fs::exists(dir / "Plugins/vorn_tool"));
  EXPECT_FALSE(fs::exists(dir / "Plugins/vorn_tool.rb"));
  EXPECT_TRUE(fs::exists(dir / "Plugins/.castwell-rbz-backup-1/old.rb"));
  EXPECT_TRUE(fs::exists(dir / "Plugins/other.rb"));
  EXPECT_FALSE(*get_installed_item(store, item.item_id));

  auto missing = remove_installed_item(store, item.item_id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()), "not found: installed item: vorn-tool");
}

TEST_F(UninstallTest, NeverDeletesThroughALink) {
  write_file(dir / "elsewhere/keep.txt", "keep");
  write_file(dir / "Plugins/tool/own.txt", "own");
  fs::create_directory_symlink(dir / "elsewhere", dir / "Plugins/tool/planted");
  fs::create_directory_symlink(dir / "elsewhere", dir / "Plugins/linked");
  fs::create_symlink(dir / "nowhere", dir / "Plugins/dangling");
  InstalledItem item = sample_item(dir.path());
  item.installed_paths = {dir / "Plugins/tool", dir / "Plugins/linked", dir / "Plugins/dangling"};
  ASSERT_TRUE(upsert_installed_item(store, item));

  ASSERT_TRUE(remove_installed_item(store, item.item_id));
  EXPECT_FALSE(fs::exists(dir / "Plugins/tool"));
  EXPECT_FALSE(fs::is_symlink(dir / "Plugins/linked"));
  EXPECT_EQ(read_file(dir / "elsewhere/keep.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(dir / "Plugins/dangling"));  // does not exist when links are followed: skipped
}

TEST_F(UninstallTest, ARowWithoutStoredPathsDeletesNoFiles) {
  // An older program stored no path list; the row's only path would be the shared add-on folder itself.
  const fs::path path = dir / "state.sqlite";
  { StateStore file_store = open_ok(path); }
  const fs::path shared = dir / "CEP/extensions";
  write_file(shared / "vorn-tool/manifest.xml", "mine");
  write_file(shared / "someone-else/manifest.xml", "theirs");
  raw_exec(path, "INSERT INTO installed_items VALUES ('vorn-tool', 'plugin', '1', '" + shared.string() +
                     "', NULL, '[]', '[]', 1)");
  StateStore file_store = open_ok(path);
  auto listed = get_installed_item(file_store, "vorn-tool");
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ((*listed)->installed_paths, (std::vector<fs::path>{shared}));  // the listing keeps the fallback

  ASSERT_TRUE(remove_installed_item(file_store, "vorn-tool"));
  EXPECT_TRUE(fs::exists(shared / "someone-else/manifest.xml"));
  EXPECT_TRUE(fs::exists(shared / "vorn-tool/manifest.xml"));
  EXPECT_FALSE(*get_installed_item(file_store, "vorn-tool"));
}

TEST_F(UninstallTest, AFailedRemovalStopsAndKeepsTheRow) {
  write_file(dir / "Plugins/a.rb", "a");
  write_file(dir / "Plugins/b.rb", "b");
  write_file(dir / "Plugins/c.rb", "c");
  InstalledItem item = sample_item(dir.path());
  item.installed_paths = {dir / "Plugins/a.rb", dir / "Plugins/b.rb", dir / "Plugins/c.rb"};
  ASSERT_TRUE(upsert_installed_item(store, item));
  {
    os::ScopedFault denied({.op = os::FsOp::RemoveFile, .path = dir / "Plugins/b.rb", .error = EACCES});
    auto removed = remove_installed_item(store, item.item_id);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind(), CoreErrorKind::Io);
  }
  EXPECT_FALSE(fs::exists(dir / "Plugins/a.rb"));
  EXPECT_TRUE(fs::exists(dir / "Plugins/b.rb"));
  EXPECT_TRUE(fs::exists(dir / "Plugins/c.rb"));
  EXPECT_TRUE(*get_installed_item(store, item.item_id));
}

// Every path under `root`, relative to it, folders included: what is on disk after an uninstall.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) out.insert(entry.path().lexically_relative(root));
  return out;
}

// Items that list a folder and items that list what lies inside it: uninstalling one keeps every path another lists
// and every folder on the way to one, and removes the rest of what it placed.
TEST_F(UninstallTest, KeepsWhatOtherItemsListInsideOrAboveItsPaths) {
  struct Case {
    std::string name;
    std::map<std::string, std::vector<std::string>> items;  // item id -> its paths, relative to the folder
    std::string uninstall;
    std::set<std::string> left;  // what is on disk afterwards
  };
  // On disk before each case.
  const std::vector<std::string> files = {"a.rb", "F/x", "F/other", "F/sub/y/deep", "F/sub/z", "F-extra/w"};
  const std::set<std::string> everything = {"a.rb", "F", "F/x", "F/other", "F/sub", "F/sub/y", "F/sub/y/deep",
                                            "F/sub/z", "F-extra", "F-extra/w"};
  const std::vector<Case> cases = {
      {"a folder around another's paths",
       {{"A", {"F", "a.rb"}}, {"B", {"F/x", "F/sub/y"}}},
       "A",
       {"F", "F/x", "F/sub", "F/sub/y", "F/sub/y/deep", "F-extra", "F-extra/w"}},
      {"paths inside another's folder",
       {{"A", {"F", "a.rb"}}, {"B", {"F/x", "F/sub/y"}}},
       "B",
       {"a.rb", "F", "F/other", "F/sub", "F/sub/z", "F-extra", "F-extra/w"}},
      {"the same path listed by both",
       {{"A", {"F", "a.rb"}}, {"B", {"F"}}},
       "A",
       {"F", "F/x", "F/other", "F/sub", "F/sub/y", "F/sub/y/deep", "F/sub/z", "F-extra", "F-extra/w"}},
      {"a name that only begins like the folder",
       {{"A", {"F"}}, {"B", {"F-extra/w"}}},
       "A",
       {"a.rb", "F-extra", "F-extra/w"}},
      {"another's paths written with a trailing separator or a dot",
       {{"A", {"F"}}, {"B", {"F/sub/", "F/./x"}}},
       "A",
       {"a.rb", "F", "F/x", "F/sub", "F/sub/y", "F/sub/y/deep", "F/sub/z", "F-extra", "F-extra/w"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const auto& file : files) write_file(root / file, file);
    ASSERT_EQ(tree(root.path()), everything);
    StateStore store = open_ok(":memory:");
    for (const auto& [id, paths] : c.items) {
      InstalledItem item = sample_item(root.path(), id);
      item.target_path = root.path();
      item.installed_paths.clear();
      for (const auto& path : paths) item.installed_paths.push_back(root.path().native() + "/" + path);
      ASSERT_TRUE(upsert_installed_item(store, item));
    }
    auto removed = remove_installed_item(store, c.uninstall);
    ASSERT_TRUE(removed) << to_string(removed.error());
    EXPECT_EQ(tree(root.path()), c.left);
    EXPECT_FALSE(*get_installed_item(store, c.uninstall));
    EXPECT_EQ(list_installed_items(store)->size(), c.items.size() - 1);
  }
}

// A link on the way to another item's path is kept as it is, and nothing behind it is deleted.
TEST_F(UninstallTest, AFolderReachedThroughALinkOnTheWayToAnotherItemsPathIsKept) {
  write_file(dir / "Plugins/other.rb", "x");
  write_file(dir / "elsewhere/keep.txt", "keep");
  write_file(dir / "elsewhere/theirs.txt", "theirs");
  fs::create_directory_symlink(dir / "elsewhere", dir / "Plugins/linked");
  InstalledItem mine = sample_item(dir.path(), "mine");
  mine.installed_paths = {dir / "Plugins/linked"};
  InstalledItem theirs = sample_item(dir.path(), "theirs");
  theirs.installed_paths = {dir / "Plugins/linked/theirs.txt"};
  ASSERT_TRUE(upsert_installed_item(store, mine));
  ASSERT_TRUE(upsert_installed_item(store, theirs));
  ASSERT_TRUE(remove_installed_item(store, "mine"));
  EXPECT_TRUE(fs::is_symlink(dir / "Plugins/linked"));
  EXPECT_EQ(read_file(dir / "elsewhere/keep.txt"), "keep");
  EXPECT_EQ(read_file(dir / "elsewhere/theirs.txt"), "theirs");
  EXPECT_FALSE(*get_installed_item(store, "mine"));
}

// What an uninstall did, as the file-system seam saw it: the folders it synced, its last removal and its first sync.
struct RemovalsAndSyncs {
  std::set<fs::path> synced;
  std::optional<size_t> last_removal, first_sync;
};
RemovalsAndSyncs removals_and_syncs(const std::vector<os::FsCall>& calls) {
  RemovalsAndSyncs seen;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].op == os::FsOp::RemoveFile || calls[i].op == os::FsOp::RemoveDir) seen.last_removal = i;
    if (calls[i].op != os::FsOp::Sync) continue;
    seen.synced.insert(calls[i].path);
    if (!seen.first_sync) seen.first_sync = i;
  }
  return seen;
}

// The removals are on the storage device before the row's deletion is committed: each folder that held a removed
// path is synced after the last removal, and a folder that cannot be synced fails the uninstall with the row kept,
// so that a second uninstall (here once the fault is gone) finishes the job.
TEST_F(UninstallTest, TheFoldersOfWhatWentAreSyncedBeforeTheRowGoes) {
  InstalledItem item = sample_item(dir.path());
  item.installed_paths = {dir / "Plugins/vorn_tool", dir / "Plugins/vorn_tool.rb", dir / "Shared/kept/own.txt",
                          dir / "Shared/kept"};
  InstalledItem other = sample_item(dir.path(), "vorn-other");
  other.installed_paths = {dir / "Shared/kept/theirs.txt"};
  auto lay_out = [&] {
    write_file(dir / "Plugins/vorn_tool/lib/main.rb", "x");
    write_file(dir / "Plugins/vorn_tool.rb", "x");
    write_file(dir / "Shared/kept/own.txt", "mine");
    write_file(dir / "Shared/kept/theirs.txt", "theirs");
    ASSERT_TRUE(upsert_installed_item(store, item));
    ASSERT_TRUE(upsert_installed_item(store, other));
  };
  lay_out();
  {
    SCOPED_TRACE("a folder that cannot be synced");
    os::ScopedFault refused({.op = os::FsOp::Sync, .path = dir / "Shared/kept", .error = EIO});
    auto removed = remove_installed_item(store, item.item_id);
    ASSERT_FALSE(removed);
    EXPECT_EQ(to_string(removed.error()), "Input/output error (os error 5)");
    EXPECT_EQ(refused.fired(), 1u);
    EXPECT_TRUE(*get_installed_item(store, item.item_id));
    EXPECT_FALSE(fs::exists(dir / "Plugins/vorn_tool.rb"));
  }
  {
    SCOPED_TRACE("the second uninstall");
    os::ScopedFsTrace trace;
    ASSERT_TRUE(remove_installed_item(store, item.item_id));
    const auto [synced, last_removal, first_sync] = removals_and_syncs(trace.calls());
    // The first uninstall had removed all but what another row lists: nothing is left to remove, and what it
    // removed is synced now.
    EXPECT_FALSE(last_removal);
    EXPECT_EQ(synced, (std::set<fs::path>{dir / "Plugins", dir / "Shared", dir / "Shared/kept"}));
    EXPECT_FALSE(*get_installed_item(store, item.item_id));
  }
  lay_out();
  {
    SCOPED_TRACE("an uninstall that removes");
    os::ScopedFsTrace trace;
    ASSERT_TRUE(remove_installed_item(store, item.item_id));
    const auto [synced, last_removal, first_sync] = removals_and_syncs(trace.calls());
    ASSERT_TRUE(last_removal && first_sync);
    EXPECT_GT(*first_sync, *last_removal);
    EXPECT_EQ(synced, (std::set<fs::path>{dir / "Plugins", dir / "Shared", dir / "Shared/kept"}));
    EXPECT_EQ(read_file(dir / "Shared/kept/theirs.txt"), "theirs");
    EXPECT_FALSE(*get_installed_item(store, item.item_id));
  }
}

// With `leftovers`, the uninstall deletes nothing: each path goes with one rename into a set-aside folder in the
// item's install folder (a zip item's own folder is its target: the folder beside it), which is synced with the
// others before the row's deletion is committed; one that cannot be synced keeps the row. The caller deletes it.
TEST_F(UninstallTest, WithLeftoversEachPathIsMovedAsideAndSyncedBeforeTheRowGoes) {
  struct Case {
    const char* what;
    fs::path target;  // the row's target, relative to the folder
  };
  for (const Case& c : {Case{"an .rbz, whose target is the Plugins folder", "Plugins"},
                        Case{"a zip folder, which is its own target", "Plugins/vorn_tool"}}) {
    SCOPED_TRACE(c.what);
    const fs::path plugins = dir / "Plugins";
    fs::remove_all(plugins);
    for (int i = 0; i < 30; ++i) write_file(plugins / "vorn_tool" / "lib" / (std::to_string(i) + ".rb"), "x");
    write_file(plugins / "vorn_tool.rb", "loader");
    write_file(plugins / "other.rb", "another add-on");
    InstalledItem item = sample_item(dir.path());
    item.target_path = dir.path() / c.target;
    ASSERT_TRUE(upsert_installed_item(store, item));
    {
      SCOPED_TRACE("the set-aside folder cannot be synced");
      os::ScopedFault refused({.op = os::FsOp::Sync, .error = EIO, .inside = plugins});
      SetAside leftovers;
      ASSERT_FALSE(remove_installed_item(store, item.item_id, &leftovers));
      EXPECT_EQ(refused.fired(), 1u);
      EXPECT_TRUE(*get_installed_item(store, item.item_id));
      leftovers.delete_now();
    }
    for (int i = 0; i < 30; ++i) write_file(plugins / "vorn_tool" / "lib" / (std::to_string(i) + ".rb"), "x");
    write_file(plugins / "vorn_tool.rb", "loader");
    os::ScopedFsTrace trace;
    SetAside leftovers;
    ASSERT_TRUE(remove_installed_item(store, item.item_id, &leftovers));
    EXPECT_FALSE(*get_installed_item(store, item.item_id));
    const auto [synced, last_removal, first_sync] = removals_and_syncs(trace.calls());
    EXPECT_FALSE(last_removal);  // nothing was deleted
    EXPECT_EQ(synced, (std::set<fs::path>{plugins, leftovers.folder()}));
    EXPECT_EQ(leftovers.folder().parent_path(), plugins);
    EXPECT_FALSE(fs::exists(plugins / "vorn_tool"));
    EXPECT_FALSE(fs::exists(plugins / "vorn_tool.rb"));
    leftovers.delete_now();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(plugins)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"other.rb"});
  }
}

// A database that cannot take the deletion of the row refuses the uninstall before any file is removed: the files
// and the row stay, as a new connection sees them.
TEST(UninstallUnwritable, ADatabaseThatCannotBeChangedKeepsTheFilesAndTheRow) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& db, StateStore& store, sqlite3*& other)> refuse;
    int code;  // the primary SQLite code of the failure
  };
  const std::vector<Case> cases = {
      {"read-only connection",
       [](const fs::path&, StateStore& store, sqlite3*&) {
         ASSERT_EQ(sqlite3_exec(test_support::sqlite_connection(store), "PRAGMA query_only = ON", nullptr, nullptr, nullptr), SQLITE_OK);
       },
       SQLITE_READONLY},
      {"another connection writing",
       [](const fs::path& db, StateStore& store, sqlite3*& other) {
         sqlite3_busy_timeout(test_support::sqlite_connection(store), 0);  // the other connection's lock is never let go in this test
         ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
       },
       SQLITE_BUSY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = dir / "state.sqlite";
    write_file(dir / "Plugins/vorn_tool/main.rb", "x");
    write_file(dir / "Plugins/vorn_tool.rb", "loader");
    InstalledItem item = sample_item(dir.path());
    {
      StateStore store = open_ok(db);
      ASSERT_TRUE(upsert_installed_item(store, item));
      sqlite3* other = nullptr;
      c.refuse(db, store, other);
      auto removed = remove_installed_item(store, item.item_id);
      sqlite3_close(other);
      ASSERT_FALSE(removed);
      ASSERT_EQ(removed.error().kind(), CoreErrorKind::Sqlite);
      EXPECT_EQ(removed.error().sqlite()->code & 0xff, c.code) << to_string(removed.error());
    }
    EXPECT_EQ(read_file(dir / "Plugins/vorn_tool/main.rb"), "x");
    EXPECT_EQ(read_file(dir / "Plugins/vorn_tool.rb"), "loader");
    auto again = get_installed_item(open_ok(db), item.item_id);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
  }
}

}  // namespace
}  // namespace castwell::core
