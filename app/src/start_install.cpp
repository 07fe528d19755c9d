/*
 * Checks a catalog item and prepares one install of it: the plug-in host and target folder are
 * chosen, a per-item claim is taken and the install context opened, then an InstallJob carrying
 * all of it is handed to the environment's worker starter and the task id is returned.
 * install_target_folders lists the assets folder, the CEP folder and the add-on folders of each
 * detected host, and detached_thread_starter turns a thread that cannot be started into an error
 * value.
 */
#include "castwell/app/start_install.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "castwell/app/detached_thread.hpp"
#include "castwell/app/install_worker.hpp"
#include "castwell/app/network_settings.hpp"
#include "castwell/app/workspace.hpp"
#include "castwell/core/catalog_rules.hpp"
#include "castwell/core/hosts.hpp"
#include "castwell/core/install.hpp"
#include "castwell/os/windows_view.hpp"

namespace castwell::app {
namespace {

// The newest detected installation of the host that meets its version floor.
core::Result<core::HostTarget> choose_host(const os::WindowsView& windows, core::PluginHost host) {
  // A value past the last enumerator is refused before enum_row uses it to index the host table.
  if (static_cast<std::size_t>(host) >= core::kEnumCount<core::PluginHost>) {
    return fail(core::CoreError::not_found("unknown host"));
  }
  const core::HostDetection& detection = core::enum_row(host).detection;
  // A failed detection is returned as the error; otherwise newest_supported picks among the
  // installations found.
  return detection.newest_supported(TRY(detection.detect(windows)));
}

// Photoshop's per-user CEP extensions folder; none without an APPDATA folder.
std::optional<std::filesystem::path> cep_extensions_folder(const os::WindowsView& windows) {
  auto appdata = os::windows_env_path(windows, "APPDATA");
  if (!appdata) return std::nullopt;
  return *appdata / "Adobe" / "CEP" / "extensions";
}

}  // namespace

std::vector<std::filesystem::path> install_target_folders(const AppPaths& paths, const os::WindowsView& windows) {
  // The assets folder is always listed, first; the CEP folder only when APPDATA resolves.
  std::vector<std::filesystem::path> folders{paths.assets_dir};
  if (auto cep = cep_extensions_folder(windows)) folders.push_back(std::move(*cep));
  for (const core::HostRow& host : core::kEnumRows<core::PluginHost>) {
    auto found = host.detection.detect(windows);
    if (!found) continue;  // a host that cannot be detected has no folder to name
    for (std::filesystem::path& folder : core::add_on_folders(*found)) folders.push_back(std::move(folder));
  }
  return folders;
}

DetachedStarter detached_thread_starter() {
  return [](std::function<void()> body) -> Expected<void, std::string> {
    Expected<void, std::string> started;
    // started stays a success unless this handler is called, writing the failure through the
    // reference it captures.
    start_detached_thread(std::move(body), [&started](const std::exception& error) {
      started = fail(std::string("无法启动安装任务：") + error.what());
    });
    return started;
  };
}

core::Result<void> check_version_for_file_name(std::string_view version) {
  for (char c : version) {
    // Each of these characters could make the file name reach another folder or end early; for
    // example version "../x" fails on its slash.
    if (c == '/' || c == '\\' || c == ':' || c == '\0') {
      return fail(core::CoreError::security_violation("version '" + std::string(version) +
                                                      "' cannot be part of a file name"));
    }
  }
  return {};
}

std::string download_file_name(const core::CatalogItem& item) {
  // Example: id "foo", version "1.2" and a format whose extension is "zip" give "foo-1.2.zip".
  return item.id + "-" + item.version + "." + std::string(core::enum_row(item.format).extension);
}

CommandOutcome<std::string> start_install(const desktop::AppHandle& app, core::CatalogItem item,
                                          const InstallEnvironment& env) {
  if (item.delivery == core::DeliveryMode::External) return fail(std::string(kExternalDeliveryText));
  // When a latest-release manifest is named, the synced release must be present and is applied to
  // the item before every check below.
  if (item.latest_manifest_url) {
    if (!item.latest_release) return fail(std::string(kReleaseNotSyncedText));
    TRY(core::apply_latest_release(item));
  }
  if (item.id.size() > kMaxItemIdBytes) return fail(std::string(kItemIdTooLongText));
  if (item.version.size() > kMaxVersionBytes) return fail(std::string(kVersionTooLongText));
  TRY(core::validate_catalog_item(item));
  // The version names the download file: it must not lead the file elsewhere, whoever sent it.
  TRY(check_version_for_file_name(item.version));
  if (item.download_url.find(kPlaceholderHost) != std::string::npos) {
    return fail(std::string(kPlaceholderPackageText));
  }

  std::unique_ptr<os::WindowsView> windows;  // set for a plug-in
  std::optional<core::HostTarget> host;
  if (item.kind == core::PackageKind::Plugin) {
    windows = env.windows();
    // Only plug-ins need a host; for other kinds windows stays null and host empty, which sends
    // them to the assets folder below.
    host = TRY(choose_host(*windows, item.host));
  }

  const AppPaths paths = TRY(app_paths(app));
  std::string task_id = install_task_id(item.id, item.version);
  std::filesystem::path download_path = paths.downloads_dir / download_file_name(item);

  std::filesystem::path target_dir;
  if (!host) {
    target_dir = paths.assets_dir;
  } else if (core::enum_row(item.format).folder == core::FormatFolder::CepExtensions) {
    auto extensions = cep_extensions_folder(*windows);
    if (!extensions) return fail(std::string(kNoAppDataText));
    target_dir = std::move(*extensions);
  } else {
    target_dir = host->add_on_folder;
  }

  // Two tasks of one item, in this program or another, would share its partial download and its target folder.
  auto claim = RunningInstallClaim::acquire(item.id, task_id, paths.journal_dir);
  // A claim that is not held means another task of this item is running; the install is refused
  // before the target is checked or the context opened.
  if (!claim.held()) return fail(std::string(kInstallRunningText));

  // The failure is marked as at the install target, so CommandError::text gives the
  // permission-denied advice for it.
  if (auto writable = core::check_target_writable(target_dir); !writable) {
    return fail(CommandError::at_install_target(std::move(writable.error())));
  }
  InstallContext context = TRY(open_install_context(paths.state_path, network_settings(app).http));

  // task_id is copied rather than moved into the job because it is still returned after the job is
  // handed over.
  auto job = std::make_shared<InstallJob>(InstallJob{.app = app,
                                                     .item = {},  // moved in once its id and version are copied
                                                     .task_id = task_id,
                                                     .item_id = item.id,
                                                     .version = item.version,
                                                     .download_path = std::move(download_path),
                                                     .target_dir = std::move(target_dir),
                                                     .journal_dir = paths.journal_dir,
                                                     .context = std::move(context),
                                                     .total_bytes = item.size_bytes,
                                                     .host_year = host ? std::optional(host->year) : std::nullopt,
                                                     .claim = std::move(claim)});
  job->item = std::move(item);

  // The job is handed over through a shared holder so that a thread that cannot be started leaves it here, where
  // dropping it frees the claim.
  TRY(env.start_worker([job]() mutable { install_task_worker(std::move(*job)); }));
  return task_id;
}

}  // namespace castwell::app
