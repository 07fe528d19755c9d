#pragma once
// One install task: its job (everything the worker thread owns), the progress event the page receives
// ("install-task-updated"), the register of items whose task runs in this process, and the worker itself with its
// download and install phases.
//
// A task keeps two records that differ on purpose: its row in download_tasks, written when a phase begins and ends
// (queued, completed, installing, failed; never downloading), and its events, sent when it starts, on every progress
// step of the download, between the phases and at the end.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "castwell/core/catalog.hpp"
#include "castwell/core/download.hpp"
#include "castwell/core/enums.hpp"
#include "castwell/core/error.hpp"
#include "castwell/core/http.hpp"
#include "castwell/core/json.hpp"
#include "castwell/core/set_aside.hpp"
#include "castwell/core/state_store.hpp"
#include "castwell/core/state_records.hpp"
#include "castwell/desktop/shell.hpp"
#include "castwell/os/fs.hpp"

namespace castwell::app {

inline constexpr std::string_view kInstallTaskEventName = "install-task-updated";

// The text a refused second start of an item gets while its first task still runs.
inline constexpr std::string_view kInstallRunningText = "该项目正在安装中，请等待当前任务结束";
inline constexpr std::string_view kUninstallWhileInstallingText = "该项目的安装任务仍在进行，请等待任务结束后再卸载";
// How a task row left queued or installing by an earlier run of the program is shown.
inline constexpr std::string_view kInterruptedTaskText = "任务在上次运行时中断，请重试安装";

// The payload of install-task-updated.
struct InstallTaskEvent {
  std::string task_id;
  std::string item_id;
  std::string version;
  core::TaskStatus status = core::TaskStatus::Queued;
  uint64_t downloaded_bytes = 0;
  uint64_t total_bytes = 0;
  std::optional<std::string> error;                // only on failed
  std::optional<std::filesystem::path> target_path;  // only on installing and completed

  friend bool operator==(const InstallTaskEvent&, const InstallTaskEvent&) = default;
};

// One compact JSON object, the eight keys in declaration order, absent values as null. A target path that is not
// valid Unicode fails with "path contains invalid UTF-8 characters".
core::JsonResult<std::string> serialize_install_task_event(const InstallTaskEvent& event);

// ---- the items with a running task
//
// Two tasks of one item would share its partial download and its target folder, so an item runs one task at a
// time, and an uninstall waits for none: it is refused while a task of the item runs. A claim is held by the job
// from the start of the command until just before the task's final event. It keeps the item in this process's
// register and, given a lock folder, holds the item's lock file there ("<item id>.lock", os::LockFile), so that a
// second running program keeps off the item as well.
class RunningInstallClaim {
 public:
  RunningInstallClaim() = default;
  // Claims the item for the task; an empty claim (`held()` false) when a task of the item already runs, here or in
  // a program that holds its lock file in `lock_folder`. A lock file that cannot be made (an id that cannot name a
  // file, a folder that cannot be written) leaves the claim to this process alone.
  static RunningInstallClaim acquire(std::string item_id, std::string task_id,
                                     const std::filesystem::path& lock_folder = {});
  RunningInstallClaim(RunningInstallClaim&& other) noexcept;
  RunningInstallClaim& operator=(RunningInstallClaim&& other) noexcept;
  RunningInstallClaim(const RunningInstallClaim&) = delete;
  RunningInstallClaim& operator=(const RunningInstallClaim&) = delete;
  ~RunningInstallClaim();

  bool held() const noexcept { return held_; }
  // Frees the item; later calls do nothing.
  void release() noexcept;

 private:
  std::string item_id_;
  bool held_ = false;
  std::optional<os::LockFile> lock_;
};

// True when a task with this id is run by a worker of this process right now.
bool is_install_task_running(std::string_view task_id);

// Task rows as the page should see them: a row that is not final (queued or installing) and that no worker of this
// process runs was left by a run of the program that ended during the task; it is shown as failed with
// kInterruptedTaskText. A task of this process whose last row could not be written (a full disk, a locked
// database) is shown as that row instead. `store` is the database the rows were read from. The stored rows are not
// changed.
void mark_interrupted_tasks(const core::StateStore& store, std::vector<core::DownloadTask>& tasks);

// ---- the job

// The task's own database connection and package client, opened on the command thread, used by the worker only.
struct InstallContext {
  core::StateStore store;
  core::HttpClient client;
};

// Opens the state store at `state_path`, then the package client with `http` (the store is closed again when that
// fails).
core::Result<InstallContext> open_install_context(const std::filesystem::path& state_path,
                                                  const core::HttpSettings& http);

struct InstallJob {
  desktop::AppHandle app;
  core::CatalogItem item;  // checked, with its latest release applied; the install phase hands it to the installer
  std::string task_id;
  std::string item_id;
  std::string version;
  std::filesystem::path download_path;
  std::filesystem::path target_dir;
  std::filesystem::path journal_dir;  // where the install keeps its journal
  InstallContext context;
  uint64_t total_bytes = 0;
  std::optional<uint16_t> host_year;  // the year of the installation chosen for a plug-in; none for an asset
  RunningInstallClaim claim;
};

// The thread body: the download phase, then the install phase, with their events and rows. It never throws.
void install_task_worker(InstallJob job) noexcept;

// The download phase: validates the job's item again, writes the queued row, downloads with `progress`, writes the
// completed or failed row.
core::Result<core::DownloadOutcome> run_download_phase(InstallJob& job, const core::DownloadProgress& progress);

// The install phase: writes the installing row, hands the job's item to the installer (the job no longer holds it
// afterwards), stores the installed item, writes the completed row (or the failed row). The install keeps its
// journal in the job's journal folder: an install that fails, or whose item cannot be stored, is undone by it, so
// the target holds nothing that no record lists; a stored one finishes it. What a failed install takes away (the
// entries it had placed, its staging folder with the unpacked rest) is moved into `leftovers`, for the worker to
// delete once the task has reported its failure. Before anything is written, a journal that an earlier, unfinished
// install of the item into the same folder left is dealt with (core::settle_item_journals); when it has to be kept,
// the install fails with that error.
core::Result<core::InstalledItem> run_install_phase(InstallJob& job, std::filesystem::path archive_path,
                                                    core::SetAside& leftovers);

// "{item id}@{version}".
std::string install_task_id(std::string_view item_id, std::string_view version);

}  // namespace castwell::app
