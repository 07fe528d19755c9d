#include "castwell/core/state_store.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <memory>
#include <utility>

#include "castwell/core/clock.hpp"
#include "castwell/core/path_text.hpp"
#include "castwell/core/state_json.hpp"
#include "castwell/os/fs.hpp"

namespace castwell::core {

// The store's own operations reach its connection through this; nothing outside this file does.
struct StoreConnection {
  static sqlite3* of(const StateStore& store) noexcept { return store.db_; }
};

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kCreateTables =
    "CREATE TABLE IF NOT EXISTS installed_items ("
    " item_id TEXT PRIMARY KEY,"
    " kind TEXT NOT NULL,"
    " version TEXT NOT NULL,"
    " target_path TEXT NOT NULL,"
    " backup_path TEXT,"
    " installed_paths TEXT NOT NULL DEFAULT '[]',"
    " backup_entries TEXT NOT NULL DEFAULT '[]',"
    " installed_at_epoch INTEGER NOT NULL"
    ");"
    "CREATE TABLE IF NOT EXISTS download_tasks ("
    " task_id TEXT PRIMARY KEY,"
    " item_id TEXT NOT NULL,"
    " status TEXT NOT NULL,"
    " downloaded_bytes INTEGER NOT NULL,"
    " total_bytes INTEGER NOT NULL,"
    " error TEXT,"
    " updated_at_epoch INTEGER NOT NULL"
    ");";

// The store keeps SQLite's rollback journal (journal_mode DELETE, the default): a database beside which no other
// file stays, that a read-only folder can still be read from, and whose locks keep readers from a file that a
// writer holds exclusively (which the damaged-state check relies on).
constexpr const char* kDurableCommits = "PRAGMA synchronous = EXTRA";

constexpr const char* kSelectItems =
    "SELECT item_id, kind, version, target_path, backup_path, installed_paths, backup_entries, installed_at_epoch "
    "FROM installed_items";

constexpr const char* kUpsertItem =
    "INSERT INTO installed_items "
    "(item_id, kind, version, target_path, backup_path, installed_paths, backup_entries, installed_at_epoch) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
    "ON CONFLICT(item_id) DO UPDATE SET "
    "kind = excluded.kind, version = excluded.version, target_path = excluded.target_path, "
    "backup_path = excluded.backup_path, installed_paths = excluded.installed_paths, "
    "backup_entries = excluded.backup_entries, installed_at_epoch = excluded.installed_at_epoch";

constexpr const char* kDeleteItem = "DELETE FROM installed_items WHERE item_id = ?1";

constexpr const char* kSelectTasks =
    "SELECT task_id, item_id, status, downloaded_bytes, total_bytes, error, updated_at_epoch "
    "FROM download_tasks ORDER BY updated_at_epoch DESC, task_id DESC";

constexpr const char* kUpsertTask =
    "INSERT INTO download_tasks "
    "(task_id, item_id, status, downloaded_bytes, total_bytes, error, updated_at_epoch) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(task_id) DO UPDATE SET "
    "status = excluded.status, downloaded_bytes = excluded.downloaded_bytes, total_bytes = excluded.total_bytes, "
    "error = excluded.error, updated_at_epoch = excluded.updated_at_epoch";

SqliteError db_error(sqlite3* db) {
  return SqliteError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

// A failure of our own reading or binding of a value; SQLite has no code for it.
SqliteError conversion_error(std::string text) { return SqliteError{0, std::move(text)}; }

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// One prepared statement, finalised when it goes away.
class Statement {
 public:
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  static Result<Statement> prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return fail(db_error(db));
    }
    return Statement(db, stmt);
  }
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

  Result<void> bind_text(int index, std::string_view text) {
    return check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  }
  Result<void> bind_opt_text(int index, const std::optional<std::string>& text) {
    if (!text) return check(sqlite3_bind_null(stmt_, index));
    return bind_text(index, *text);
  }
  // SQLite integers are signed: a value of 2^63 or more cannot be stored as it is.
  Result<void> bind_u64(int index, uint64_t value) {
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fail(conversion_error("integer " + std::to_string(value) + " of parameter " + std::to_string(index) +
                                   " is out of range for a database integer"));
    return check(sqlite3_bind_int64(stmt_, index, static_cast<int64_t>(value)));
  }

  // True while a row is ready, false when done.
  Result<bool> step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(db_error(db_));
  }

  Result<std::string> text(int column) const {
    const int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_TEXT) return fail(column_type_error(column, type));
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    std::string value(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
    if (!is_valid_utf8(value)) return fail(conversion(column, type, "invalid UTF-8 in the stored text"));
    return value;
  }
  Result<std::optional<std::string>> opt_text(int column) const {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>();
    return std::optional<std::string>(TRY(text(column)));
  }
  Result<uint64_t> u64(int column) const {
    const int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_INTEGER) return fail(column_type_error(column, type));
    const int64_t value = sqlite3_column_int64(stmt_, column);
    if (value < 0)
      return fail(conversion(column, type, "negative value " + std::to_string(value) + " for an unsigned field"));
    return static_cast<uint64_t>(value);
  }

  // A conversion failure of a column: its index and name, the stored type and why.
  CoreError conversion(int column, int type, const std::string& why) const {
    return conversion_error("conversion error from type " + std::string(type_name(type)) + " at index " +
                            std::to_string(column) + " (" + column_name(column) + "): " + why);
  }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<void> check(int rc) {
    if (rc != SQLITE_OK) return fail(db_error(db_));
    return {};
  }
  std::string column_name(int column) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return name ? name : "?";
  }
  CoreError column_type_error(int column, int type) const {
    return conversion_error("invalid column type " + std::string(type_name(type)) + " at index " +
                            std::to_string(column) + " (" + column_name(column) + ")");
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

Result<void> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db_error(db));
  return {};
}

// Adds a list column that older databases lack. Only `column` varies, and it is one of two fixed names.
Result<void> ensure_column(sqlite3* db, const char* column) {
  auto query = TRY(Statement::prepare(db, "PRAGMA table_info(installed_items)"));
  while (TRY(query.step())) {
    if (TRY(query.text(1)) == column) return {};
  }
  const std::string alter = std::string("ALTER TABLE installed_items ADD COLUMN ") + column + " TEXT NOT NULL DEFAULT '[]'";
  return exec(db, alter.c_str());
}

Result<void> ensure_schema(sqlite3* db) {
  TRY(exec(db, kCreateTables));
  TRY(ensure_column(db, "installed_paths"));
  TRY(ensure_column(db, "backup_entries"));
  return {};
}

Result<InstalledRow> map_installed_item_row(const Statement& row) {
  InstalledRow out;
  InstalledItem& item = out.item;
  const std::string kind = TRY(row.text(1));
  const auto known_kind = enum_from_text<PackageKind>(kind);
  if (!known_kind) return fail(row.conversion(1, SQLITE_TEXT, "unknown package kind: " + kind));
  item.kind = *known_kind;
  item.target_path = TRY(row.text(3));
  const auto backup_path = TRY(row.opt_text(4));
  if (backup_path) item.backup_path = *backup_path;
  const std::string paths_text = TRY(row.text(5));
  const std::string entries_text = TRY(row.text(6));

  auto paths = read_installed_paths_json(paths_text);
  if (!paths) return fail(row.conversion(5, SQLITE_TEXT, paths.error().text()));
  item.installed_paths = std::move(*paths);
  if (item.installed_paths.empty()) {
    item.installed_paths.push_back(item.target_path);
    out.paths_from_target = true;
  }
  auto entries = read_backup_entries_json(entries_text);
  if (!entries) return fail(row.conversion(6, SQLITE_TEXT, entries.error().text()));
  item.backup_entries = std::move(*entries);
  if (item.backup_entries.empty() && item.backup_path)
    item.backup_entries.push_back(BackupEntry{item.target_path, *item.backup_path});

  item.item_id = TRY(row.text(0));
  item.version = TRY(row.text(2));
  item.installed_at_epoch = TRY(row.u64(7));
  return out;
}

Result<DownloadTask> map_download_task_row(const Statement& row) {
  DownloadTask task;
  task.task_id = TRY(row.text(0));
  task.item_id = TRY(row.text(1));
  task.status = TRY(row.text(2));
  task.downloaded_bytes = TRY(row.u64(3));
  task.total_bytes = TRY(row.u64(4));
  task.error = TRY(row.opt_text(5));
  task.updated_at_epoch = TRY(row.u64(6));
  return task;
}

}  // namespace

StateStore::StateStore(StateStore&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
StateStore& StateStore::operator=(StateStore&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}
StateStore::~StateStore() { sqlite3_close_v2(db_); }

std::filesystem::path StateStore::database_file() const {
  const char* name = sqlite3_db_filename(db_, "main");
  return name != nullptr ? name : "";
}

StoreWriteTransaction::StoreWriteTransaction(StoreWriteTransaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}
StoreWriteTransaction::~StoreWriteTransaction() {
  if (db_ != nullptr) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<StoreWriteTransaction> begin_write_transaction(const StateStore& store) {
  sqlite3* db = StoreConnection::of(store);
  TRY(exec(db, "BEGIN IMMEDIATE"));
  return StoreWriteTransaction(db);
}

Result<void> StoreWriteTransaction::commit() {
  TRY(exec(db_, "COMMIT"));
  db_ = nullptr;
  return {};
}

Result<StateStore> open_state_store(const std::filesystem::path& path) {
  if (path != std::filesystem::path(":memory:") && path.has_parent_path() && !path.parent_path().empty())
    TRY(os::create_dir_all(path.parent_path()));
  const std::string& text = path.native();
  if (!is_valid_utf8(text) || text.find('\0') != std::string::npos)
    return fail(SqliteError{SQLITE_CANTOPEN, "the database path is not valid UTF-8 or holds a NUL character"});
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(text.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError error = db ? db_error(db) : SqliteError{rc, sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return fail(std::move(error));
  }
  StateStore store(db);  // closes the connection on every failure below
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // A commit is on the storage device when it returns: the rollback journal is synced before the database is
  // changed and the database before the journal goes (FULL), and the folder after the journal's deletion (EXTRA),
  // without which a power cut could bring the journal back and undo the commit that the page was told of.
  TRY(exec(db, kDurableCommits));
  TRY(ensure_schema(db));
  return store;
}

namespace {

// SQLite's own verdicts on a file it cannot use as a database; every other failure is about reaching the file.
bool is_damage(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// What a look at the database file found: true when damaged, false when it reads.
Result<bool> read_through(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> connection(db, sqlite3_close_v2);  // closed on every return
  if (rc != SQLITE_OK) {
    if (is_damage(rc)) return true;
    return fail(db ? db_error(db) : SqliteError{rc, sqlite3_errstr(rc)});
  }
  sqlite3_extended_result_codes(db, 1);
  // No busy wait: a file that another connection holds locked is in use, and is left alone.
  sqlite3_busy_timeout(db, 0);
  // The quick check walks every page of every table and index; the two reads then decode every row the commands
  // list. A table that is not there yet reads as nothing: opening the store creates it.
  for (const char* sql : {"PRAGMA quick_check", "SELECT * FROM installed_items ORDER BY item_id",
                          "SELECT * FROM download_tasks ORDER BY task_id"}) {
    sqlite3_stmt* stmt = nullptr;
    int step = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (step == SQLITE_OK) {
      while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
      }
      if (step == SQLITE_DONE) step = SQLITE_OK;
    }
    const SqliteError error = step == SQLITE_OK ? SqliteError{} : db_error(db);
    sqlite3_finalize(stmt);
    if (step == SQLITE_OK || (error.code & 0xff) == SQLITE_ERROR) continue;
    if (is_damage(error.code)) return true;
    return fail(error);
  }
  return false;
}

// "20231114T221320Z": the UTC time of `epoch`, as a file name may hold it.
std::string utc_stamp(uint64_t epoch) {
  const auto seconds = static_cast<std::time_t>(epoch);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

constexpr const char* kSideFileSuffixes[] = {"-journal", "-wal", "-shm"};

}  // namespace

Result<std::optional<std::filesystem::path>> set_aside_damaged_state_file(const std::filesystem::path& path,
                                                                          uint64_t now_epoch) {
  if (auto meta = os::metadata(path); !meta) {
    if (meta.error().is_not_found()) return std::optional<std::filesystem::path>();
    return fail(std::move(meta.error()));
  }
  if (!TRY(read_through(path))) return std::optional<std::filesystem::path>();

  const std::string base = path.native() + ".corrupt-" + utc_stamp(now_epoch);
  std::filesystem::path moved = base;
  for (int n = 2;; ++n) {
    auto renamed = os::rename_noreplace(path, moved);
    if (renamed) break;
    if (renamed.error().code != EEXIST || n > 1000) return fail(std::move(renamed.error()));
    moved = base + "-" + std::to_string(n);  // an earlier damaged file of the same second is kept
  }
  // A journal left beside a fresh database would be played into it; each goes under the moved file's name.
  for (const char* suffix : kSideFileSuffixes) {
    const std::filesystem::path side = path.native() + suffix;
    if (!os::symlink_metadata(side)) continue;
    TRY(os::rename_noreplace(side, moved.native() + suffix));
  }
  // The fresh database; should it fail, the next command that opens the store reports why.
  (void)open_state_store(path);
  return std::optional<std::filesystem::path>(std::move(moved));
}

Result<std::optional<InstalledRow>> get_installed_row(const StateStore& store, std::string_view item_id) {
  const std::string sql = std::string(kSelectItems) + " WHERE item_id = ?1";
  auto query = TRY(Statement::prepare(StoreConnection::of(store), sql.c_str()));
  TRY(query.bind_text(1, item_id));
  if (!TRY(query.step())) return std::optional<InstalledRow>();
  return std::optional<InstalledRow>(TRY(map_installed_item_row(query)));
}

Result<std::optional<InstalledItem>> get_installed_item(const StateStore& store, std::string_view item_id) {
  auto row = TRY(get_installed_row(store, item_id));
  if (!row) return std::optional<InstalledItem>();
  return std::optional<InstalledItem>(std::move(row->item));
}

Result<std::vector<InstalledItem>> list_installed_items(const StateStore& store) {
  const std::string sql = std::string(kSelectItems) + " ORDER BY item_id";
  auto query = TRY(Statement::prepare(StoreConnection::of(store), sql.c_str()));
  std::vector<InstalledItem> items;
  while (TRY(query.step())) items.push_back(TRY(map_installed_item_row(query)).item);
  return items;
}

Result<void> upsert_installed_item(const StateStore& store, const InstalledItem& item) {
  const std::vector<std::filesystem::path> target_only{item.target_path};
  const std::string paths =
      TRY(write_installed_paths_json(item.installed_paths.empty() ? target_only : item.installed_paths));
  const std::string entries = TRY(write_backup_entries_json(item.backup_entries));
  auto statement = TRY(Statement::prepare(StoreConnection::of(store), kUpsertItem));
  TRY(statement.bind_text(1, item.item_id));
  TRY(statement.bind_text(2, to_text(item.kind)));
  TRY(statement.bind_text(3, item.version));
  TRY(statement.bind_text(4, path_text_lossy(item.target_path)));
  TRY(statement.bind_opt_text(
      5, item.backup_path ? std::optional<std::string>(path_text_lossy(*item.backup_path)) : std::nullopt));
  TRY(statement.bind_text(6, paths));
  TRY(statement.bind_text(7, entries));
  TRY(statement.bind_u64(8, item.installed_at_epoch));
  TRY(statement.step());
  return {};
}

Result<std::vector<DownloadTask>> list_download_tasks(const StateStore& store) {
  auto query = TRY(Statement::prepare(StoreConnection::of(store), kSelectTasks));
  std::vector<DownloadTask> tasks;
  while (TRY(query.step())) tasks.push_back(TRY(map_download_task_row(query)));
  return tasks;
}

Result<void> save_download_task(const StateStore& store, const DownloadTask& task) {
  auto statement = TRY(Statement::prepare(StoreConnection::of(store), kUpsertTask));
  TRY(statement.bind_text(1, task.task_id));
  TRY(statement.bind_text(2, task.item_id));
  TRY(statement.bind_text(3, task.status));
  TRY(statement.bind_u64(4, task.downloaded_bytes));
  TRY(statement.bind_u64(5, task.total_bytes));
  // An error text can carry the bytes of a path that is not UTF-8; stored as they are, the row could never be read
  // back and every later listing would fail, so such bytes are stored as U+FFFD.
  std::optional<std::string> error = task.error;
  if (error && !is_valid_utf8(*error)) error = utf8_lossy(*error);
  TRY(statement.bind_opt_text(6, error));
  TRY(statement.bind_u64(7, task.updated_at_epoch));
  TRY(statement.step());
  return {};
}

Result<void> upsert_download_task(const StateStore& store, std::string_view task_id, std::string_view item_id,
                                  TaskStatus status, uint64_t downloaded_bytes, uint64_t total_bytes,
                                  std::optional<std::string_view> error) {
  DownloadTask task;
  task.task_id = task_id;
  task.item_id = item_id;
  task.status = to_text(status);
  task.downloaded_bytes = downloaded_bytes;
  task.total_bytes = total_bytes;
  if (error) task.error = std::string(*error);
  task.updated_at_epoch = now_epoch_seconds();
  return save_download_task(store, task);
}

Result<void> delete_installed_row(const StateStore& store, std::string_view item_id) {
  auto statement = TRY(Statement::prepare(StoreConnection::of(store), kDeleteItem));
  TRY(statement.bind_text(1, item_id));
  TRY(statement.step());
  return {};
}

Result<std::vector<std::filesystem::path>> paths_listed_by_other_items(const StateStore& store,
                                                                       std::string_view item_id) {
  auto query = TRY(Statement::prepare(StoreConnection::of(store),
                                      "SELECT installed_paths FROM installed_items WHERE item_id != ?1"));
  TRY(query.bind_text(1, item_id));
  std::vector<std::filesystem::path> listed;
  while (TRY(query.step())) {
    auto text = query.text(0);
    if (!text) continue;
    auto paths = read_installed_paths_json(*text);
    if (!paths) continue;
    for (auto& path : *paths) listed.push_back(std::move(path));
  }
  return listed;
}

}  // namespace castwell::core
