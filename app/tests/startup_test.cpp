// Start-up and its failure paths: each ends the process with its text and exit code.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <pthread.h>
#include <sys/resource.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "castwell/app/dispatch.hpp"
#include "castwell/app/startup.hpp"
#include "castwell/core/install.hpp"
#include "castwell/core/install_journal.hpp"
#include "castwell/core/sha256.hpp"
#include "castwell/core/state_store.hpp"
#include "castwell/desktop/fake_shell.hpp"
#include "castwell/desktop/updater_key.hpp"
#include "castwell/os/fault.hpp"
#include "castwell/testing/scoped_env.hpp"
#include "castwell/testing/temp_dir.hpp"
#include "castwell/testing/zip_writer.hpp"

namespace castwell::app {
namespace {

using ::testing::ExitedWithCode;
using ::testing::StrEq;

class Startup : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

Expected<desktop::Context, std::string> good_context() { return desktop::fake_context(); }

// A runner that sets the shell up over the fake shell and ends its "loop" with `code`.
desktop::ShellRunner fake_runner(int code) {
  return [code](desktop::Builder builder, desktop::Context context) -> Expected<int, desktop::RunError> {
    desktop::FakeShell shell(std::move(builder), std::move(context));
    if (auto ready = shell.setup(); !ready) return fail(desktop::RunError{desktop::RunError::Stage::setup,
                                                                          ready.error().text});
    auto reply = shell.call("health");
    if (!reply || reply->json != "\"ok\"") return 55;
    return code;
  };
}

StartupParts parts_with(desktop::ShellRunner runner, decltype(StartupParts::build_context) builder = good_context) {
  StartupParts parts;
  parts.build_context = std::move(builder);
  parts.run_shell = std::move(runner);
  return parts;
}

// A context whose updater section is complete, so that the set-up step succeeds.
Expected<desktop::Context, std::string> context_with_updater() {
  auto context = desktop::fake_context();
  const std::string b64 = desktop::format_updater_public_key({}, {});
  context.plugins["updater"] = {{"endpoints", {"https://downloads.vorn.example/download/castwell/updates/latest.json"}},
                                {"pubkey", b64},
                                {"windows", {{"installMode", "passive"}}}};
  return context;
}

TEST_F(Startup, AThreadThatCannotBeCreatedEndsWith101) {
  StartupParts parts = parts_with(fake_runner(0));
  parts.spawn = [](const std::string&, std::size_t, std::function<void()>) -> Expected<SpawnedThread, std::string> {
    return fail(std::string("Resource temporarily unavailable (os error 11)"));
  };
  EXPECT_EXIT(run_app(parts), ExitedWithCode(101),
              StrEq("unable to create thread with 8MiB stack: Resource temporarily unavailable (os error 11)\n"));
}

TEST_F(Startup, APanicWhileBuildingTheContextWritesOneLineAndShowsNoWindow) {
  auto runner = [](desktop::Builder, desktop::Context) -> Expected<int, desktop::RunError> {
    std::fputs("the shell ran\n", stderr);
    return 0;
  };
  auto panicking = []() -> Expected<desktop::Context, std::string> { throw std::runtime_error("bad version text"); };
  EXPECT_EXIT(run_app(parts_with(runner, panicking)), ExitedWithCode(101),
              StrEq("creating the generated application context panicked: bad version text\n"));
  auto failing = []() -> Expected<desktop::Context, std::string> { return fail(std::string("bad dev address")); };
  EXPECT_EXIT(run_app(parts_with(runner, failing)), ExitedWithCode(101),
              StrEq("creating the generated application context panicked: bad dev address\n"));
}

TEST_F(Startup, AShellThatCannotBeBuiltEndsWith101) {
  auto runner = [](desktop::Builder, desktop::Context) -> Expected<int, desktop::RunError> {
    return fail(desktop::RunError{desktop::RunError::Stage::build, "cannot open the display"});
  };
  EXPECT_EXIT(run_app(parts_with(runner)), ExitedWithCode(101),
              StrEq("error while running VornAI管理器: cannot open the display\n"));
}

TEST_F(Startup, AFailingUpdaterRegistrationEndsWith101AfterTheWindowExists) {
  // No updater section: registering the updater fails, so the set-up step fails.
  EXPECT_EXIT(run_app(parts_with(fake_runner(0))), ExitedWithCode(101),
              ::testing::StartsWith(desktop::setup_failure_text("plug-in updater: ")));
}

TEST_F(Startup, TheLoopsExitCodeEndsTheProcess) {
  EXPECT_EXIT(run_app(parts_with(fake_runner(0), context_with_updater)), ExitedWithCode(0), StrEq(""));
  EXPECT_EXIT(run_app(parts_with(fake_runner(7), context_with_updater)), ExitedWithCode(7), StrEq(""));
}

TEST_F(Startup, SetupRegistersTheUpdaterThenTheProcessPlugin) {
  desktop::FakeShell shell(desktop::Builder().setup(setup_app), *context_with_updater());
  ASSERT_TRUE(shell.setup());
  EXPECT_TRUE(shell.app().has_plugin("updater"));
  EXPECT_TRUE(shell.app().has_plugin("process"));

  desktop::FakeShell failing(desktop::Builder().setup(setup_app), desktop::fake_context());
  EXPECT_FALSE(failing.setup());
  EXPECT_FALSE(failing.app().has_plugin("updater"));
  EXPECT_FALSE(failing.app().has_plugin("process"));
}

TEST_F(Startup, SetupUndoesAnInstallThatAnEarlierRunLeftUnfinished) {
  test_support::TempDir dir;
  test_support::ScopedEnv data_home{"XDG_DATA_HOME", dir.path().string()};
  const auto data = dir / "com.vorn.castwell";
  {
    desktop::FakeShell shell(desktop::Builder().setup(setup_app), *context_with_updater());
    ASSERT_TRUE(shell.setup());
    EXPECT_FALSE(std::filesystem::exists(data));  // nothing to undo: nothing is created
  }
  const auto staging = data / "assets" / ".castwell-staging-vorn-tool-7";
  test_support::write_file(staging / "payload" / "big.bin", "unpacked when the process died");
  test_support::write_file(data / "install-journal" / "vorn-tool-7.journal",
                           "{\"item_id\":\"vorn-tool\",\"version\":\"1.2.0\"}\n"
                           "{\"step\":\"temporary\",\"from\":\"" + staging.string() + "\"}\n");
  desktop::FakeShell shell(desktop::Builder().setup(setup_app), *context_with_updater());
  ASSERT_TRUE(shell.setup());
  EXPECT_FALSE(std::filesystem::exists(staging));
  EXPECT_TRUE(std::filesystem::is_empty(data / "install-journal"));
}

// A state file that SQLite finds is not a database made every command fail. The set-up step moves it aside under
// its name and the time, begins a fresh one and leaves installed files alone; the workspace answers of this run name
// where the old file went, and those of another data folder keep their four keys.
TEST_F(Startup, SetupSetsADamagedStateFileAsideAndTheWorkspaceAnswersNameIt) {
  test_support::TempDir dir;
  test_support::ScopedEnv data_home{"XDG_DATA_HOME", dir.path().string()};
  const auto data = dir / "com.vorn.castwell";
  const std::string damaged(4096, 'j');
  test_support::write_file(data / "state.sqlite", damaged);
  test_support::write_file(dir / "Plugins" / "tool" / "main.rb", "installed before");
  auto answer = [](desktop::FakeShell& shell, const std::string& command, nlohmann::json args) {
    auto reply = shell.call(command, std::move(args));
    EXPECT_TRUE(reply && reply->ok) << (reply ? reply->json : "unanswered");
    return reply && reply->ok ? nlohmann::json::parse(reply->json) : nlohmann::json();
  };

  desktop::FakeShell shell(desktop::Builder().setup(setup_app).invoke_handler(dispatch_command),
                           *context_with_updater());
  ASSERT_TRUE(shell.setup());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(data)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "state.sqlite");
  EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(state\.sqlite\.corrupt-\d{8}T\d{6}Z)"))) << names[1];
  const auto moved = data / names[1];
  EXPECT_EQ(test_support::read_file(moved), damaged);
  EXPECT_EQ(test_support::read_file(dir / "Plugins" / "tool" / "main.rb"), "installed before");

  const nlohmann::json state = answer(shell, "workspace_state", nlohmann::json::object());
  EXPECT_EQ(state["installed"], nlohmann::json::array());
  EXPECT_EQ(state["state_path"], (data / "state.sqlite").string());
  EXPECT_EQ(state["damaged_state_path"], moved.string());
  core::InstalledItem item{"tool", core::PackageKind::Plugin, "1", dir / "Plugins", std::nullopt,
                           {dir / "Plugins" / "tool"}, {}, 1};
  ASSERT_TRUE(core::upsert_installed_item(*core::open_state_store(data / "state.sqlite"), item));
  const nlohmann::json after = answer(shell, "uninstall_item", {{"itemId", "tool"}});
  EXPECT_EQ(after["damaged_state_path"], moved.string());

  test_support::TempDir other;
  test_support::ScopedEnv other_home{"XDG_DATA_HOME", other.path().string()};
  ASSERT_TRUE(core::open_state_store(other / "com.vorn.castwell" / "state.sqlite"));
  desktop::FakeShell healthy(desktop::Builder().setup(setup_app).invoke_handler(dispatch_command),
                             *context_with_updater());
  ASSERT_TRUE(healthy.setup());
  const nlohmann::json plain = answer(healthy, "workspace_state", nlohmann::json::object());
  EXPECT_EQ(plain.size(), 4u) << plain;
  EXPECT_FALSE(plain.contains("damaged_state_path"));
}

// An install that had moved every file when the process died, whose record went with a damaged state file: the
// fresh state file does not list it, yet its files are kept as they are (only its staging folder and journal go).
// An install that had not finished is still undone.
TEST_F(Startup, SetupKeepsTheActivatedInstallsWhoseRecordsWentWithADamagedStateFile) {
  test_support::TempDir dir;
  test_support::ScopedEnv data_home{"XDG_DATA_HOME", dir.path().string()};
  const auto data = dir / "com.vorn.castwell";
  const auto assets = data / "assets";
  test_support::write_file(data / "state.sqlite", std::string(4096, 'j'));
  const auto journal_of = [&](const std::string& id, const std::string& stamp, bool activated) {
    const auto staging = assets / (".castwell-staging-" + id + "-" + stamp);
    test_support::write_file(staging / "leftover.tmp", "staged");
    test_support::write_file(assets / id / "pack.bin", "placed " + id);
    std::string text = "{\"item_id\":\"" + id + "\",\"version\":\"1.0.0\",\"target\":\"" + assets.string() +
                       "\"}\n"
                       "{\"step\":\"temporary\",\"from\":\"" + staging.string() + "\"}\n"
                       "{\"step\":\"place\",\"from\":\"" + (staging / id).string() + "\",\"to\":\"" +
                       (assets / id).string() + "\"}\n";
    if (activated) text += "{\"activated\":true}\n";
    test_support::write_file(data / "install-journal" / (id + "-" + stamp + ".journal"), text);
    return staging;
  };
  const auto finished_staging = journal_of("finished-pack", "100", true);
  const auto unfinished_staging = journal_of("unfinished-pack", "200", false);

  desktop::FakeShell shell(desktop::Builder().setup(setup_app).invoke_handler(dispatch_command),
                           *context_with_updater());
  ASSERT_TRUE(shell.setup());
  EXPECT_EQ(test_support::read_file(assets / "finished-pack" / "pack.bin"), "placed finished-pack");
  EXPECT_FALSE(std::filesystem::exists(finished_staging));
  EXPECT_FALSE(std::filesystem::exists(assets / "unfinished-pack"));
  EXPECT_FALSE(std::filesystem::exists(unfinished_staging));
  EXPECT_TRUE(std::filesystem::is_empty(data / "install-journal"));
}

// The host folder as the user sees it: everything but the program's set-aside folders, and how many of those.
std::pair<test_support::FolderTree, size_t> host_without_set_aside(const std::filesystem::path& host) {
  test_support::FolderTree tree = test_support::folder_tree(host);
  std::set<std::string> set_aside;
  for (auto it = tree.begin(); it != tree.end();) {
    const std::string top = it->first.substr(0, it->first.find('/'));
    if (top.starts_with(".castwell-discard-")) {
      set_aside.insert(top);
      it = tree.erase(it);
    } else {
      ++it;
    }
  }
  return {tree, set_aside.size()};
}

// Waits until `done` holds, as a deletion in the background goes on; false when it still does not after a minute.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The paths below `folder` that the calls deleted.
std::vector<std::string> deleted_below(const std::vector<os::FsCall>& calls, const std::filesystem::path& folder) {
  std::vector<std::string> deleted;
  for (const os::FsCall& call : calls)
    if ((call.op == os::FsOp::RemoveFile || call.op == os::FsOp::RemoveDir) &&
        call.path.string().starts_with(folder.string() + "/"))
      deleted.push_back(call.path.string());
  return deleted;
}

// The program was killed while it placed a large .rbz over its earlier version. At the next start the set-up step
// gives the host folder its earlier version back, moving what the install had placed and unpacked aside with one
// rename each, and deletes none of it: the window's first page does not wait for the blocks of every file to be
// freed. The set-aside folder goes in the background afterwards.
TEST_F(Startup, AfterAKillMidPlacementTheFirstPageComesBeforeTheInstallsFilesAreDeleted) {
  test_support::TempDir dir;
  test_support::ScopedEnv data_home{"XDG_DATA_HOME", dir.path().string()};
  const auto data = dir / "com.vorn.castwell";
  const auto host = data / "assets";  // a folder installs write in on every machine
  constexpr int kEntries = 60;
  auto request = [&](const std::string& version) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < kEntries; ++i) files.emplace_back("e" + std::to_string(i) + ".rb", version + " " + std::to_string(i));
    const auto package = dir / ("tool-" + version + ".rbz");
    test_support::write_deflate_zip(package, files);
    core::InstallRequest r;
    r.item.id = "vorn-tool";
    r.item.name = "Vorn Tool";
    r.item.kind = core::PackageKind::Plugin;
    r.item.format = core::PackageFormat::RbzPlugin;
    r.item.host = core::PluginHost::SketchUp;
    r.item.version = version;
    r.item.download_url = "https://dl.vorn.test/tool.rbz";
    r.item.install_name = "VornTool";
    r.item.size_bytes = std::filesystem::file_size(package);
    r.item.sha256 = *core::sha256_file(package);
    r.archive_path = package;
    r.target_dir = host;
    r.host_year = 2024;
    return r;
  };
  auto first = core::install_package(request("1.0"));
  ASSERT_TRUE(first) << core::to_string(first.error());
  ASSERT_TRUE(core::upsert_installed_item(*core::open_state_store(data / "state.sqlite"), *first));
  const test_support::FolderTree before = test_support::folder_tree(host);

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    core::InstallJournal journal(data / "install-journal", "vorn-tool", "2.0", host);
    core::InstallRequest second = request("2.0");
    second.journal = &journal;
    // Each entry is backed up and then moved in: half of the moves are made.
    os::ScopedFault crash({.op = os::FsOp::Rename, .nth = kEntries, .kill = true});
    (void)core::install_package(second);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_NE(test_support::folder_tree(host), before);

  os::ScopedFsTrace trace;
  desktop::FakeShell shell(desktop::Builder().setup(setup_app), *context_with_updater());
  ASSERT_TRUE(shell.setup());
  const std::vector<std::string> before_page = deleted_below(trace.calls(), host);
  EXPECT_TRUE(before_page.empty()) << before_page.size() << " deleted, the first " << before_page.front();
  const auto [restored, set_aside] = host_without_set_aside(host);
  EXPECT_EQ(restored, before);
  EXPECT_EQ(set_aside, 1u);
  EXPECT_TRUE(std::filesystem::is_empty(data / "install-journal"));

  shell.page_loaded();  // the window is up
  EXPECT_TRUE(eventually([&] { return test_support::folder_tree(host) == before; }));
  EXPECT_GE(deleted_below(trace.calls(), host).size(), static_cast<size_t>(kEntries));
}

// A start finds set-aside folders whose deletion an earlier run did not finish (the program ended first): they
// are deleted once the window's first page has loaded, not before.
TEST_F(Startup, SetAsideFoldersThatAnEarlierRunLeftAreDeletedAfterTheFirstPage) {
  test_support::TempDir dir;
  test_support::ScopedEnv data_home{"XDG_DATA_HOME", dir.path().string()};
  const auto host = dir / "com.vorn.castwell" / "assets";
  const auto left = host / ".castwell-discard-vorn-tool-1797538161294927586";
  for (int i = 0; i < 20; ++i) test_support::write_file(left / std::to_string(i) / "file.rb", "cut short");
  test_support::write_file(host / "VornAssets" / "scene.obj", "installed");

  desktop::FakeShell shell(desktop::Builder().setup(setup_app), *context_with_updater());
  ASSERT_TRUE(shell.setup());
  EXPECT_TRUE(std::filesystem::exists(left / "19" / "file.rb"));
  shell.page_loaded();
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(left); }));
  EXPECT_EQ(test_support::read_file(host / "VornAssets" / "scene.obj"), "installed");
}

TEST(ConfigThread, RunsWithAnEightMebibyteStackAndItsName) {
  std::size_t stack = 0;
  std::string name;
  auto spawned = os_thread_spawner()(kConfigThreadName, kConfigThreadStackBytes, [&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
  });
  ASSERT_TRUE(spawned);
  spawned->join();
  EXPECT_GE(stack, kConfigThreadStackBytes);
  EXPECT_EQ(name, kConfigThreadName);
}

#if !defined(__SANITIZE_ADDRESS__)
TEST_F(Startup, TheSystemRefusingTheStackEndsWith101) {
  auto refuse_big_stacks = [] {
    // Leave too little address space for an 8 MiB stack.
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    statm >> pages;
    rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    rlimit limit{now + 2 * 1024 * 1024, now + 2 * 1024 * 1024};
    setrlimit(RLIMIT_AS, &limit);
    run_app(parts_with(fake_runner(0)));
  };
  EXPECT_EXIT(refuse_big_stacks(), ExitedWithCode(101), ::testing::StartsWith("unable to create thread with 8MiB stack: "));
}
#endif

}  // namespace
}  // namespace castwell::app
