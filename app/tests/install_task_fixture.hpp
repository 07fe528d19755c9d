#pragma once
// A temporary application data folder, a fake shell that records events, and packages on disk or on a loopback
// HTTPS server, for the tests of start_install and the install worker.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "castwell/app/install_worker.hpp"
#include "castwell/app/network_settings.hpp"
#include "castwell/app/workspace.hpp"
#include "castwell/core/http.hpp"
#include "castwell/core/sha256.hpp"
#include "castwell/desktop/fake_shell.hpp"
#include "castwell/testing/https_server.hpp"
#include "castwell/testing/scoped_env.hpp"
#include "castwell/testing/temp_dir.hpp"
#include "castwell/testing/zip_writer.hpp"

namespace castwell::app {

class InstallTaskTest : public ::testing::Test {
 public:
  using Files = std::vector<std::pair<std::string, std::string>>;

 protected:
  // The program's context with the server's authority as the one extra trust of its clients. libcurl itself is
  // started once for the test program (http_runtime_env.cpp).
  static desktop::Context trusting(const test_support::HttpsServer& server) {
    desktop::Context context = desktop::fake_context();
    NetworkSettings network;
    network.http.trust = core::HttpTrust{server.ca_file(), {}};
    context.program = std::move(network);
    return context;
  }

  test_support::TempDir dir;
  test_support::ScopedEnv data_home{"XDG_DATA_HOME", (dir / "data").string()};
  test_support::HttpsServer server;
  desktop::FakeShell shell{desktop::Builder(), trusting(server)};
  std::filesystem::path target = dir / "target";

  AppPaths paths() { return *app_paths(shell.app()); }

  // A package file made from `files`, and a direct Photoshop zip plug-in item that names it by `url`.
  core::CatalogItem package_item(const Files& files, const std::string& name = "package.zip") {
    std::filesystem::path package = dir / "packages" / name;
    test_support::write_deflate_zip(package, files);
    core::CatalogItem item;
    item.id = "vorn-tool";
    item.name = "Vorn Tool";
    item.kind = core::PackageKind::Plugin;
    item.format = core::PackageFormat::ZipDirectory;
    item.host = core::PluginHost::Photoshop;
    item.version = "1.2.0";
    item.download_url = "file://" + package.string();
    item.sha256 = *core::sha256_file(package);
    item.size_bytes = std::filesystem::file_size(package);
    item.install_name = "VornTool";
    return item;
  }
  std::filesystem::path package_path(const std::string& name = "package.zip") { return dir / "packages" / name; }

  // A job as start_install builds it, for a plug-in with Photoshop 2025.
  InstallJob job_for(core::CatalogItem item) {
    auto context = open_install_context(paths().state_path, network_settings(shell.app()).http);
    EXPECT_TRUE(context) << core::to_string(context.error());
    const std::string task_id = install_task_id(item.id, item.version);
    InstallJob job{.app = shell.app(),
                   .item = item,
                   .task_id = task_id,
                   .item_id = item.id,
                   .version = item.version,
                   .download_path = paths().downloads_dir / (item.id + "-" + item.version + ".zip"),
                   .target_dir = target,
                   .journal_dir = paths().journal_dir,
                   .context = std::move(*context),
                   .total_bytes = item.size_bytes,
                   .host_year = 2025,
                   .claim = {}};
    return job;
  }

  // A job as start_install builds it for the item as an asset pack, into the assets folder.
  InstallJob asset_job_for(core::CatalogItem item) {
    item.kind = core::PackageKind::Asset;
    item.format = core::PackageFormat::ZipAsset;
    InstallJob job = job_for(std::move(item));
    job.target_dir = paths().assets_dir;
    job.host_year = std::nullopt;
    return job;
  }

  // The events recorded so far, parsed.
  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    for (const auto& event : shell.events()) {
      EXPECT_EQ(event.name, kInstallTaskEventName);
      out.push_back(nlohmann::json::parse(event.payload_json));
    }
    return out;
  }
  static std::vector<std::string> statuses(const std::vector<nlohmann::json>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(event["status"]);
    return out;
  }

  std::vector<core::DownloadTask> rows() {
    auto store = core::open_state_store(paths().state_path);
    return *core::list_download_tasks(*store);
  }
  std::vector<core::InstalledItem> installed() {
    auto store = core::open_state_store(paths().state_path);
    return *core::list_installed_items(*store);
  }

  // The last event and the one stored row of a task that failed: both "failed" with these byte counts.
  // Returns the event's error text and the row's.
  std::pair<std::string, std::string> expect_failed(uint64_t downloaded, uint64_t total) {
    const auto all = events();
    const auto stored = rows();
    EXPECT_FALSE(all.empty());
    EXPECT_EQ(stored.size(), 1u);
    if (all.empty() || stored.size() != 1) return {};
    const nlohmann::json& last = all.back();
    EXPECT_EQ(last["status"], "failed");
    EXPECT_EQ(last["downloaded_bytes"], downloaded);
    EXPECT_EQ(last["total_bytes"], total);
    EXPECT_EQ(stored[0].status, "failed");
    EXPECT_EQ(stored[0].downloaded_bytes, downloaded);
    EXPECT_EQ(stored[0].total_bytes, total);
    EXPECT_TRUE(last["error"].is_string());
    EXPECT_TRUE(stored[0].error.has_value());
    return {last["error"].is_string() ? last["error"].get<std::string>() : "", stored[0].error.value_or("")};
  }
};

}  // namespace castwell::app
