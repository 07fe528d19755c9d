#pragma once
// The state store: one SQLite database file with the installed items (installed_items) and the install tasks
// (download_tasks). A StateStore is one open connection; every operation prepares its statement, runs it and
// discards it, and every value reaches SQLite through a bound parameter. Several stores may be open on one file;
// SQLite's own locking coordinates them, each statement waiting up to five seconds for a lock. Every statement
// commits on its own, but for the uninstall, which holds one write transaction from before its first file goes.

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

  sqlite3* handle() const noexcept { return db_; }

 private:
  friend Result<StateStore> open_state_store(const std::filesystem::path& path);
  explicit StateStore(sqlite3* db) noexcept : db_(db) {}
  sqlite3* db_ = nullptr;
};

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

// Deletes the files an installed item placed, and its row (NotFound "installed item: {id}" when there is none).
// The row is deleted inside a write transaction begun before any file is removed and committed after the last:
// a database that cannot be changed (read-only, locked past the busy timeout) fails with Sqlite before a file is
// touched. Paths that no longer exist are skipped; the first removal that fails ends the operation with Io, the
// deletion of the row is rolled back and the paths not yet reached stay. Folders are removed without following
// links inside them, and a link is removed as the link. A row whose stored path list was empty names only its
// target folder, which for some formats is a host's shared add-on folder: for such a row no file is deleted, only
// the row. Every path that another installed item's row lists stays (two packages placed an entry of the same name
// in one folder, or one placed an entry inside another's folder), and so does every folder on the way to one; the
// rest of what such a folder holds goes. Nothing is deleted through a link. Backups are never touched.
Result<void> remove_installed_item(const StateStore& store, std::string_view item_id);

}  // namespace castwell::core
