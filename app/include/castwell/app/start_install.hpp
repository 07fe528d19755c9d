#pragma once
// The page command start_install: checks the item, resolves its release, picks the host installation and the
// target folder, names the task and the download file, proves the target writable, opens the task's database
// connection and package client, and starts a detached worker thread. It answers with the task id at once.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "castwell/app/user_error.hpp"
#include "castwell/app/workspace.hpp"
#include "castwell/core/catalog.hpp"
#include "castwell/core/error.hpp"
#include "castwell/desktop/shell.hpp"
#include "castwell/os/expected.hpp"
#include "castwell/os/windows_view.hpp"

namespace castwell::app {

inline constexpr std::string_view kExternalDeliveryText = "该资源使用外部网盘链接，请点击“打开网盘”";
inline constexpr std::string_view kReleaseNotSyncedText = "最新版本源尚未同步，请先重新检测";
inline constexpr std::string_view kPlaceholderPackageText = "当前为内置演示目录，尚未配置可下载包";
inline constexpr std::string_view kNoAppDataText = "无法确定 Windows APPDATA 目录";
inline constexpr std::string_view kPlaceholderHost = "example.invalid";
// Ids and versions name the task row, the download file and the staging and backup folders, and every listing
// carries the rows: beyond these bounds an item is refused before anything is stored.
inline constexpr std::size_t kMaxItemIdBytes = 128;
inline constexpr std::size_t kMaxVersionBytes = 64;
inline constexpr std::string_view kItemIdTooLongText = "项目 ID 超过 128 字节，无法安装";
inline constexpr std::string_view kVersionTooLongText = "版本号超过 64 字节，无法安装";

// Starts `body` on a new detached thread; the reason as a text when no thread can be started.
using DetachedStarter = std::function<Expected<void, std::string>(std::function<void()> body)>;
// A thread of its own (start_detached_thread); the reason reads 无法启动安装任务： and what the failure said.
DetachedStarter detached_thread_starter();

// What start_install takes from the machine; the program's own by default, tests replace any part.
struct InstallEnvironment {
  // The Windows side, for the host detection and the APPDATA folder of Photoshop's CEP extensions: made afresh
  // for each start of a plug-in (an asset needs none).
  std::function<std::unique_ptr<os::WindowsView>()> windows = os::default_windows_view;
  DetachedStarter start_worker = detached_thread_starter();
};

// The task id, or why the install could not start.
CommandOutcome<std::string> start_install(const desktop::AppHandle& app, core::CatalogItem item,
                                          const InstallEnvironment& env = {});

// Every folder start_install may choose as an install target on this machine now: the assets folder, Photoshop's
// CEP extensions folder, and the add-on folder of every detected installation of every host (a host whose detection
// fails adds none).
std::vector<std::filesystem::path> install_target_folders(const AppPaths& paths, const os::WindowsView& windows);

// A version may become part of a file name: one holding "/", "\", ":" or NUL is SecurityViolation.
core::Result<void> check_version_for_file_name(std::string_view version);

// "{item id}-{version}.{extension}" with the extension of the item's format: "rbz" for an rbz_plugin, "zip" for the
// other formats.
std::string download_file_name(const core::CatalogItem& item);

}  // namespace castwell::app
