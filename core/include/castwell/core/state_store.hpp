#pragma once
// The state store: one SQLite database file with the installed items (installed_items) and the install tasks
// (download_tasks). A StateStore is one open connection; every operation prepares its statement, runs it and
// discards it, and every value reaches SQLite through a bound parameter. Several stores may be open on one file;
// SQLite's own locking coordinates them, each statement waiting up to five seconds for a lock. Every statement
// commits on its own, but for those run while the caller holds a StoreWriteTransaction (the uninstall holds one from
// before its first file goes). The connection itself stays inside the store: callers have only these operations.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "castwell/core/clock.hpp"
#include "castwell/core/error.hpp"
#include "castwell/core/state_records.hpp"

struct sqlite3;

namespace castwell::core {

class StateStore {
 public:
  StateStore(StateStore&& other) noexcept;
  StateStore& operator=(StateStore&& other) noexcept;
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;
  ~StateStore();  // closes the connection

  // The database file as SQLite resolved it when opening; empty for an in-memory database.
  std::filesystem::path database_file() const;

 private:
  friend Result<StateStore> open_state_store(const std::filesystem::path& path);
  friend struct StoreConnection;       // the store's own operations
  friend struct StateStoreTestAccess;  // tests that set the connection up in ways the store itself never does
  explicit StateStore(sqlite3* db) noexcept : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A write transaction on a store's connection. It takes the database's write lock when it begins (BEGIN IMMEDIATE),
// so that a database which cannot be changed (read-only, or locked by another connection past the busy timeout)
// refuses at the start (Sqlite), before the caller does anything it could not take back. Every operation on the
// store until it ends is part of it; it is rolled back unless committed. It must end before its store goes away.
class StoreWriteTransaction {
 public:
  StoreWriteTransaction(StoreWriteTransaction&& other) noexcept;
  StoreWriteTransaction& operator=(StoreWriteTransaction&&) = delete;
  StoreWriteTransaction(const StoreWriteTransaction&) = delete;
  StoreWriteTransaction& operator=(const StoreWriteTransaction&) = delete;
  ~StoreWriteTransaction();  // rolls back when not committed

  // A commit that fails (busy past the timeout, say) leaves the transaction open; it is then rolled back.
  Result<void> commit();

 private:
  friend Result<StoreWriteTransaction> begin_write_transaction(const StateStore& store);
  explicit StoreWriteTransaction(sqlite3* db) noexcept : db_(db) {}
  sqlite3* db_;
};

// Begins a write transaction on the store's connection (Sqlite when the write lock cannot be had).
Result<StoreWriteTransaction> begin_write_transaction(const StateStore& store);

// Opens (creating when missing) the database file, creating its folder chain first (Io on failure), and brings the
// tables up to date (Sqlite on failure; the connection is then closed). ":memory:" opens an in-memory database.
Result<StateStore> open_state_store(const std::filesystem::path& path);

// For start-up, before anything else opens the file: reads the database file through (the quick check of every
// page, then every row of both tables). When SQLite finds the file corrupt or not a database at all (SQLITE_CORRUPT,
// SQLITE_NOTADB, and only those), it is renamed beside itself to "{name}.corrupt-{UTC time, 20231114T221320Z}" (with
// "-2", "-3", ... after it when an earlier file of that second has the name; nothing is replaced), its journal side
// files ("-journal", "-wal", "-shm") follow it under that name, so that the fresh database does not take them up,
// and a fresh database is created at `path`; the new name is returned. A missing or readable file gives none. Any
// other failure (busy, locked, cannot open, permission, read-only, I/O, full) leaves the file as it is and is
// returned, as is a rename of the file that fails; a side file that cannot follow fails the call after the file
// itself was moved, and no fresh database is made. A file that another connection holds locked is not waited for.
Result<std::optional<std::filesystem::path>> set_aside_damaged_state_file(const std::filesystem::path& path,
                                                                          uint64_t now_epoch = now_epoch_seconds());

// The item stored under `item_id`, or none.
Result<std::optional<InstalledItem>> get_installed_item(const StateStore& store, std::string_view item_id);
// Every installed item in item_id order (by bytes); the first row that cannot be read fails the whole listing.
Result<std::vector<InstalledItem>> list_installed_items(const StateStore& store);
// Inserts or replaces the item's row whole. An empty installed_paths list is stored as the one target path.
Result<void> upsert_installed_item(const StateStore& store, const InstalledItem& item);

// Every task, newest updated_at_epoch first, then by task_id descending.
Result<std::vector<DownloadTask>> list_download_tasks(const StateStore& store);
// Inserts the task, or updates everything of the row with its task_id but the item_id it was first written with.
Result<void> save_download_task(const StateStore& store, const DownloadTask& task);
// save_download_task of the given fields, the status in its text form, stamped with the current time.
Result<void> upsert_download_task(const StateStore& store, std::string_view task_id, std::string_view item_id,
                                  TaskStatus status, uint64_t downloaded_bytes, uint64_t total_bytes,
                                  std::optional<std::string_view> error);

// An installed item's row as it is stored: the item, and whether its path list is the stand-in made from its target
// path because the row stored none (an older program's row).
struct InstalledRow {
  InstalledItem item;
  bool paths_from_target = false;
};

// The row stored under `item_id`, or none.
Result<std::optional<InstalledRow>> get_installed_row(const StateStore& store, std::string_view item_id);
// Deletes the row stored under `item_id`; an id without a row deletes nothing.
Result<void> delete_installed_row(const StateStore& store, std::string_view item_id);
// The stored paths of every row but the one of `item_id`, as they were written. Only the path lists are read, so
// that a row unreadable in another column does not fail the call; a path list that cannot be read lists nothing.
Result<std::vector<std::filesystem::path>> paths_listed_by_other_items(const StateStore& store,
                                                                       std::string_view item_id);

}  // namespace castwell::core
