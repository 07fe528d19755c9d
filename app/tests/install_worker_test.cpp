// The install worker on the test thread: events and rows of every road through the two phases, with packages from
// file:// locations and from a loopback HTTPS server.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include <sqlite3.h>

#include "castwell/app/startup.hpp"
#include "castwell/core/download.hpp"
#include "castwell/desktop/shell_core.hpp"
#include "castwell/os/fault.hpp"
#include "castwell/os/windows_view.hpp"
#include "castwell/testing/result_matchers.hpp"
#include "castwell/testing/state_store_connection.hpp"
#include "install_task_fixture.hpp"

namespace castwell::app {
namespace {

using nlohmann::json;

const InstallTaskTest::Files kTool = {{"VornTool/", ""}, {"VornTool/main.rb", "puts 1"}, {"VornTool/README", "x"}};

json event(const std::string& status, uint64_t downloaded, uint64_t total, json error = nullptr,
           json target = nullptr) {
  return {{"task_id", "vorn-tool@1.2.0"}, {"item_id", "vorn-tool"}, {"version", "1.2.0"},
          {"status", status},             {"downloaded_bytes", downloaded}, {"total_bytes", total},
          {"error", error},               {"target_path", target}};
}

TEST(InstallTaskEventTest, EightKeysInOrderWithNulls) {
  InstallTaskEvent e{"a@1", "a", "1", core::TaskStatus::Installing, 5, 9, std::nullopt,
                     std::filesystem::path("C:\\x\\y")};
  EXPECT_EQ(*serialize_install_task_event(e),
            R"({"task_id":"a@1","item_id":"a","version":"1","status":"installing","downloaded_bytes":5,)"
            R"("total_bytes":9,"error":null,"target_path":"C:\\x\\y"})");
  e.target_path = std::filesystem::path("bad\xff");
  auto bad = serialize_install_task_event(e);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "path contains invalid UTF-8 characters");
}

TEST_F(InstallTaskTest, CompletedTaskEventsRowsAndInstalledItem) {
  auto item = package_item(kTool);
  const uint64_t size = item.size_bytes;
  install_task_worker(job_for(item));

  auto all = events();
  ASSERT_GE(all.size(), 5u);
  EXPECT_EQ(all.front(), event("queued", 0, size));
  EXPECT_EQ(all[1], event("downloading", 0, size));  // the attempt starts from nothing
  EXPECT_EQ(all[all.size() - 3], event("downloading", size, size));
  EXPECT_EQ(all[all.size() - 2], event("installing", size, size, nullptr, target.string()));
  EXPECT_EQ(all.back(), event("completed", size, size, nullptr, (target / "VornTool").string()));
  EXPECT_EQ(test_support::read_file(target / "VornTool" / "main.rb"), "puts 1");

  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].task_id, "vorn-tool@1.2.0");
  EXPECT_EQ(stored[0].status, "completed");
  EXPECT_EQ(stored[0].downloaded_bytes, size);
  EXPECT_EQ(stored[0].error, std::nullopt);
  ASSERT_EQ(installed().size(), 1u);
  EXPECT_EQ(installed()[0].target_path, target / "VornTool");
  EXPECT_TRUE(std::filesystem::exists(paths().downloads_dir / "vorn-tool-1.2.0.zip"));
}

TEST_F(InstallTaskTest, PackageAlreadyAtTheDownloadPathIsNotTransferred) {
  auto item = package_item(kTool);
  const uint64_t size = item.size_bytes;
  std::filesystem::create_directories(paths().downloads_dir);
  std::filesystem::copy_file(package_path(), paths().downloads_dir / "vorn-tool-1.2.0.zip");
  item.download_url = server.url("/never-fetched.zip");
  install_task_worker(job_for(item));

  EXPECT_EQ(statuses(events()), (std::vector<std::string>{"queued", "downloading", "installing", "completed"}));
  EXPECT_EQ(events()[1], event("downloading", size, size));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(InstallTaskTest, ResumedPartialFileStartsAtItsLength) {
  auto item = package_item(kTool);
  const uint64_t size = item.size_bytes;
  std::string bytes = test_support::read_file(package_path());
  server.serve("/tool.zip", test_support::HttpsResponse::bytes(bytes));
  item.download_url = server.url("/tool.zip");
  auto job = job_for(item);
  std::filesystem::create_directories(paths().downloads_dir);
  test_support::write_file(core::part_path(job.download_path), bytes.substr(0, 100));
  install_task_worker(std::move(job));

  auto all = events();
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[1], event("downloading", 100, size));
  EXPECT_EQ(all.back()["status"], "completed");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].range, "bytes=100-");
}

TEST_F(InstallTaskTest, FailedDownloadRowAndEventCarryTheEngineText) {
  auto item = package_item(kTool);
  const uint64_t size = item.size_bytes;
  std::string bytes = test_support::read_file(package_path());
  server.serve("/tool.zip", test_support::HttpsResponse::status_only(404));
  item.download_url = server.url("/tool.zip");
  auto job = job_for(item);
  std::filesystem::create_directories(paths().downloads_dir);
  test_support::write_file(core::part_path(job.download_path), bytes.substr(0, 100));
  install_task_worker(std::move(job));

  const auto [text, row_text] = expect_failed(0, size);
  EXPECT_TRUE(text.starts_with("download failed: ")) << text;
  EXPECT_EQ(row_text, text);
  // A shorter partial file stays for the next attempt; nothing was installed.
  EXPECT_EQ(std::filesystem::file_size(core::part_path(paths().downloads_dir / "vorn-tool-1.2.0.zip")), 100u);
  EXPECT_TRUE(installed().empty());
  EXPECT_FALSE(std::filesystem::exists(target / "VornTool"));
}

TEST_F(InstallTaskTest, RefusedWriteDuringInstallGivesTheHintInTheEventAndTheEngineTextInTheRow) {
  auto item = package_item(kTool);
  const uint64_t size = item.size_bytes;
  std::filesystem::create_directories(paths().downloads_dir);
  std::filesystem::copy_file(package_path(), paths().downloads_dir / "vorn-tool-1.2.0.zip");
  auto job = job_for(item);
  {
    os::ScopedFault denied({.op = os::FsOp::CreateDir, .error = EACCES});
    install_task_worker(std::move(job));
  }
  const auto [hint, row_text] = expect_failed(size, size);
  EXPECT_TRUE(hint.starts_with("没有权限写入安装目标目录：")) << hint;
  EXPECT_TRUE(row_text.starts_with("permission denied writing install target: ")) << row_text;
  EXPECT_EQ(events().back()["target_path"], nullptr);
}

TEST_F(InstallTaskTest, HostYearAboveTheItemsMaximumFailsTheInstallPhase) {
  auto item = package_item(kTool);
  item.max_photoshop_year = 2025;
  auto job = job_for(item);
  job.host_year = 2026;  // the newest detected Photoshop, accepted by start_install
  install_task_worker(std::move(job));
  EXPECT_EQ(statuses(events()).front(), "queued");
  EXPECT_EQ(statuses(events()).back(), "failed");
  EXPECT_EQ(events()[events().size() - 2]["status"], "installing");
  const std::string text = events().back()["error"];
  EXPECT_TRUE(text.starts_with("incompatible Photoshop: ")) << text;
  EXPECT_EQ(rows()[0].error, text);
  EXPECT_TRUE(installed().empty());
}

TEST_F(InstallTaskTest, SecondTaskOfTheSameItemAndVersionRewritesTheRow) {
  auto item = package_item(kTool);
  auto broken = item;
  broken.download_url = server.url("/missing.zip");
  server.serve("/missing.zip", test_support::HttpsResponse::status_only(500));
  install_task_worker(job_for(broken));
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].status, "failed");

  install_task_worker(job_for(item));
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].status, "completed");
  EXPECT_EQ(stored[0].error, std::nullopt);
}

// Sees every event as it is emitted, and reads the store at the moment of the final one.
class SnapshotTransport : public desktop::detail::Transport {
 public:
  explicit SnapshotTransport(std::filesystem::path state_path) : state_path_(std::move(state_path)) {}
  void wake() override {}
  void deliver_event(std::int64_t, std::string_view, std::int64_t, std::string_view) override {}
  void exit(int) override {}
  void restart() override {}
  void observe_emit(const desktop::QueuedEvent& event) override {
    auto payload = json::parse(event.payload_json);
    if (payload["status"] != "completed" && payload["status"] != "failed") return;
    auto store = core::open_state_store(state_path_);
    rows = *core::list_download_tasks(*store);
    items = *core::list_installed_items(*store);
    running = is_install_task_running(payload["task_id"].get<std::string>());
  }
  std::vector<core::DownloadTask> rows;
  std::vector<core::InstalledItem> items;
  bool running = true;

 private:
  std::filesystem::path state_path_;
};

TEST_F(InstallTaskTest, StoreShowsTheRowAndTheItemAndTheItemIsFreeWhenCompletedArrives) {
  auto item = package_item(kTool);
  auto core_shell = std::make_shared<desktop::detail::ShellCore>(desktop::Builder(), desktop::fake_context());
  SnapshotTransport transport(paths().state_path);
  core_shell->attach(&transport);
  auto job = job_for(item);
  job.app = core_shell->handle();
  job.claim = RunningInstallClaim::acquire(job.item_id, job.task_id);
  ASSERT_TRUE(job.claim.held());
  install_task_worker(std::move(job));
  core_shell->detach();

  ASSERT_EQ(transport.rows.size(), 1u);
  EXPECT_EQ(transport.rows[0].status, "completed");
  ASSERT_EQ(transport.items.size(), 1u);
  EXPECT_EQ(transport.items[0].item_id, "vorn-tool");
  EXPECT_FALSE(transport.running);
  EXPECT_TRUE(RunningInstallClaim::acquire("vorn-tool", "vorn-tool@1.2.0").held());
}

TEST_F(InstallTaskTest, RowLeftByAKilledProcessIsShownAsInterruptedWithoutBeingWritten) {
  const auto state_path = paths().state_path;
  {
    auto store = core::open_state_store(state_path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(
        core::upsert_download_task(*store, "done@1", "done", core::TaskStatus::Completed, 9, 9, std::nullopt));
  }
  // A program that stops dead during its task: the row it wrote stays "queued" (or "installing").
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    auto store = core::open_state_store(state_path);
    if (store) {
      (void)core::upsert_download_task(*store, "left@1", "left", core::TaskStatus::Queued, 0, 9, std::nullopt);
      (void)core::upsert_download_task(*store, "half@1", "half", core::TaskStatus::Installing, 9, 9, std::nullopt);
    }
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  // A task of this process that runs right now keeps its status, and so does a row of another version of the
  // program whose status this one does not know.
  auto running = RunningInstallClaim::acquire("live", "live@1");
  {
    auto store = core::open_state_store(state_path);
    ASSERT_TRUE(
        core::upsert_download_task(*store, "live@1", "live", core::TaskStatus::Installing, 9, 9, std::nullopt));
    ASSERT_TRUE(core::save_download_task(*store, {"odd@1", "odd", "paused", 3, 9, std::nullopt, 1}));
  }
  auto shown = rows();
  mark_interrupted_tasks(*core::open_state_store(state_path), shown);
  std::map<std::string, core::DownloadTask> by_id;
  for (const auto& row : shown) by_id[row.task_id] = row;
  for (const char* id : {"left@1", "half@1"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(by_id[id].status, "failed");
    EXPECT_EQ(by_id[id].error, "任务在上次运行时中断，请重试安装");
  }
  EXPECT_EQ(by_id["live@1"].status, "installing");
  EXPECT_EQ(by_id["odd@1"].status, "paused");
  EXPECT_EQ(by_id["odd@1"].error, std::nullopt);
  EXPECT_EQ(by_id["done@1"].status, "completed");
  EXPECT_EQ(by_id["done@1"].error, std::nullopt);
  // The stored rows are left for a worker to write.
  for (const auto& row : rows()) {
    if (row.task_id == "left@1") {
      EXPECT_EQ(row.status, "queued");
    }
    if (row.task_id == "half@1") {
      EXPECT_EQ(row.status, "installing");
    }
  }
}

TEST(RunningInstallClaimTest, OneTaskPerItemUntilReleased) {
  auto first = RunningInstallClaim::acquire("claim-item", "claim-item@1");
  ASSERT_TRUE(first.held());
  EXPECT_TRUE(is_install_task_running("claim-item@1"));
  EXPECT_FALSE(RunningInstallClaim::acquire("claim-item", "claim-item@2").held());  // another version too
  EXPECT_TRUE(RunningInstallClaim::acquire("other-item", "other-item@1").held());
  auto moved = std::move(first);
  EXPECT_FALSE(RunningInstallClaim::acquire("claim-item", "claim-item@1").held());
  moved.release();
  EXPECT_FALSE(is_install_task_running("claim-item@1"));
  EXPECT_TRUE(RunningInstallClaim::acquire("claim-item", "claim-item@1").held());
}

}  // namespace
}  // namespace castwell::app

namespace castwell::app {
namespace {

TEST_F(InstallTaskTest, WorkspaceStateShowsAnUnfinishedRowOfNoRunningTaskAsInterrupted) {
  {
    auto store = core::open_state_store(paths().state_path);
    ASSERT_TRUE(core::upsert_download_task(*store, "left@1", "left", core::TaskStatus::Queued, 0, 9, std::nullopt));
  }
  auto state = build_workspace_state(paths());
  ASSERT_THAT(state, test_support::Succeeded());
  ASSERT_EQ(state->downloads.size(), 1u);
  EXPECT_EQ(state->downloads[0].status, "failed");
  EXPECT_EQ(state->downloads[0].error, "任务在上次运行时中断，请重试安装");
  EXPECT_EQ(rows().at(0).status, "queued");
}

}  // namespace
}  // namespace castwell::app

namespace castwell::app {
namespace {

// Everything under a folder, each path relative to it with its bytes ("folder" for a folder).
std::map<std::string, std::string> tree_of(const std::filesystem::path& folder) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    tree[entry.path().lexically_relative(folder).string()] =
        entry.is_directory() ? "folder" : "file " + test_support::read_file(entry.path());
  }
  return tree;
}

// The workspace lists one task, failed with this text.
void expect_one_task_shown_failed(const AppPaths& paths, const std::string& error) {
  auto state = build_workspace_state(paths);
  ASSERT_THAT(state, test_support::Succeeded());
  ASSERT_EQ(state->downloads.size(), 1u);
  EXPECT_EQ(state->downloads[0].status, "failed");
  EXPECT_EQ(state->downloads[0].error, error);
}

// The start-up recovery on a machine without host applications: the assets folder is the one install folder.
InterruptedInstallRecovery without_hosts() {
  return {.windows = [] { return std::make_unique<os::WinePrefixView>(std::nullopt, [](std::string_view) {
            return std::optional<std::string>();
          }); }};
}

TEST_F(InstallTaskTest, AnInstallKilledMidwayIsUndoneWhenTheProgramStartsAgain) {
  const auto item = package_item(kTool);
  const auto host = paths().assets_dir;
  std::filesystem::create_directories(paths().downloads_dir);
  std::filesystem::copy_file(package_path(), paths().downloads_dir / "vorn-tool-1.2.0.zip");
  test_support::write_file(host / "VornTool" / "main.rb", "puts 0");
  test_support::write_file(host / "keep.txt", "someone else's");
  const auto before = tree_of(host);
  // Killed while unpacking (the journal's first two lines are the first two writes), while the unpacked files are
  // synced (after the journal's first line, its folder and its second line, and the journal folder's parent on the
  // first run), at the backup of the earlier version, at the move of the new one, and while the staging folder goes.
  const std::vector<std::pair<os::FsOp, uint32_t>> crashes = {{os::FsOp::Write, 4},  {os::FsOp::Sync, 6},
                                                              {os::FsOp::Rename, 1}, {os::FsOp::Rename, 2},
                                                              {os::FsOp::RemoveDir, 1}};
  for (const auto& [op, nth] : crashes) {
    SCOPED_TRACE("op " + std::to_string(static_cast<int>(op)) + " call " + std::to_string(nth));
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      auto job = asset_job_for(item);
      os::ScopedFault crash({.op = op, .nth = nth, .kill = true});
      install_task_worker(std::move(job));
      ::_exit(1);  // the crash point was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_NE(tree_of(host), before);  // the host is half installed

    recover_interrupted_installs(shell.app(), without_hosts());  // what the next start runs before the page can call
    EXPECT_EQ(tree_of(host), before);
    EXPECT_TRUE(std::filesystem::is_empty(paths().journal_dir));
    EXPECT_TRUE(installed().empty());
    expect_one_task_shown_failed(paths(), std::string(kInterruptedTaskText));
  }
  // The item installs normally afterwards, over its earlier version.
  install_task_worker(asset_job_for(item));
  EXPECT_EQ(statuses(events()).back(), "completed");
  EXPECT_EQ(test_support::read_file(host / "VornTool" / "main.rb"), "puts 1");
  EXPECT_TRUE(std::filesystem::is_empty(paths().journal_dir));
}

// A host folder that refuses every change while it lives (read-only), and lets everything be read.
struct ReadOnlyHost {
  os::ScopedFault renames{{.op = os::FsOp::Rename, .error = EROFS}};
  os::ScopedFault removals{{.op = os::FsOp::RemoveFile, .error = EROFS}};
  os::ScopedFault folder_removals{{.op = os::FsOp::RemoveDir, .error = EROFS}};
  os::ScopedFault new_folders;  // in the host folder
  explicit ReadOnlyHost(const std::filesystem::path& host)
      : new_folders({.op = os::FsOp::CreateDir, .error = EROFS, .inside = host}) {}
};

// 1.0 is installed; 2.0 is killed after it moved 1.0 aside; the next start cannot undo that (the folder is
// read-only at that moment), so the journal stays. A new install of the item must first undo it, and must not run
// while it cannot: otherwise the next start would undo the old journal over the new install.
TEST_F(InstallTaskTest, AnInstallCutShortThatCouldNotBeUndoneIsUndoneBeforeTheItemInstallsAgain) {
  const auto host = paths().assets_dir;
  auto version = [&](const std::string& v) {
    auto item = package_item({{"VornTool/main.rb", "puts " + v}, {"VornTool/README", v}}, "tool-" + v + ".zip");
    item.version = v;
    std::filesystem::create_directories(paths().downloads_dir);
    std::filesystem::copy_file(package_path("tool-" + v + ".zip"), paths().downloads_dir / ("vorn-tool-" + v + ".zip"),
                               std::filesystem::copy_options::overwrite_existing);
    return item;
  };
  const auto first = version("1.0");
  const auto second = version("2.0");
  install_task_worker(asset_job_for(first));
  ASSERT_EQ(statuses(events()).back(), "completed");

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    auto job = asset_job_for(second);
    os::ScopedFault crash({.op = os::FsOp::Rename, .nth = 2, .kill = true});  // 1.0 is in its backup
    install_task_worker(std::move(job));
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  {
    ReadOnlyHost read_only(host);
    recover_interrupted_installs(shell.app(), without_hosts());
  }
  ASSERT_FALSE(std::filesystem::is_empty(paths().journal_dir));
  const auto half = tree_of(host);

  {
    SCOPED_TRACE("still read-only when the install starts");
    ReadOnlyHost read_only(host);
    install_task_worker(asset_job_for(second));
    const std::string error = events().back()["error"];
    EXPECT_TRUE(error.starts_with("install failed: an earlier unfinished install of 'vorn-tool' could not be undone: "))
        << error;
    EXPECT_EQ(tree_of(host), half);
    EXPECT_EQ(installed().at(0).version, "1.0");
  }

  install_task_worker(asset_job_for(second));
  EXPECT_EQ(statuses(events()).back(), "completed");
  recover_interrupted_installs(shell.app(), without_hosts());  // the next start
  EXPECT_EQ(installed().at(0).version, "2.0");
  EXPECT_EQ(test_support::read_file(host / "VornTool" / "main.rb"), "puts 2.0");
  EXPECT_EQ(test_support::read_file(host / "VornTool" / "README"), "2.0");
  EXPECT_TRUE(std::filesystem::is_empty(paths().journal_dir));
}

// A transport that keeps every event's payload and, at the first event `when` accepts, runs `lock` once (the tests
// let another connection take the database there).
class LockAtEvent : public desktop::detail::Transport {
 public:
  LockAtEvent(std::function<bool(const json&)> when, std::function<void()> lock)
      : when_(std::move(when)), lock_(std::move(lock)) {}
  void wake() override {}
  void deliver_event(std::int64_t, std::string_view, std::int64_t, std::string_view) override {}
  void exit(int) override {}
  void restart() override {}
  void observe_emit(const desktop::QueuedEvent& event) override {
    payloads.push_back(json::parse(event.payload_json));
    if (lock_ && when_(payloads.back())) std::exchange(lock_, nullptr)();
  }
  std::vector<json> payloads;

 private:
  std::function<bool(const json&)> when_;
  std::function<void()> lock_;
};

TEST_F(InstallTaskTest, AFullDiskIsTheTaskErrorEvenWhenItsRowCannotBeWritten) {
  auto item = package_item(kTool);
  auto job = job_for(item);
  const auto part = core::part_path(job.download_path);
  // The failed row cannot be written either: another connection holds the database from the moment the
  // download starts, and the worker's connection does not wait.
  sqlite3_busy_timeout(test_support::sqlite_connection(job.context.store), 0);
  std::optional<core::StateStore> holder;
  LockAtEvent transport([](const json& e) { return e["status"] == "downloading"; }, [&] {
    holder.emplace(std::move(*core::open_state_store(paths().state_path)));
    ASSERT_EQ(sqlite3_exec(test_support::sqlite_connection(*holder), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  });
  auto core_shell = std::make_shared<desktop::detail::ShellCore>(desktop::Builder(), desktop::fake_context());
  core_shell->attach(&transport);
  job.app = core_shell->handle();
  {
    os::ScopedFault full({.op = os::FsOp::Write, .path = part, .error = ENOSPC});
    install_task_worker(std::move(job));
  }
  core_shell->detach();
  holder.reset();

  const std::string disk_full = "download failed: cannot write the package in " +
                                paths().downloads_dir.string() + ": No space left on device (os error 28)";
  ASSERT_FALSE(transport.payloads.empty());
  EXPECT_EQ(transport.payloads.back()["status"], "failed");
  EXPECT_EQ(transport.payloads.back()["error"], disk_full);
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_EQ(rows().at(0).status, "queued");  // what reached the database
  // This run of the program still shows the task as it ended, not as interrupted.
  expect_one_task_shown_failed(paths(), disk_full);
  // Once a row of the task is written again, the database speaks for it.
  install_task_worker(job_for(item));
  EXPECT_EQ(build_workspace_state(paths())->downloads.at(0).status, "completed");
}

// An install that fails part-way gives the host folder back and reports "failed" before it deletes anything of
// its own: the entries it had placed and its staging folder with the unpacked rest are set aside first, and deleted
// once the page has the failure.
TEST_F(InstallTaskTest, AFailedInstallIsAnsweredBeforeItsLeftoversAreDeleted) {
  struct Case {
    const char* what;
    core::PackageFormat format;
    Files earlier;        // on the host before the install
    uint32_t failing;     // the rename in the host folder that fails
  };
  Files rbz;
  for (int i = 0; i < 8; ++i) rbz.emplace_back("entry" + std::to_string(i) + ".rb", "new " + std::to_string(i));
  const std::vector<Case> cases = {
      {"a zip plug-in whose activation fails", core::PackageFormat::ZipDirectory, {}, 1},
      {"an .rbz whose fifth entry cannot be moved in over its earlier version", core::PackageFormat::RbzPlugin,
       {{"entry0.rb", "old 0"}, {"entry4.rb", "old 4"}, {"other.rb", "someone else's"}}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(target);
    for (const auto& [name, content] : c.earlier) test_support::write_file(target / name, content);
    std::filesystem::create_directories(target);
    const auto before = tree_of(target);
    auto item = package_item(c.format == core::PackageFormat::RbzPlugin ? rbz : kTool, "failing.zip");
    if (c.format == core::PackageFormat::RbzPlugin) {
      item.format = c.format;
      item.host = core::PluginHost::SketchUp;
    }
    auto job = job_for(item);
    os::ScopedFsTrace trace;
    std::vector<os::FsCall> at_failure;
    LockAtEvent transport([](const json& e) { return e["status"] == "failed"; }, [&] { at_failure = trace.calls(); });
    auto core_shell = std::make_shared<desktop::detail::ShellCore>(desktop::Builder(), desktop::fake_context());
    core_shell->attach(&transport);
    job.app = core_shell->handle();
    {
      os::ScopedFault refused({.op = os::FsOp::Rename, .nth = c.failing, .error = EIO, .inside = target});
      install_task_worker(std::move(job));
    }
    core_shell->detach();
    ASSERT_EQ(transport.payloads.back()["status"], "failed");
    auto deleted_in_target = [&](const std::vector<os::FsCall>& calls) {
      std::vector<std::string> deleted;
      for (const os::FsCall& call : calls) {
        const std::string path = call.path.string();
        if ((call.op == os::FsOp::RemoveFile || call.op == os::FsOp::RemoveDir) &&
            path.starts_with(target.string() + "/") && !path.starts_with((target / ".castwell-write-check-").string()))
          deleted.push_back(path);
      }
      return deleted;
    };
    const auto before_answer = deleted_in_target(at_failure);
    EXPECT_TRUE(before_answer.empty()) << before_answer.front();
    EXPECT_FALSE(deleted_in_target(trace.calls()).empty());  // there were leftovers, deleted after the answer
    EXPECT_EQ(tree_of(target), before);
  }
}

// A row write that fails after the download (the "completed" row of the download, or the "installing" row) fails
// the task; the listings of this run then show it failed, not as the row that waited in memory.
TEST_F(InstallTaskTest, ATaskThatFailsBecauseItsRowCannotBeWrittenIsListedAsFailed) {
  struct Case {
    const char* what;
    std::function<bool(const json&)> lock_at;  // the event at which another connection takes the database
    const char* stored;                       // what reached the database
  };
  const std::vector<Case> cases = {
      {"the download's completed row",
       [](const json& e) { return e["status"] == "downloading" && e["downloaded_bytes"] == e["total_bytes"]; },
       "queued"},
      {"the installing row", [](const json& e) { return e["status"] == "installing"; }, "completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(paths().state_path.string() + suffix);
    std::filesystem::remove_all(paths().downloads_dir);
    auto job = job_for(package_item(kTool));
    sqlite3_busy_timeout(test_support::sqlite_connection(job.context.store), 0);
    std::optional<core::StateStore> holder;
    LockAtEvent transport(c.lock_at, [&] {
      holder.emplace(std::move(*core::open_state_store(paths().state_path)));
      ASSERT_EQ(sqlite3_exec(test_support::sqlite_connection(*holder), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    });
    auto core_shell = std::make_shared<desktop::detail::ShellCore>(desktop::Builder(), desktop::fake_context());
    core_shell->attach(&transport);
    job.app = core_shell->handle();
    install_task_worker(std::move(job));
    core_shell->detach();
    holder.reset();

    ASSERT_FALSE(transport.payloads.empty());
    const json& last = transport.payloads.back();
    ASSERT_EQ(last["status"], "failed");
    EXPECT_THAT(last["error"].get<std::string>(), ::testing::HasSubstr("locked"));
    EXPECT_EQ(rows().at(0).status, c.stored);
    expect_one_task_shown_failed(paths(), last["error"].get<std::string>());
    EXPECT_FALSE(std::filesystem::exists(target / "VornTool"));
  }
}

// A second program that shares the data folder starts a task while this one downloads: of the same item, it fails
// at once with the engine's refusal and leaves the download alone, which completes and installs; of another item,
// both complete.
TEST_F(InstallTaskTest, ATaskStartedElsewhereWhileThePackageDownloadsIsRefusedAndTheFirstCompletes) {
  auto item = package_item(kTool);
  server.serve("/tool.zip", test_support::HttpsResponse::bytes(test_support::read_file(package_path())));
  item.download_url = server.url("/tool.zip");
  core::CatalogItem other = item;
  other.id = "vorn-other";
  other.install_name = "VornOther";
  const std::string refusal = "download failed: package is already being downloaded by another running instance: " +
                              (paths().downloads_dir / "vorn-tool-1.2.0.zip").string();
  struct Case {
    const char* what;
    const core::CatalogItem& second;
    std::vector<std::string> second_statuses;
    std::string second_error;  // of its last event
    size_t rows;
  };
  const std::vector<Case> cases = {
      {"the same item", item, {"queued", "failed"}, refusal, 1},
      {"another item", other, {"queued", "downloading", "downloading", "installing", "completed"}, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(paths().state_path.string() + suffix);
    std::filesystem::remove_all(paths().downloads_dir);
    std::filesystem::remove_all(target);
    const size_t earlier = events().size();  // of the case before
    // The second task runs while the first one's download reports its start: its partial file is open then.
    LockAtEvent transport([](const json& e) { return e["status"] == "downloading"; },
                          [&] { install_task_worker(job_for(c.second)); });
    auto core_shell = std::make_shared<desktop::detail::ShellCore>(desktop::Builder(), desktop::fake_context());
    core_shell->attach(&transport);
    auto first = job_for(item);
    first.app = core_shell->handle();
    install_task_worker(std::move(first));
    core_shell->detach();

    const auto all = events();
    const std::vector<json> second(all.begin() + static_cast<std::ptrdiff_t>(earlier), all.end());
    EXPECT_EQ(statuses(second), c.second_statuses);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.back()["error"], c.second_error.empty() ? json() : json(c.second_error));
    ASSERT_FALSE(transport.payloads.empty());
    EXPECT_EQ(transport.payloads.back()["status"], "completed") << transport.payloads.back().dump();
    EXPECT_EQ(test_support::read_file(target / "VornTool" / "main.rb"), "puts 1");
    EXPECT_EQ(*core::sha256_file(paths().downloads_dir / "vorn-tool-1.2.0.zip"), item.sha256);
    EXPECT_EQ(installed().size(), c.rows);
    const auto stored = rows();
    ASSERT_EQ(stored.size(), c.rows);
    for (const auto& row : stored) EXPECT_EQ(row.status, "completed") << row.task_id;
  }
}

}  // namespace
}  // namespace castwell::app
