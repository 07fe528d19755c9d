#include "castwell/app/workspace.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "castwell/app/dispatch.hpp"
#include "castwell/app/install_worker.hpp"
#include "castwell/core/catalog_json.hpp"
#include "castwell/core/state_store.hpp"
#include "castwell/desktop/fake_shell.hpp"
#include "castwell/testing/scoped_env.hpp"
#include "castwell/testing/state_store_connection.hpp"
#include "castwell/testing/temp_dir.hpp"
#include "catalog_test_support.hpp"

namespace castwell::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;
using test_support::write_file;

// A data folder of its own (XDG_DATA_HOME), the shell with the dispatcher, and helpers to fill the state file.
class Workspace : public ::testing::Test {
 protected:
  test_support::TempDir home;
  test_support::ScopedEnv xdg{"XDG_DATA_HOME", home.path().string()};
  desktop::FakeShell shell{desktop::Builder().invoke_handler(dispatch_command)};
  fs::path data_dir = home / "com.vorn.castwell";
  fs::path state_path = data_dir / "state.sqlite";

  // The answer of a call: its JSON value when it completed, else the rejection text behind "!".
  json answer(const std::string& command, json args = json::object()) {
    auto reply = shell.call(command, std::move(args));
    if (!reply) return "unanswered";
    if (!reply->ok) return "!" + json::parse(reply->json).get<std::string>();
    return json::parse(reply->json);
  }

  void store_item(const core::InstalledItem& item) {
    auto store = core::open_state_store(state_path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(core::upsert_installed_item(*store, item));
  }
  void store_task(const core::DownloadTask& task) {
    auto store = core::open_state_store(state_path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(core::save_download_task(*store, task));
  }
  std::vector<std::string> stored_ids() {
    std::vector<std::string> ids;
    auto store = core::open_state_store(state_path);
    if (!store) return {"cannot open the store"};
    auto items = core::list_installed_items(*store);
    if (!items) return {"cannot list"};
    for (const auto& item : *items) ids.push_back(item.item_id);
    return ids;
  }
};

core::InstalledItem installed(std::string id, fs::path target, std::vector<fs::path> paths) {
  core::InstalledItem item;
  item.item_id = std::move(id);
  item.kind = core::PackageKind::Plugin;
  item.version = "1.0.0";
  item.target_path = std::move(target);
  item.installed_paths = std::move(paths);
  item.installed_at_epoch = 1700000000;
  return item;
}

core::DownloadTask task(std::string id, std::string item_id, uint64_t at) {
  return core::DownloadTask{std::move(id), std::move(item_id), "completed", 10, 10, std::nullopt, at};
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Workspace, AFreshDataFolderAnswersAnEmptyWorkspaceAndGetsOnlyTheStateFile) {
  ASSERT_FALSE(fs::exists(data_dir));
  json first = answer("workspace_state");
  ASSERT_TRUE(first.is_object()) << first;
  EXPECT_EQ(first, (json{{"installed", json::array()},
                          {"downloads", json::array()},
                          {"asset_dir", (data_dir / "assets").string()},
                          {"state_path", state_path.string()}}));
  EXPECT_EQ(entries(home.path()), std::vector<fs::path>{"com.vorn.castwell"});
  EXPECT_EQ(entries(data_dir), std::vector<fs::path>{"state.sqlite"});

  // A second call answers the same and changes nothing on disk.
  const std::string bytes = read_file(state_path);
  EXPECT_EQ(answer("workspace_state"), first);
  EXPECT_EQ(read_file(state_path), bytes);
  EXPECT_EQ(entries(data_dir), std::vector<fs::path>{"state.sqlite"});
}

TEST_F(Workspace, TheDataFolderIgnoresAppdata) {
  test_support::TempDir other;
  test_support::ScopedEnv appdata("APPDATA", other.path().string());
  auto paths = app_paths(shell.app());
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->state_path, state_path);
  EXPECT_EQ(paths->downloads_dir, data_dir / "downloads");
  EXPECT_EQ(paths->assets_dir, data_dir / "assets");
  EXPECT_FALSE(fs::exists(data_dir));  // computing the paths creates nothing
}

TEST_F(Workspace, ListsItemsByIdAndTasksNewestFirst) {
  store_item(installed("b-item", home / "t" / "b", {}));
  store_item(installed("B-item", home / "t" / "B", {}));
  store_item(installed("a-item", home / "t" / "a", {}));
  store_task(task("a-item@1", "a-item", 100));
  store_task(task("b-item@1", "b-item", 300));
  store_task(task("a-item@2", "a-item", 300));
  json state = answer("workspace_state");
  ASSERT_TRUE(state.is_object()) << state;
  std::vector<std::string> ids, tasks;
  for (const auto& item : state["installed"]) ids.push_back(item["item_id"]);
  for (const auto& row : state["downloads"]) tasks.push_back(row["task_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"B-item", "a-item", "b-item"}));
  EXPECT_EQ(tasks, (std::vector<std::string>{"b-item@1", "a-item@2", "a-item@1"}));
}

TEST_F(Workspace, UninstallDeletesTheRecordedPathsAndTheRowAndLeavesBackupsAndTasks) {
  const fs::path target = home / "Plugins";
  write_file(target / "tool" / "main.rb", "x");
  write_file(target / "tool" / "lib" / "a.rb", "y");
  write_file(target / "tool.rb", "loader");
  write_file(target / "tool.rb.castwell-backup", "old loader");  // what the install replaced
  write_file(target / "neighbour.rb", "someone else's");
  store_item(installed("tool", target, {target / "tool", target / "tool.rb", target / "gone-already"}));
  store_item(installed("other", target / "other", {}));
  store_task(task("tool@1.0.0", "tool", 100));
  write_file(data_dir / "downloads" / "tool-1.0.0.zip", "package");

  json state = answer("uninstall_item", {{"itemId", "tool"}});
  ASSERT_TRUE(state.is_object()) << state;
  ASSERT_EQ(state["installed"].size(), 1u);
  EXPECT_EQ(state["installed"][0]["item_id"], "other");
  ASSERT_EQ(state["downloads"].size(), 1u);
  EXPECT_EQ(state["downloads"][0]["task_id"], "tool@1.0.0");

  EXPECT_FALSE(fs::exists(target / "tool"));
  EXPECT_FALSE(fs::exists(target / "tool.rb"));
  EXPECT_EQ(read_file(target / "tool.rb.castwell-backup"), "old loader");
  EXPECT_EQ(read_file(target / "neighbour.rb"), "someone else's");
  EXPECT_EQ(read_file(data_dir / "downloads" / "tool-1.0.0.zip"), "package");
  EXPECT_EQ(stored_ids(), std::vector<std::string>{"other"});
}

// An install of the item running in this process: uninstall refuses and removes nothing; once it ends, uninstall
// works. A task of another item does not matter.
TEST_F(Workspace, UninstallRefusesAnItemWhoseInstallIsRunning) {
  write_file(home / "t" / "tool" / "f", "x");
  store_item(installed("tool", home / "t" / "tool", {home / "t" / "tool"}));
  {
    auto running = RunningInstallClaim::acquire("tool", "tool@1.0.0");
    ASSERT_TRUE(running.held());
    auto other = RunningInstallClaim::acquire("other", "other@1.0.0");
    EXPECT_EQ(answer("uninstall_item", {{"itemId", "tool"}}), "!" + std::string(kUninstallWhileInstallingText));
    EXPECT_TRUE(fs::exists(home / "t" / "tool" / "f"));
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"tool"});
  }
  EXPECT_TRUE(answer("uninstall_item", {{"itemId", "tool"}}).is_object());
  EXPECT_FALSE(fs::exists(home / "t" / "tool"));
  // The removal's own claim is let go: a new install of the item may start.
  EXPECT_TRUE(RunningInstallClaim::acquire("tool", "tool@1.0.0").held());
}

// Another running program's task of the item holds the item's lock file: uninstall refuses and removes nothing
// until it lets go.
TEST_F(Workspace, UninstallRefusesAnItemThatAnotherRunningProgramInstalls) {
  write_file(home / "t" / "tool" / "f", "x");
  store_item(installed("tool", home / "t" / "tool", {home / "t" / "tool"}));
  const AppPaths paths = *app_paths(shell.app());
  ASSERT_TRUE(os::create_dir_all(paths.journal_dir));
  {
    auto other_program = os::LockFile::take(paths.journal_dir / "tool.lock");
    ASSERT_TRUE(other_program && *other_program);
    EXPECT_EQ(answer("uninstall_item", {{"itemId", "tool"}}), "!" + std::string(kUninstallWhileInstallingText));
    EXPECT_TRUE(fs::exists(home / "t" / "tool" / "f"));
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"tool"});
  }
  EXPECT_TRUE(answer("uninstall_item", {{"itemId", "tool"}}).is_object());
  EXPECT_FALSE(fs::exists(home / "t" / "tool"));
  EXPECT_FALSE(fs::exists(paths.journal_dir / "tool.lock"));
}

TEST_F(Workspace, UninstallOfAnIdWithoutARowChangesNothing) {
  write_file(home / "t" / "tool" / "f", "x");
  store_item(installed("tool", home / "t" / "tool", {}));
  for (std::string id : {"Tool", " tool", "tool ", "missing", ""}) {
    EXPECT_EQ(answer("uninstall_item", {{"itemId", id}}), "!not found: installed item: " + id);
  }
  EXPECT_TRUE(fs::exists(home / "t" / "tool" / "f"));
  EXPECT_EQ(stored_ids(), std::vector<std::string>{"tool"});
}

TEST_F(Workspace, AnAnswerThatCannotBeReadRejectsTheCallButTheUninstallStays) {
  // A row written by another program: its target path holds Latin-1 bytes, which the store refuses to read back.
  const std::string odd = (home / "t").string() + "/caf\xe9";
  {
    auto store = core::open_state_store(state_path);
    ASSERT_TRUE(store);
    std::string hex;
    for (unsigned char c : odd) hex += "0123456789ABCDEF"[c >> 4], hex += "0123456789ABCDEF"[c & 15];
    const std::string sql = "INSERT INTO installed_items (item_id, kind, version, target_path, installed_at_epoch) "
                            "VALUES ('odd', 'plugin', '1', CAST(X'" + hex + "' AS TEXT), 1)";
    ASSERT_EQ(sqlite3_exec(test_support::sqlite_connection(*store), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  write_file(home / "t" / "tool" / "f", "x");
  store_item(installed("tool", home / "t" / "tool", {}));

  const json refused = answer("uninstall_item", {{"itemId", "tool"}});
  ASSERT_TRUE(refused.is_string()) << refused;
  EXPECT_TRUE(refused.get<std::string>().starts_with("!")) << refused;
  EXPECT_EQ(refused.get<std::string>().find("not found"), std::string::npos) << refused;
  EXPECT_FALSE(fs::exists(home / "t" / "tool"));
  auto store = core::open_state_store(state_path);
  ASSERT_TRUE(store);
  int rows = -1;
  sqlite3_exec(
      test_support::sqlite_connection(*store), "SELECT count(*) FROM installed_items WHERE item_id = 'tool'",
      [](void* out, int, char** values, char**) { *static_cast<int*>(out) = std::atoi(values[0]); return 0; },
      &rows, nullptr);
  EXPECT_EQ(rows, 0);
}

// The commands that read or write the state store run off the calling (main) thread: while a writer (an install
// worker committing) holds the store, the handler returns at once and the answer comes once the writer is done. On
// the calling thread each would wait for the lock, up to the store's busy timeout. The answer still reaches the page
// in the call's place among the events: an event emitted after the call (a task's report, say) waits for it.
TEST_F(Workspace, TheStoreCommandsAnswerOffTheMainThreadAndBeforeTheEventsAfterTheirCall) {
  core::CatalogItem pack = test::asset_item("pack");
  pack.download_url = "https://127.0.0.1:9/pack.zip";  // nothing listens: the task fails once it runs
  std::string pack_json;
  core::serialize_catalog_item(pack, pack_json);
  write_file(home / "t" / "old" / "f", "x");
  store_item(installed("old", home / "t" / "old", {home / "t" / "old"}));
  store_item(installed("a-item", home / "t" / "a", {}));
  ASSERT_TRUE(shell.call("shell:event|listen", {{"event", "elsewhere"}, {"handler", 7}})->ok);

  struct Case {
    const char* command;
    json args;
    std::function<void(const json&)> check;
  };
  const Case cases[] = {
      {"workspace_state", json::object(),
       [](const json& state) {
         ASSERT_EQ(state["installed"].size(), 2u) << state;
         EXPECT_EQ(state["installed"][0]["version"], "2");  // the writer's commit is read
       }},
      {"uninstall_item", {{"itemId", "old"}},
       [this](const json& state) {
         ASSERT_EQ(state["installed"].size(), 1u) << state;
         EXPECT_FALSE(fs::exists(home / "t" / "old"));
       }},
      {"start_install", {{"item", json::parse(pack_json)}},
       [](const json& task_id) { EXPECT_EQ(task_id, "pack@1.0.0"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    shell.run_main_loop_once();
    const std::size_t delivered = shell.deliveries().size();
    auto writer = core::open_state_store(state_path);
    ASSERT_TRUE(writer);
    sqlite3* db = test_support::sqlite_connection(*writer);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE installed_items SET version = '2' WHERE item_id = 'a-item'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    const auto pending = shell.start_call(c.command, c.args);
    EXPECT_FALSE(pending.wait(std::chrono::milliseconds(0)));
    ASSERT_TRUE(shell.app().emit("elsewhere", json(c.command).dump()));
    shell.run_main_loop_once();
    EXPECT_EQ(shell.deliveries().size(), delivered);  // the event waits for the answer
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto reply = pending.wait(std::chrono::seconds(60));
    ASSERT_TRUE(reply && reply->ok) << (reply ? reply->json : "unanswered");
    c.check(json::parse(reply->json));
    EXPECT_EQ(shell.answers().back().deliveries_before, delivered);
    shell.run_main_loop_once();
    ASSERT_EQ(shell.deliveries().size(), delivered + 1);
    EXPECT_EQ(shell.deliveries().back().payload_json, json(c.command).dump());
  }
  // The install runs to its end (its download fails) before the test's folders go.
  for (std::size_t n = 1;; ++n) {
    ASSERT_TRUE(shell.wait_for_events(n, std::chrono::seconds(60)));
    const auto event = shell.events()[n - 1];
    if (event.name == kInstallTaskEventName && json::parse(event.payload_json)["status"] == "failed") break;
  }
}

// The store's commands take effect in the order the page called them, as on the main thread: a workspace reading
// called after an uninstall, both waiting for a writer, shows the uninstall done.
TEST_F(Workspace, StoreCommandsCalledTogetherRunInCallOrder) {
  for (const char* id : {"x", "y", "z"}) {
    write_file(home / "t" / id / "f", "x");
    store_item(installed(id, home / "t" / id, {home / "t" / id}));
  }
  auto writer = core::open_state_store(state_path);
  ASSERT_TRUE(writer);
  sqlite3* db = test_support::sqlite_connection(*writer);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::vector<desktop::FakeShell::PendingCall> calls;
  for (const char* id : {"x", "y", "z"}) {
    calls.push_back(shell.start_call("uninstall_item", {{"itemId", id}}));
    calls.push_back(shell.start_call("workspace_state"));
  }
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto reply = calls[i].wait(std::chrono::seconds(60));
    ASSERT_TRUE(reply && reply->ok) << i << ": " << (reply ? reply->json : "unanswered");
    EXPECT_EQ(json::parse(reply->json)["installed"].size(), 2u - i / 2) << i;
  }
  std::vector<std::string> order;
  for (const auto& answered : shell.answers()) order.push_back(answered.command);
  EXPECT_EQ(order, (std::vector<std::string>{"uninstall_item", "workspace_state", "uninstall_item", "workspace_state",
                                             "uninstall_item", "workspace_state"}));
}

// At the program's end the store commands called so far run to their end (the process then ends at once): an
// uninstall called just before the window closed is whole, files and row. Commands called afterwards are refused. Run in a
// process of its own, since the store's line stops for good.
TEST_F(Workspace, AtTheProgramsEndTheStoreCommandUnderWayFinishesAndLaterOnesAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (const char* id : {"x", "y"}) {
          write_file(home / "t" / id / "f", "x");
          store_item(installed(id, home / "t" / id, {home / "t" / id}));
        }
        const auto pending = shell.start_call("uninstall_item", {{"itemId", "x"}});
        finish_store_commands();
        const bool whole = !fs::exists(home / "t" / "x") && stored_ids() == std::vector<std::string>{"y"};
        const auto later = shell.call("uninstall_item", {{"itemId", "y"}});
        const bool refused = later && !later->ok && fs::exists(home / "t" / "y");
        std::fprintf(stderr, "whole %d refused %d\n", whole, refused);
        std::_Exit(whole && refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "whole 1 refused 1");
}

}  // namespace
}  // namespace castwell::app
