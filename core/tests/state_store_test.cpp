// The state store on real SQLite files: schema and migration, round trips, ordering, stored rows that cannot be
// read, write transactions and other connections, and damaged files set aside at start-up.
#include "castwell/core/state_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "castwell/core/clock.hpp"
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

// One column of every row of a query, as text.
std::vector<std::string> raw_column(const StateStore& store, const std::string& sql, int column) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(test_support::sqlite_connection(store), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
  std::vector<std::string> out;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, column);
    out.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
  }
  sqlite3_finalize(stmt);
  return out;
}

DownloadTask sample_task(std::string task_id, std::string item_id, uint64_t updated) {
  DownloadTask task;
  task.task_id = std::move(task_id);
  task.item_id = std::move(item_id);
  task.status = "queued";
  task.downloaded_bytes = 10;
  task.total_bytes = 20;
  task.updated_at_epoch = updated;
  return task;
}

TEST(StateStoreOpen, MemoryAndNewFoldersGetBothTables) {
  StateStore memory = open_ok(":memory:");
  EXPECT_FALSE(fs::exists(":memory:"));
  EXPECT_EQ(raw_column(memory, "SELECT name FROM sqlite_master ORDER BY name", 0),
            (std::vector<std::string>{"download_tasks", "installed_items", "sqlite_autoindex_download_tasks_1",
                                      "sqlite_autoindex_installed_items_1"}));
  TempDir dir;
  const fs::path path = dir / "a/b/c/state.sqlite";
  StateStore store = open_ok(path);
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_TRUE(fs::equivalent(store.database_file(), path)) << store.database_file();
  EXPECT_EQ(memory.database_file(), fs::path());
  ASSERT_TRUE(list_installed_items(store));
  EXPECT_TRUE(list_installed_items(store)->empty());
}

// Every commit is durable when it returns, with the rollback journal kept: synchronous EXTRA (the folder is synced
// after the journal's deletion too) and journal mode DELETE, so that nothing stays beside the state file between
// commits. (The power cut itself is tested in the app's PowerCutTest.)
TEST(StateStoreOpen, CommitsAreDurableAndLeaveNothingBesideTheFile) {
  TempDir dir;
  const fs::path path = dir / "state.sqlite";
  StateStore store = open_ok(path);
  ASSERT_TRUE(upsert_download_task(store, "t@1", "t", TaskStatus::Queued, 0, 1, std::nullopt));
  ASSERT_TRUE(upsert_installed_item(store, sample_item(dir.path())));
  auto pragma = [&](const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(test_support::sqlite_connection(store), sql, -1, &stmt, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const std::string value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return value;
  };
  EXPECT_EQ(pragma("PRAGMA synchronous"), "3");  // EXTRA
  EXPECT_EQ(pragma("PRAGMA journal_mode"), "delete");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"state.sqlite"});
}

TEST(StateStoreOpen, FilesThatAreNotDatabasesFailWithoutAStore) {
  TempDir dir;
  write_file(dir / "junk.sqlite", std::string(4096, 'j'));
  auto junk = open_state_store(dir / "junk.sqlite");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().kind(), CoreErrorKind::Sqlite);
  auto bad_name = open_state_store(dir / "bad\xFF.sqlite");
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().kind(), CoreErrorKind::Sqlite);
  write_file(dir / "file", "x");
  auto no_folder = open_state_store(dir / "file/state.sqlite");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind(), CoreErrorKind::Io);
}

TEST(StateStoreOpen, MigratesAnOldTableAndReadsItsRowsWithTheFallbacks) {
  TempDir dir;
  const fs::path path = dir / "state.sqlite";
  raw_exec(path,
           "CREATE TABLE installed_items (item_id TEXT PRIMARY KEY, kind TEXT NOT NULL, version TEXT NOT NULL, "
           "target_path TEXT NOT NULL, backup_path TEXT, installed_at_epoch INTEGER NOT NULL);"
           "INSERT INTO installed_items VALUES ('old', 'asset', '0.9', '/data/assets/old', '/data/assets/.old.bak', 5);"
           "INSERT INTO installed_items VALUES ('plain', 'plugin', '0.1', '/data/plain', NULL, 6);");
  {
    StateStore store = open_ok(path);
    const auto columns = raw_column(store, "PRAGMA table_info(installed_items)", 1);
    EXPECT_EQ(columns, (std::vector<std::string>{"item_id", "kind", "version", "target_path", "backup_path",
                                                 "installed_at_epoch", "installed_paths", "backup_entries"}));
    EXPECT_EQ(raw_column(store, "SELECT installed_paths || backup_entries FROM installed_items", 0),
              (std::vector<std::string>{"[][]", "[][]"}));
    auto items = list_installed_items(store);
    ASSERT_TRUE(items) << to_string(items.error());
    ASSERT_EQ(items->size(), 2u);
    const InstalledItem& old = (*items)[0];
    EXPECT_EQ(old.installed_paths, (std::vector<fs::path>{"/data/assets/old"}));
    EXPECT_EQ(old.backup_entries, (std::vector<BackupEntry>{{"/data/assets/old", "/data/assets/.old.bak"}}));
    EXPECT_EQ(old.kind, PackageKind::Asset);
    EXPECT_TRUE((*items)[1].backup_entries.empty());
  }
  StateStore again = open_ok(path);
  const auto schema = raw_column(again, "SELECT sql FROM sqlite_master WHERE name = 'installed_items'", 0);
  StateStore third = open_ok(path);
  EXPECT_EQ(raw_column(third, "SELECT sql FROM sqlite_master WHERE name = 'installed_items'", 0), schema);
  EXPECT_EQ(raw_column(third, "PRAGMA table_info(installed_items)", 1).size(), 8u);
}

TEST(StateStoreItems, RoundTripsUpsertsAndOrder) {
  TempDir dir;
  StateStore store = open_ok(dir / "state.sqlite");
  InstalledItem item = sample_item(dir.path());
  ASSERT_TRUE(upsert_installed_item(store, item));
  auto read = get_installed_item(store, item.item_id);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, item);
  EXPECT_FALSE(*get_installed_item(store, "missing"));

  item.version = "2.0.0";
  ASSERT_TRUE(upsert_installed_item(store, item));
  EXPECT_EQ(raw_column(store, "SELECT version FROM installed_items", 0), (std::vector<std::string>{"2.0.0"}));

  // An empty path list is stored as the target path; a list of entries is kept whatever backup_path holds.
  InstalledItem bare = sample_item(dir.path(), "Zeta");
  bare.installed_paths.clear();
  bare.backup_path.reset();
  ASSERT_TRUE(upsert_installed_item(store, bare));
  EXPECT_EQ(raw_column(store, "SELECT installed_paths FROM installed_items WHERE item_id = 'Zeta'", 0),
            (std::vector<std::string>{"[\"" + (dir.path() / "Plugins").string() + "\"]"}));
  auto items = list_installed_items(store);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].item_id, "Zeta");  // by bytes: capital letters first
  EXPECT_EQ((*items)[0].installed_paths, (std::vector<fs::path>{dir.path() / "Plugins"}));
  EXPECT_EQ((*items)[0].backup_entries, bare.backup_entries);
  EXPECT_EQ((*items)[1].item_id, "vorn-tool");
}

TEST(StateStoreItems, PathsAreLossyInPlainColumnsAndStrictInListColumns) {
  TempDir dir;
  StateStore store = open_ok(":memory:");
  InstalledItem item = sample_item(dir.path());
  item.target_path = "/data/bad\xFF";
  ASSERT_TRUE(upsert_installed_item(store, item));
  EXPECT_EQ(raw_column(store, "SELECT target_path FROM installed_items", 0),
            (std::vector<std::string>{"/data/bad\xEF\xBF\xBD"}));

  InstalledItem strict = sample_item(dir.path(), "strict");
  strict.installed_paths.push_back("/data/bad\xFF");
  auto refused = upsert_installed_item(store, strict);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreErrorKind::Json);
  EXPECT_FALSE(*get_installed_item(store, "strict"));
}

TEST(StateStoreItems, ValuesBeyondTheSignedRangeAreNotWritten) {
  StateStore store = open_ok(":memory:");
  InstalledItem item = sample_item("/data");
  item.installed_at_epoch = uint64_t{1} << 63;
  auto refused = upsert_installed_item(store, item);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreErrorKind::Sqlite);
  EXPECT_TRUE(list_installed_items(store)->empty());

  DownloadTask task = sample_task("t@1", "t", 1);
  task.total_bytes = UINT64_MAX;
  EXPECT_FALSE(save_download_task(store, task));
  EXPECT_TRUE(list_download_tasks(store)->empty());
  task.total_bytes = (uint64_t{1} << 63) - 1;
  ASSERT_TRUE(save_download_task(store, task));
  EXPECT_EQ(list_download_tasks(store)->at(0).total_bytes, (uint64_t{1} << 63) - 1);
}

TEST(StateStoreItems, ABadStoredRowFailsTheListingNamingItsColumn) {
  struct Case {
    std::string column_values;  // kind, installed_paths, backup_entries, installed_at_epoch
    std::string expected;       // a part of the display text
  };
  const std::vector<Case> cases = {
      {"'Plugin', '[]', '[]', 1", "index 1 (kind): unknown package kind: Plugin"},
      {"'plugin', 'null', '[]', 1", "index 5 (installed_paths)"},
      {"'plugin', '[\"a\"] x', '[]', 1", "index 5 (installed_paths)"},
      {"'plugin', '[]', '[{\"original_path\":\"a\"}]', 1", "index 6 (backup_entries)"},
      {"'plugin', '[]', '[]', -1", "index 7 (installed_at_epoch)"},
      {"'plugin', '[]', '[]', 1.5", "index 7 (installed_at_epoch)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path path = dir / "state.sqlite";
    { StateStore store = open_ok(path); }
    raw_exec(path, "INSERT INTO installed_items (item_id, version, target_path, kind, installed_paths, "
                   "backup_entries, installed_at_epoch) VALUES ('good', '1', '/t', 'asset', '[]', '[]', 1), "
                   "('x', '1', '/t', " + c.column_values + ")");
    StateStore store = open_ok(path);
    auto items = list_installed_items(store);
    ASSERT_FALSE(items) << c.column_values;
    EXPECT_EQ(items.error().kind(), CoreErrorKind::Sqlite);
    EXPECT_NE(to_string(items.error()).find(c.expected), std::string::npos) << to_string(items.error());
    EXPECT_TRUE(get_installed_item(store, "good"));
  }
}

TEST(StateStoreItems, StoredEntryFormsReadBack) {
  TempDir dir;
  const fs::path path = dir / "state.sqlite";
  { StateStore store = open_ok(path); }
  raw_exec(path, "INSERT INTO installed_items VALUES ('a', 'plugin', '1', '/t', NULL, ' [ \"/t/x\" ] ', "
                 "'[{\"backup_path\":\"/b\",\"extra\":[1],\"original_path\":\"/o\"},[\"/o2\",\"/b2\"]]', 3)");
  StateStore store = open_ok(path);
  auto item = get_installed_item(store, "a");
  ASSERT_TRUE(item && *item) << (item ? "" : to_string(item.error()));
  EXPECT_EQ((*item)->installed_paths, (std::vector<fs::path>{"/t/x"}));
  EXPECT_EQ((*item)->backup_entries, (std::vector<BackupEntry>{{"/o", "/b"}, {"/o2", "/b2"}}));
  EXPECT_FALSE((*item)->backup_path);
}

TEST(StateStoreTasks, UpsertsKeepTheFirstItemIdAndListNewestFirst) {
  StateStore store = open_ok(":memory:");
  ASSERT_TRUE(save_download_task(store, sample_task("t@1", "A", 100)));
  DownloadTask second = sample_task("t@1", "B", 200);
  second.status = "failed";
  second.error = "verification failed: size mismatch: expected 2, got 1";
  ASSERT_TRUE(save_download_task(store, second));
  auto tasks = list_download_tasks(store);
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  DownloadTask expected = second;
  expected.item_id = "A";
  EXPECT_EQ(tasks->at(0), expected);

  ASSERT_TRUE(save_download_task(store, sample_task("a@1", "a", 300)));
  ASSERT_TRUE(save_download_task(store, sample_task("b@1", "b", 300)));
  const uint64_t before = now_epoch_seconds();
  ASSERT_TRUE(upsert_download_task(store, "now@1", "now", TaskStatus::Queued, 0, 5, std::nullopt));
  const uint64_t after = now_epoch_seconds();
  tasks = list_download_tasks(store);
  ASSERT_TRUE(tasks);
  std::vector<std::string> order;
  for (const auto& t : *tasks) order.push_back(t.task_id);
  EXPECT_EQ(order, (std::vector<std::string>{"now@1", "b@1", "a@1", "t@1"}));
  EXPECT_GE(tasks->at(0).updated_at_epoch, before);
  EXPECT_LE(tasks->at(0).updated_at_epoch, after);
  EXPECT_FALSE(tasks->at(0).error);
}

// An error text may hold the bytes of a path that is not UTF-8. Stored as they are, the row could never be read back
// and every later listing (the page's workspace) would fail; the text is stored with U+FFFD in their place.
TEST(StateStoreTasks, AnErrorTextThatIsNotUtf8IsStoredReadably) {
  TempDir dir;
  StateStore store = open_ok(dir / "state.sqlite");
  DownloadTask task = sample_task("t@1", "t", 100);
  task.status = "failed";
  task.error = "download failed: destination is a directory: /data/\xff\xfe/t-1.zip";
  ASSERT_TRUE(save_download_task(store, task));
  ASSERT_TRUE(upsert_download_task(store, "u@1", "u", TaskStatus::Failed, 0, 5, std::string_view("bad \xc3")));
  auto tasks = list_download_tasks(open_ok(dir / "state.sqlite"));
  ASSERT_TRUE(tasks) << to_string(tasks.error());
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ(tasks->at(0).error, "bad \uFFFD");
  EXPECT_EQ(tasks->at(1).error, "download failed: destination is a directory: /data/\uFFFD\uFFFD/t-1.zip");
}

// Each status is stored as its text. A row that another version of the program wrote may hold a status that this
// one does not know: the listing shows it as it stands rather than failing.
TEST(StateStoreTasks, StatusesAreStoredAsTheirTextsAndUnknownOnesListAsTheyStand) {
  TempDir dir;
  const fs::path path = dir / "state.sqlite";
  StateStore store = open_ok(path);
  const std::pair<TaskStatus, std::string_view> statuses[] = {{TaskStatus::Queued, "queued"},
                                                              {TaskStatus::Installing, "installing"},
                                                              {TaskStatus::Completed, "completed"},
                                                              {TaskStatus::Failed, "failed"}};
  for (const auto& [status, text] : statuses) {
    ASSERT_TRUE(upsert_download_task(store, "t@1", "t", status, 0, 1, std::nullopt));
    auto tasks = list_download_tasks(store);
    ASSERT_TRUE(tasks);
    EXPECT_EQ(tasks->at(0).status, text);
    EXPECT_EQ(enum_from_text<TaskStatus>(text), status);
  }
  raw_exec(path, "INSERT INTO download_tasks VALUES ('p@1', 'p', 'paused', 3, 9, NULL, 1)");
  auto tasks = list_download_tasks(store);
  ASSERT_TRUE(tasks) << to_string(tasks.error());
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ(tasks->at(1), (DownloadTask{"p@1", "p", "paused", 3, 9, std::nullopt, 1}));
  EXPECT_EQ(enum_from_text<TaskStatus>("paused"), std::nullopt);
  EXPECT_EQ(enum_from_text<TaskStatus>("Queued"), std::nullopt);
}

TEST(StateStoreTasks, BadStoredCountsFailTheListing) {
  for (const char* value : {"-1", "'ten'", "2.5"}) {
    TempDir dir;
    const fs::path path = dir / "state.sqlite";
    { StateStore store = open_ok(path); }
    raw_exec(path, std::string("INSERT INTO download_tasks VALUES ('t', 'i', 'queued', ") + value + ", 1, NULL, 1)");
    StateStore store = open_ok(path);
    auto tasks = list_download_tasks(store);
    ASSERT_FALSE(tasks) << value;
    EXPECT_NE(to_string(tasks.error()).find("index 3 (downloaded_bytes)"), std::string::npos)
        << to_string(tasks.error());
  }
}

// An install worker writes its task rows on a store of its own while the page's commands read the same file
// through others. The worker holds its write open until the reader has read: the read completes meanwhile with what
// was committed before, and the write completes after it. Each side waits for the other's step, never for a clock.
TEST(StateStoreConcurrency, AWorkerWritesWhileAnotherStoreReads) {
  TempDir dir;
  const fs::path path = dir / "state.sqlite";
  StateStore reader = open_ok(path);
  StateStore writer = open_ok(path);
  ASSERT_TRUE(upsert_download_task(writer, "before@1", "before", TaskStatus::Completed, 1, 1, std::nullopt));

  std::mutex mutex;
  std::condition_variable changed;
  bool written = false;  // the worker's rows are written, not yet committed
  bool read = false;     // the reader has listed the tasks
  std::string writer_failure;
  std::thread worker([&] {
    auto note = [&](const std::string& failure) {
      std::lock_guard lock(mutex);
      if (writer_failure.empty()) writer_failure = failure;
    };
    auto transaction = begin_write_transaction(writer);
    if (!transaction) note(to_string(transaction.error()));
    for (int i = 0; i < 10; ++i) {
      const std::string id = "item-" + std::to_string(i);
      auto saved = upsert_download_task(writer, id + "@1", id, i % 2 ? TaskStatus::Installing : TaskStatus::Queued,
                                        uint64_t(i), 10, std::nullopt);
      if (!saved) note(to_string(saved.error()));
    }
    std::unique_lock lock(mutex);
    written = true;
    changed.notify_all();
    changed.wait(lock, [&] { return read; });
    lock.unlock();
    if (transaction) {
      if (auto committed = transaction->commit(); !committed) note(to_string(committed.error()));
    }
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return written; });
  }
  auto during = list_download_tasks(reader);
  {
    std::lock_guard lock(mutex);
    read = true;
    changed.notify_all();
  }
  worker.join();
  EXPECT_EQ(writer_failure, "");
  ASSERT_TRUE(during) << to_string(during.error());
  ASSERT_EQ(during->size(), 1u);
  EXPECT_EQ(during->at(0).task_id, "before@1");
  auto after = list_download_tasks(reader);
  ASSERT_TRUE(after) << to_string(after.error());
  EXPECT_EQ(after->size(), 11u);
}

// A write transaction keeps what was written inside it only when committed: another connection sees nothing of it
// before, a transaction that goes away uncommitted leaves nothing, and while one is open no other store can begin one.
TEST(StateStoreConcurrency, AWriteTransactionKeepsItsRowsOnlyWhenCommitted) {
  TempDir dir;
  const fs::path path = dir / "state.sqlite";
  StateStore store = open_ok(path);
  StateStore other = open_ok(path);
  sqlite3_busy_timeout(test_support::sqlite_connection(other), 0);  // the open transaction is not let go meanwhile
  auto ids = [](const StateStore& s) {
    std::vector<std::string> out;
    auto items = list_installed_items(s);
    EXPECT_TRUE(items) << to_string(items.error());
    if (items)
      for (const auto& item : *items) out.push_back(item.item_id);
    return out;
  };
  {
    auto transaction = begin_write_transaction(store);
    ASSERT_TRUE(transaction) << to_string(transaction.error());
    ASSERT_TRUE(upsert_installed_item(store, sample_item(dir.path(), "kept")));
    EXPECT_EQ(ids(store), std::vector<std::string>{"kept"});
    EXPECT_TRUE(ids(other).empty());
    auto refused = begin_write_transaction(other);
    ASSERT_FALSE(refused);
    ASSERT_EQ(refused.error().kind(), CoreErrorKind::Sqlite);
    EXPECT_EQ(refused.error().sqlite()->code & 0xff, SQLITE_BUSY) << to_string(refused.error());
    auto committed = transaction->commit();
    ASSERT_TRUE(committed) << to_string(committed.error());
  }
  EXPECT_EQ(ids(other), std::vector<std::string>{"kept"});
  {
    auto transaction = begin_write_transaction(store);
    ASSERT_TRUE(transaction) << to_string(transaction.error());
    ASSERT_TRUE(upsert_installed_item(store, sample_item(dir.path(), "dropped")));
    ASSERT_TRUE(delete_installed_row(store, "kept"));
    EXPECT_EQ(ids(store), std::vector<std::string>{"dropped"});
  }
  EXPECT_EQ(ids(store), std::vector<std::string>{"kept"});
  EXPECT_EQ(ids(other), std::vector<std::string>{"kept"});
  // Every statement commits on its own again: the other store sees the next write at once.
  ASSERT_TRUE(upsert_installed_item(store, sample_item(dir.path(), "later")));
  EXPECT_EQ(ids(other), (std::vector<std::string>{"kept", "later"}));
}

TEST(StateStoreConcurrency, AWriteWaitsForALockThatAnotherConnectionReleases) {
  TempDir dir;
  const fs::path path = dir / "state.sqlite";
  StateStore store = open_ok(path);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  auto saved = upsert_download_task(store, "t@1", "t", TaskStatus::Queued, 0, 1, std::nullopt);
  release.join();
  sqlite3_close(other);
  ASSERT_TRUE(saved) << to_string(saved.error());
  auto tasks = list_download_tasks(store);
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->size(), 1u);
}

// ---- a state file that SQLite cannot use

constexpr uint64_t kAt = 1700000000;  // 2023-11-14 22:13:20 UTC
constexpr const char* kMovedName = "state.sqlite.corrupt-20231114T221320Z";
constexpr size_t kPage = 4096;

// A state file of several pages: enough items that each table and index spans more than its root page.
std::string state_file_bytes(const fs::path& path) {
  {
    StateStore store = open_ok(path);
    auto transaction = begin_write_transaction(store);
    EXPECT_TRUE(transaction) << to_string(transaction.error());
    for (int i = 0; i < 300; ++i) {
      InstalledItem item = sample_item("/data/" + std::string(80, 'p'), "item-" + std::to_string(i));
      EXPECT_TRUE(upsert_installed_item(store, item));
    }
    EXPECT_TRUE(upsert_download_task(store, "t@1", "t", TaskStatus::Completed, 1, 1, std::nullopt));
    EXPECT_TRUE(transaction && transaction->commit());
  }
  return read_file(path);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A file that is cut short, is not a database at all, or has damaged pages behind a valid header is moved aside
// whole under its name and the UTC time; a fresh, empty database takes its place.
TEST(StateStoreDamage, ACorruptFileIsMovedAsideAndAFreshOneBegun) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& good)> damage;
  };
  auto overwrite_page = [](int page, char byte) {
    return [page, byte](const std::string& good) {
      std::string bad = good;
      bad.replace((page - 1) * kPage, kPage, std::string(kPage, byte));
      return bad;
    };
  };
  const std::vector<Case> cases = {
      {"cut within the header", [](const std::string& good) { return good.substr(0, 50); }},
      {"cut within the first page", [](const std::string& good) { return good.substr(0, 2048); }},
      {"cut after two pages", [](const std::string& good) { return good.substr(0, 2 * kPage); }},
      {"cut in half", [](const std::string& good) { return good.substr(0, good.size() / 2); }},
      {"not a database", [](const std::string&) { return std::string(4096, 'j'); }},
      {"a few bytes of text", [](const std::string&) { return std::string("hello"); }},
      {"a header damaged after its first line",
       [](const std::string& good) { return good.substr(0, 16) + std::string(84, '\xff') + good.substr(100); }},
      {"a table's root page damaged", overwrite_page(2, '\xab')},
      {"an index page damaged", overwrite_page(3, '\xff')},
      {"every page after the first zeroed",
       [](const std::string& good) { return good.substr(0, kPage) + std::string(good.size() - kPage, '\0'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "state.sqlite";
    const std::string bad = c.damage(state_file_bytes(path));
    write_file(path, bad);
    {
      // What every command met before: the file is refused as SQLite's own damage.
      auto store = open_state_store(path);
      auto items = store ? list_installed_items(*store) : Result<std::vector<InstalledItem>>(fail(store.error()));
      ASSERT_FALSE(items);
      ASSERT_NE(items.error().sqlite(), nullptr);
      const int primary = items.error().sqlite()->code & 0xff;
      EXPECT_TRUE(primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) << to_string(items.error());
    }
    write_file(path, bad);  // as it was before that open

    auto moved = set_aside_damaged_state_file(path, kAt);
    ASSERT_TRUE(moved) << to_string(moved.error());
    ASSERT_TRUE(*moved);
    EXPECT_EQ(**moved, dir / kMovedName);
    EXPECT_EQ(read_file(dir / kMovedName), bad);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"state.sqlite", kMovedName}));
    StateStore fresh = open_ok(path);
    auto items = list_installed_items(fresh);
    ASSERT_TRUE(items) << to_string(items.error());
    EXPECT_TRUE(items->empty());
    EXPECT_TRUE(upsert_installed_item(fresh, sample_item(dir.path())));
  }
}

// The side files of a damaged file that SQLite leaves behind go with it, so the fresh database takes up no stale
// journal; an earlier damaged file of the same second keeps its name and contents.
TEST(StateStoreDamage, SideFilesFollowAndAnEarlierMovedFileIsKept) {
  TempDir dir;
  const fs::path path = dir / "state.sqlite";
  write_file(dir / kMovedName, "an earlier damaged file");
  write_file(path, std::string(4096, 'j'));
  write_file(dir / "state.sqlite-journal", "");  // a journal SQLite leaves where it is

  auto moved = set_aside_damaged_state_file(path, kAt);
  ASSERT_TRUE(moved) << to_string(moved.error());
  ASSERT_TRUE(*moved);
  const std::string second = std::string(kMovedName) + "-2";
  EXPECT_EQ(**moved, dir / second);
  EXPECT_EQ(read_file(dir / kMovedName), "an earlier damaged file");
  EXPECT_EQ(read_file(dir / second), std::string(4096, 'j'));
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"state.sqlite", kMovedName, second, second + "-journal"}));
  StateStore fresh = open_ok(path);
  EXPECT_TRUE(list_installed_items(fresh)->empty());

  write_file(path, "damaged once more");
  moved = set_aside_damaged_state_file(path, kAt);
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ(**moved, dir / (std::string(kMovedName) + "-3"));
}

// A missing file and every file SQLite can read are left as they are, and nothing is created.
TEST(StateStoreDamage, MissingAndReadableFilesAreLeftAlone) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"no file", [](const fs::path&) {}},
      {"a healthy state file", [](const fs::path& path) { state_file_bytes(path); }},
      {"an empty file", [](const fs::path& path) { write_file(path, ""); }},
      {"an older program's table without the list columns",
       [](const fs::path& path) {
         raw_exec(path, "CREATE TABLE installed_items (item_id TEXT PRIMARY KEY, kind TEXT NOT NULL, version TEXT "
                        "NOT NULL, target_path TEXT NOT NULL, backup_path TEXT, installed_at_epoch INTEGER NOT NULL);"
                        "INSERT INTO installed_items VALUES ('old', 'asset', '0.9', '/a', NULL, 5);");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "state.sqlite";
    c.make(path);
    const auto before = names_in(dir.path());
    const std::string bytes = read_file(path);
    auto moved = set_aside_damaged_state_file(path, kAt);
    ASSERT_TRUE(moved) << to_string(moved.error());
    EXPECT_FALSE(*moved);
    EXPECT_EQ(names_in(dir.path()), before);
    EXPECT_EQ(read_file(path), bytes);
  }
}

// A damaged file that cannot be looked at or moved just now (locked by another connection, a folder in its place,
// a file-system failure) is left as it is, with the failure returned and no fresh file made.
TEST(StateStoreDamage, AFileThatCannotBeReadOrMovedIsLeftAlone) {
  struct Case {
    std::string name;
    std::optional<os::FaultRule> fault;
    bool lock = false;  // another connection holds the file in an exclusive transaction
    bool folder = false;
  };
  const std::vector<Case> cases = {
      {"locked by another connection", std::nullopt, true},
      {"a folder at the path", std::nullopt, false, true},
      {"its metadata cannot be read", os::FaultRule{.op = os::FsOp::Metadata, .error = EIO}},
      {"the rename is refused", os::FaultRule{.op = os::FsOp::Rename, .error = EACCES}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "state.sqlite";
    std::string bytes;
    if (c.folder) {
      write_file(path / "inside", "x");
    } else {
      bytes = state_file_bytes(path);
      bytes.replace(2 * kPage, kPage, std::string(kPage, '\xff'));  // an index page: the header still reads
      write_file(path, bytes);
    }
    sqlite3* other = nullptr;
    if (c.lock) {
      ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    const auto before = names_in(dir.path());
    Result<std::optional<fs::path>> moved = std::optional<fs::path>();
    {
      std::optional<os::ScopedFault> fault;
      if (c.fault) {
        os::FaultRule rule = *c.fault;
        rule.path = path;
        fault.emplace(rule);
      }
      moved = set_aside_damaged_state_file(path, kAt);
    }
    if (other != nullptr) {
      sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(other);
    }
    EXPECT_FALSE(moved);
    EXPECT_EQ(names_in(dir.path()), before);
    if (!c.folder) {
      EXPECT_EQ(read_file(path), bytes);
    }
  }
  // Once nothing stands in the way, the same damaged file is moved aside.
  TempDir dir;
  const fs::path path = dir / "state.sqlite";
  std::string bytes = state_file_bytes(path);
  bytes.replace(2 * kPage, kPage, std::string(kPage, '\xff'));
  write_file(path, bytes);
  auto moved = set_aside_damaged_state_file(path, kAt);
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ(read_file(dir / kMovedName), bytes);
}

}  // namespace
}  // namespace castwell::core
