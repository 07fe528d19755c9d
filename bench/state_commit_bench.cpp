// The cost of one durable commit of the state store: a task row's upsert as the install worker writes it, through the
// store itself (synchronous EXTRA in the rollback-journal mode), against the same statement on connections set up the
// other ways: SQLite's defaults (DELETE and FULL, where a power cut can undo a commit) and WAL with FULL.
//
//   bench_state_commit [--benchmark_* flags]     the files go in /tmp/castwell-bench-state
//
// Not run by the tests or CI.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "castwell/core/state_store.hpp"

namespace fs = std::filesystem;
using namespace castwell;

namespace {

const fs::path kFolder = "/tmp/castwell-bench-state";

constexpr const char* kUpsertTask =
    "INSERT INTO download_tasks (task_id, item_id, status, downloaded_bytes, total_bytes, error, updated_at_epoch) "
    "VALUES (?1, 'bench', 'installing', ?2, 100, NULL, ?2) ON CONFLICT(task_id) DO UPDATE SET "
    "status = excluded.status, downloaded_bytes = excluded.downloaded_bytes, total_bytes = excluded.total_bytes, "
    "error = excluded.error, updated_at_epoch = excluded.updated_at_epoch";

fs::path fresh_database(const std::string& name) {
  fs::create_directories(kFolder);
  const fs::path path = kFolder / name;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(path.string() + suffix);
  // The store makes the tables; every connection below then finds them.
  auto store = core::open_state_store(path);
  if (!store) std::abort();
  return path;
}

// The task upsert on a connection of its own, set up by `pragmas`.
void raw_commits(benchmark::State& state, const char* name, const char* pragmas) {
  const fs::path path = fresh_database(name);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  if (sqlite3_exec(db, pragmas, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kUpsertTask, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
  int64_t n = 0;
  for (auto _ : state) {
    sqlite3_reset(stmt);
    sqlite3_bind_text(stmt, 1, "bench@1", -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, ++n);
    if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

void BM_DefaultsDeleteFull(benchmark::State& state) {
  raw_commits(state, "defaults.sqlite", "PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL");
}
void BM_DeleteExtra(benchmark::State& state) {
  raw_commits(state, "extra.sqlite", "PRAGMA journal_mode = DELETE; PRAGMA synchronous = EXTRA");
}
void BM_WalFull(benchmark::State& state) {
  raw_commits(state, "wal.sqlite", "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL");
}

// What the program does: the store's own upsert, which prepares its statement for each call.
void BM_StateStore(benchmark::State& state) {
  auto store = core::open_state_store(fresh_database("store.sqlite"));
  if (!store) std::abort();
  uint64_t n = 0;
  for (auto _ : state) {
    if (!core::upsert_download_task(*store, "bench@1", "bench", core::TaskStatus::Installing, ++n, 100, std::nullopt))
      std::abort();
  }
}

}  // namespace

BENCHMARK(BM_DefaultsDeleteFull)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteExtra)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalFull)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateStore)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
