// start_install: its refusals in order, the names and the target folder per host and format, the unsafe version,
// the item whose task still runs, and the worker thread that cannot be started.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include "castwell/app/start_install.hpp"
#include "castwell/app/startup.hpp"
#include "castwell/os/fault.hpp"
#include "castwell/testing/result_matchers.hpp"
#include "castwell/testing/wine_prefix.hpp"
#include "install_task_fixture.hpp"

namespace castwell::app {
namespace {

namespace fs = std::filesystem;
using test_support::FailedWithMessage;
using test_support::Succeeded;

// A machine with Photoshop 2025, SketchUp 2024 and 3ds Max 2025 in a wine prefix, and their user folders.
class StartInstallTest : public InstallTaskTest {
 protected:
  void SetUp() override {
    InstallTaskTest::SetUp();
    prefix.make_file("Program Files\\Adobe\\Adobe Photoshop 2025\\Photoshop.exe");
    prefix.make_file("Program Files\\SketchUp\\SketchUp 2024\\SketchUp.exe");
    prefix.make_file("Program Files\\Autodesk\\3ds Max 2025\\3dsmax.exe");
    prefix.make_dir("users\\me\\AppData\\Local\\Autodesk\\3dsMax\\2025 - 64bit\\ENU\\scripts");
  }

  using Variables = std::map<std::string, std::string, std::less<>>;

  test_support::FakeWinePrefix prefix;
  // The variables of the process environment that the Windows side sees, laid over the prefix.
  const Variables windows_variables = {
      {"ProgramFiles", "C:\\Program Files"},
      {"APPDATA", "C:\\users\\me\\AppData\\Roaming"},
      {"LOCALAPPDATA", "C:\\users\\me\\AppData\\Local"},
  };

  // start_install's environment: the Windows side is the prefix with `variables`; the worker is a real thread.
  InstallEnvironment environment(Variables variables) {
    InstallEnvironment env;
    env.windows = [this, variables = std::move(variables)]() -> std::unique_ptr<os::WindowsView> {
      return std::make_unique<os::WinePrefixView>(prefix.path(), [variables](std::string_view name) {
        auto found = variables.find(name);
        return found == variables.end() ? std::nullopt : std::optional<std::string>(found->second);
      });
    };
    return env;
  }
  InstallEnvironment environment() { return environment(windows_variables); }

  // Runs the command with a starter that keeps the worker's body instead of running it.
  CommandOutcome<std::string> start(core::CatalogItem item, Variables variables) {
    InstallEnvironment env = environment(std::move(variables));
    env.start_worker = [this](std::function<void()> body) -> Expected<void, std::string> {
      bodies.push_back(std::move(body));
      return {};
    };
    return start_install(shell.app(), std::move(item), env);
  }
  CommandOutcome<std::string> start(core::CatalogItem item) { return start(std::move(item), windows_variables); }
  std::vector<std::function<void()>> bodies;

  core::CatalogItem item_of(core::PackageKind kind, core::PluginHost host, core::PackageFormat format) {
    auto item = package_item({{"VornTool/", ""}, {"VornTool/a.txt", "a"}});
    item.kind = kind;
    item.host = host;
    item.format = format;
    return item;
  }
};

TEST_F(StartInstallTest, RefusalsComeInOrder) {
  auto good = package_item({{"VornTool/a.txt", "a"}});
  core::LatestRelease release{"https://dl.vorn.test/installer.json", "1.3.0", "https://dl.vorn.test/t.zip",
                              std::nullopt, std::nullopt, std::uint64_t{5}};
  struct Case {
    const char* name;
    std::function<void(core::CatalogItem&)> change;
    std::string text;
    // Variables set for this start only.
    Variables env = {};
  };
  // A drive letter that names no folder of the prefix: a value on it cannot be resolved.
  const std::string unmapped_appdata = "Q:\\users\\me\\AppData\\Roaming";
  const auto remove_host = [this](const char* below_c) { fs::remove_all(prefix.on_c(below_c)); };
  const std::vector<Case> cases = {
      {"external even with a manifest and a placeholder",
       [](core::CatalogItem& i) {
         i.delivery = core::DeliveryMode::External;
         i.latest_manifest_url = "x";
         i.download_url = "https://example.invalid/x.zip";
       },
       "该资源使用外部网盘链接，请点击“打开网盘”"},
      {"manifest without a release", [](core::CatalogItem& i) { i.latest_manifest_url = "https://dl.vorn.test/m"; },
       "最新版本源尚未同步，请先重新检测"},
      {"release without SHA-256",
       [&](core::CatalogItem& i) {
         i.latest_manifest_url = "https://dl.vorn.test/m";
         i.latest_release = release;
       },
       "verification failed: latest release for 'vorn-tool' does not provide SHA-256"},
      {"an id of more than 128 bytes", [](core::CatalogItem& i) { i.id = std::string(129, 'a'); },
       "项目 ID 超过 128 字节，无法安装"},
      {"an id of 50 MB that breaks a rule too", [](core::CatalogItem& i) { i.id = std::string(50 << 20, '/'); },
       "项目 ID 超过 128 字节，无法安装"},
      {"a version of more than 64 bytes", [](core::CatalogItem& i) { i.version = std::string(65, '1'); },
       "版本号超过 64 字节，无法安装"},
      {"a release whose version has more than 64 bytes",
       [&](core::CatalogItem& i) {
         i.latest_manifest_url = "https://dl.vorn.test/m";
         i.latest_release = release;
         i.latest_release->sha256 = std::string(64, 'a');
         i.latest_release->version = std::string(50 << 20, '2');
       },
       "版本号超过 64 字节，无法安装"},
      {"a catalog rule", [](core::CatalogItem& i) { i.version = " "; },
       "invalid catalog: item 'vorn-tool' has an empty version"},
      {"a version that leaves the downloads folder", [](core::CatalogItem& i) { i.version = "1/../../x"; },
       "security violation: version '1/../../x' cannot be part of a file name"},
      {"placeholder location", [](core::CatalogItem& i) { i.download_url = "https://example.invalid/x.zip"; },
       "当前为内置演示目录，尚未配置可下载包"},
      {"a host detection that fails",
       [](core::CatalogItem& i) {
         i.host = core::PluginHost::SketchUp;
         i.format = core::PackageFormat::RbzPlugin;
       },
       "not found: 无法确定当前用户的 APPDATA 目录",
       {{"APPDATA", unmapped_appdata}}},
      {"a CEP extension without a Windows APPDATA folder",
       [](core::CatalogItem& i) { i.format = core::PackageFormat::CepDirectory; }, "无法确定 Windows APPDATA 目录",
       {{"APPDATA", unmapped_appdata}}},
      // The cases below take the host's installations away, one host after another.
      {"a CEP extension without Photoshop 2025 or later",
       [&](core::CatalogItem& i) {
         i.format = core::PackageFormat::CepDirectory;
         remove_host("Program Files\\Adobe");
       },
       "not found: no Photoshop installation compatible with 2025+"},
      {"no compatible 3ds Max",
       [&](core::CatalogItem& i) {
         i.host = core::PluginHost::Max3ds;
         remove_host("Program Files\\Autodesk");
       },
       "not found: no 3ds Max installation compatible with 2024+"},
      {"no compatible SketchUp",
       [&](core::CatalogItem& i) {
         i.host = core::PluginHost::SketchUp;
         i.format = core::PackageFormat::RbzPlugin;
         remove_host("Program Files\\SketchUp");
       },
       "not found: no SketchUp installation compatible with 2021+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = good;
    c.change(item);
    Variables variables = windows_variables;
    for (const auto& [name, value] : c.env) variables[name] = value;
    EXPECT_THAT(start(item, variables), FailedWithMessage(c.text));
  }
  EXPECT_TRUE(bodies.empty());
  EXPECT_TRUE(shell.events().empty());
  EXPECT_FALSE(fs::exists(paths().state_path));  // nothing reached the database
}

TEST_F(StartInstallTest, IdsAndVersionsUpToTheirBoundsAreAccepted) {
  auto item = package_item({{"VornTool/a.txt", "a"}});
  item.id = std::string(127, 'v') + "中";  // 130 bytes: the bound counts bytes, not characters
  ASSERT_FALSE(start(item));
  item.id = std::string(125, 'v') + "中";
  item.version = std::string(63, '1') + "b";
  auto started = start(item);
  ASSERT_THAT(started, Succeeded());
  EXPECT_EQ(*started, item.id + "@" + item.version);
}

TEST_F(StartInstallTest, EveryUnsafeVersionIsRefusedBeforeAnyNameIsFormed) {
  for (const std::string& version : std::vector<std::string>{"1\\..\\x", "C:1", "a/b", std::string("1\0x", 3)}) {
    SCOPED_TRACE(version);
    auto item = package_item({{"VornTool/a.txt", "a"}});
    item.version = version;
    EXPECT_THAT(start(item), FailedWithMessage(::testing::StartsWith("security violation: ")));
  }
  EXPECT_TRUE(check_version_for_file_name("1.2.0-beta+7 ü"));
  EXPECT_FALSE(fs::exists(paths().downloads_dir));
}

TEST_F(StartInstallTest, NamesTargetAndHostYearPerHostAndFormat) {
  using K = core::PackageKind;
  using H = core::PluginHost;
  using F = core::PackageFormat;
  struct Case {
    K kind;
    H host;
    F format;
    fs::path target;
    const char* extension;
  };
  const fs::path roaming = prefix.on_c("users\\me\\AppData\\Roaming");
  const std::vector<Case> cases = {
      {K::Asset, H::Photoshop, F::ZipAsset, paths().assets_dir, "zip"},
      {K::Plugin, H::SketchUp, F::RbzPlugin, roaming / "SketchUp" / "SketchUp 2024" / "SketchUp" / "Plugins", "rbz"},
      {K::Plugin, H::Max3ds, F::ZipDirectory,
       prefix.on_c("users\\me\\AppData\\Local\\Autodesk\\3dsMax\\2025 - 64bit\\ENU\\scripts"), "zip"},
      {K::Plugin, H::Photoshop, F::CepDirectory, roaming / "Adobe" / "CEP" / "extensions", "zip"},
      {K::Plugin, H::Photoshop, F::ZipDirectory, prefix.on_c("Program Files\\Adobe\\Adobe Photoshop 2025\\Plug-ins"),
       "zip"},
  };
  // The start-up recovery trusts a journal only in one of these.
  const std::vector<fs::path> install_folders = install_target_folders(paths(), *environment().windows());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.string());
    EXPECT_NE(std::find(install_folders.begin(), install_folders.end(), c.target), install_folders.end());
    bodies.clear();
    auto item = item_of(c.kind, c.host, c.format);
    auto id = start(item);
    ASSERT_THAT(id, Succeeded());
    EXPECT_EQ(*id, "vorn-tool@1.2.0");
    EXPECT_TRUE(fs::is_directory(c.target));  // made by the write check
    EXPECT_EQ(download_file_name(item), std::string("vorn-tool-1.2.0.") + c.extension);
    ASSERT_EQ(bodies.size(), 1u);
    bodies[0]();  // runs the task to its end, which frees the item for the next case
    auto all = events();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[all.size() - 2]["status"], "installing");
    EXPECT_EQ(all[all.size() - 2]["target_path"], c.target.string());
    EXPECT_TRUE(fs::exists(paths().downloads_dir / download_file_name(item)));
  }
}

TEST_F(StartInstallTest, AssetsNeedNoHostAndThePlaceholderTestIsCaseSensitive) {
  // No host installation at all: an asset goes to the assets folder whatever its host.
  fs::remove_all(prefix.drive_c() / "Program Files");
  auto asset = item_of(core::PackageKind::Asset, core::PluginHost::SketchUp, core::PackageFormat::ZipAsset);
  asset.download_url = "https://downloads.EXAMPLE.INVALID/pack.zip";
  auto id = start(asset);
  ASSERT_THAT(id, Succeeded());
  EXPECT_EQ(*id, "vorn-tool@1.2.0");
  EXPECT_TRUE(fs::is_directory(paths().assets_dir));
  EXPECT_EQ(bodies.size(), 1u);
}

TEST_F(StartInstallTest, ADatabaseThatCannotBeOpenedRejectsTheCommandAndFreesTheItem) {
  auto item = package_item({{"VornTool/a.txt", "a"}});
  fs::create_directories(paths().state_path);  // a folder where the database file should be
  EXPECT_THAT(start(item), FailedWithMessage(::testing::StartsWith("unable to open database file")));
  EXPECT_TRUE(bodies.empty());
  EXPECT_TRUE(shell.events().empty());
  fs::remove(paths().state_path);
  EXPECT_TRUE(start(item));  // the refused start left the item free
}

TEST_F(StartInstallTest, ReleaseVersionNamesTheTask) {
  auto item = package_item({{"VornTool/a.txt", "a"}});
  item.latest_manifest_url = "https://dl.vorn.test/installer.json";
  item.latest_release = core::LatestRelease{"https://dl.vorn.test/installer.json", "1.4.0", item.download_url,
                                            std::nullopt, item.sha256, item.size_bytes};
  auto id = start(item);
  ASSERT_THAT(id, Succeeded());
  EXPECT_EQ(*id, "vorn-tool@1.4.0");
}

TEST_F(StartInstallTest, SecondStartOfARunningItemIsRefusedUntilTheTaskEnds) {
  auto item = package_item({{"VornTool/a.txt", "a"}});
  ASSERT_TRUE(start(item));
  auto other_version = item;
  other_version.version = "2.0.0";
  EXPECT_THAT(start(other_version), FailedWithMessage("该项目正在安装中，请等待当前任务结束"));
  ASSERT_EQ(bodies.size(), 1u);
  bodies[0]();
  EXPECT_EQ(events().back()["status"], "completed");
  EXPECT_TRUE(start(item));  // the same id again, once the task ended
}

// Another running program marks its task of an item by the item's lock file in the journal folder; its lock is
// that of another open file, which flock tells apart in one process as it does across two. A start of the item is
// refused while another program holds it, and holds it itself while its own task runs.
TEST_F(StartInstallTest, AnItemAnotherRunningProgramInstallsIsRefusedUntilItLetsGo) {
  auto item = package_item({{"VornTool/a.txt", "a"}});
  const fs::path lock_file = paths().journal_dir / (item.id + ".lock");
  ASSERT_TRUE(os::create_dir_all(paths().journal_dir));
  {
    auto other_program = os::LockFile::take(lock_file);
    ASSERT_TRUE(other_program && *other_program);
    EXPECT_THAT(start(item), FailedWithMessage("该项目正在安装中，请等待当前任务结束"));
    EXPECT_TRUE(bodies.empty());
    EXPECT_TRUE(rows().empty());
  }
  ASSERT_THAT(start(item), Succeeded());
  auto other_program = os::LockFile::take(lock_file);
  ASSERT_TRUE(other_program);
  EXPECT_FALSE(*other_program);  // held by this program's task
  ASSERT_EQ(bodies.size(), 1u);
  bodies[0]();
  EXPECT_EQ(events().back()["status"], "completed");
  EXPECT_FALSE(fs::exists(lock_file));  // it goes with the task
}

TEST_F(StartInstallTest, WorkerThatCannotStartRejectsTheCommandAndFreesTheItem) {
  auto item = package_item({{"VornTool/a.txt", "a"}});
  InstallEnvironment env = environment();
  env.start_worker = [](std::function<void()>) -> Expected<void, std::string> {
    return fail(std::string("无法启动安装任务：Resource temporarily unavailable"));
  };
  EXPECT_THAT(start_install(shell.app(), item, env),
              FailedWithMessage("无法启动安装任务：Resource temporarily unavailable"));
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(start(item));
}

TEST_F(StartInstallTest, RefusedWriteCheckGivesTheAdministratorHint) {
  auto item = item_of(core::PackageKind::Asset, core::PluginHost::Photoshop, core::PackageFormat::ZipAsset);
  os::ScopedFault denied({.op = os::FsOp::CreateDir, .error = EACCES});
  EXPECT_THAT(start(item), FailedWithMessage("没有权限写入安装目标目录：" + paths().assets_dir.string() +
                                             "。请关闭当前程序，右键最新版本程序选择“以管理员身份运行”，再点击“重试安装”。"));
}

TEST_F(StartInstallTest, RealThreadRunsTheTaskToItsEnd) {
  auto item = package_item({{"VornTool/a.txt", "a"}});
  ASSERT_TRUE(start_install(shell.app(), item, environment()));
  ASSERT_TRUE(test_support::wait_until([&] {
    auto all = shell.events();
    return !all.empty() && nlohmann::json::parse(all.back().payload_json)["status"] == "completed";
  }));
  EXPECT_EQ(rows().at(0).status, "completed");
}

TEST_F(StartInstallTest, TasksOfTwoItemsRunBesideTheCommandsOfTheMainThread) {
  // Two packages served over HTTPS, large enough for many progress steps; each task has its own thread,
  // connection and client, while the main thread keeps reading the workspace over connections of its own.
  std::string noise(2 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::vector<core::CatalogItem> items;
  for (const std::string id : {"vorn-tool", "vorn-other"}) {
    auto item = package_item({{id + "/", ""}, {id + "/data.bin", noise}}, id + ".zip");
    item.id = id;
    item.install_name = id;
    server.serve("/" + id + ".zip",
                 test_support::HttpsResponse::bytes(test_support::read_file(package_path(id + ".zip"))));
    item.download_url = server.url("/" + id + ".zip");
    items.push_back(item);
  }
  for (const auto& item : items) {
    ASSERT_THAT(start_install(shell.app(), item, environment()), Succeeded());
  }
  auto finished = [&](const std::string& task_id) {
    for (const auto& event : shell.events()) {
      auto payload = nlohmann::json::parse(event.payload_json);
      if (payload["task_id"] == task_id && (payload["status"] == "completed" || payload["status"] == "failed"))
        return true;
    }
    return false;
  };
  int reads = 0;
  ASSERT_TRUE(test_support::wait_until([&] {
    EXPECT_THAT(workspace_state(shell.app()), Succeeded());
    ++reads;
    return finished("vorn-tool@1.2.0") && finished("vorn-other@1.2.0");
  }));
  EXPECT_GT(reads, 0);

  auto state = workspace_state(shell.app());
  ASSERT_THAT(state, Succeeded());
  ASSERT_EQ(state->installed.size(), 2u);
  EXPECT_EQ(state->installed[0].item_id, "vorn-other");
  EXPECT_EQ(state->installed[1].item_id, "vorn-tool");
  ASSERT_EQ(state->downloads.size(), 2u);
  for (const auto& row : state->downloads) {
    EXPECT_EQ(row.status, "completed") << row.task_id << ": " << row.error.value_or("");
  }
  for (const auto& item : items) {
    const fs::path folder = prefix.on_c("Program Files\\Adobe\\Adobe Photoshop 2025\\Plug-ins") / item.id;
    EXPECT_EQ(test_support::read_file(folder / "data.bin"), noise) << item.id;
  }
}

// Two journals of installs that died while unpacking: one in Photoshop's plug-ins folder, one in a folder that no
// install on this machine writes in. Only the first is acted on; the second is left as it is and reported.
TEST_F(StartInstallTest, TheStartUpRecoveryActsOnlyInTheFoldersInstallsWriteIn) {
  const fs::path plug_ins = prefix.on_c("Program Files\\Adobe\\Adobe Photoshop 2025\\Plug-ins");
  const fs::path elsewhere = dir / "elsewhere";
  const fs::path trusted = paths().journal_dir / "vorn-tool-7.journal";
  const fs::path untrusted = paths().journal_dir / "vorn-tool-8.journal";
  for (const auto& [folder, journal] : {std::pair{plug_ins, trusted}, std::pair{elsewhere, untrusted}}) {
    const fs::path staging = folder / ".castwell-staging-vorn-tool-7";
    test_support::write_file(staging / "payload" / "a.txt", "unpacked when the process died");
    test_support::write_file(journal, nlohmann::json{{"item_id", "vorn-tool"}, {"version", "1.2.0"}, {"target", folder}}.dump() +
                                     "\n" + nlohmann::json{{"step", "temporary"}, {"from", staging}}.dump() + "\n");
  }
  InterruptedInstallRecovery how;
  how.windows = environment().windows;
  ::testing::internal::CaptureStderr();
  recover_interrupted_installs(shell.app(), how);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(plug_ins / ".castwell-staging-vorn-tool-7"));
  EXPECT_FALSE(fs::exists(trusted));
  EXPECT_EQ(test_support::read_file(elsewhere / ".castwell-staging-vorn-tool-7" / "payload" / "a.txt"),
            "unpacked when the process died");
  EXPECT_TRUE(fs::exists(untrusted));
  EXPECT_EQ(log, "an install journal names what no install could have written (left untouched): " +
                     untrusted.string() + ": its target " + elsewhere.string() +
                     " is not a folder installs write in\n");
}

}  // namespace
}  // namespace castwell::app
