#include "castwell/app/install_worker.hpp"

#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "castwell/app/user_error.hpp"
#include "castwell/core/archive.hpp"
#include "castwell/core/catalog_rules.hpp"
#include "castwell/core/install.hpp"
#include "castwell/core/install_journal.hpp"
#include "castwell/core/set_aside.hpp"

namespace castwell::app {
namespace {

// ---- the register of running tasks: item id -> the task id its worker runs

struct RunningTasks {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> by_item;
};

RunningTasks& running_tasks() {
  // Never destroyed: detached workers may still release their claims while the process ends.
  static RunningTasks* tasks = new RunningTasks();
  return *tasks;
}

// ---- rows that could not be written: (database file, task id) -> the row the task's last write meant to store

struct UnwrittenRows {
  std::mutex mutex;
  std::map<std::pair<std::filesystem::path, std::string>, core::DownloadTask> by_task;
};

UnwrittenRows& unwritten_rows() {
  static UnwrittenRows* rows = new UnwrittenRows();  // never destroyed, as the running tasks
  return *rows;
}

using core::TaskStatus;

// What every event of one task shares, and the send whose outcome is ignored.
class TaskEvents {
 public:
  explicit TaskEvents(const InstallJob& job) : job_(job) {}

  void send(TaskStatus status, uint64_t downloaded, std::optional<std::string> error = std::nullopt,
            std::optional<std::filesystem::path> target = std::nullopt) const noexcept {
    try {
      InstallTaskEvent event{job_.task_id, job_.item_id,     job_.version,     status,
                             downloaded,   job_.total_bytes, std::move(error), std::move(target)};
      auto json = serialize_install_task_event(event);
      if (!json) return;  // a path that cannot be written: this event is not sent
      (void)job_.app.emit(kInstallTaskEventName, std::move(*json));
    } catch (...) {
      // A failed send is neither retried nor reported; the task goes on.
    }
  }

 private:
  const InstallJob& job_;
};

// Writes the task's row over the job's own connection. When the write fails (a full disk, say), the row is kept in
// memory instead, so that the listings of this run still show the task as it ended rather than as the last row
// that reached the database.
core::Result<void> write_row(const InstallJob& job, TaskStatus status, uint64_t downloaded,
                             std::optional<std::string> error) {
  const core::StateStore& store = job.context.store;
  auto written =
      core::upsert_download_task(store, job.task_id, job.item_id, status, downloaded, job.total_bytes, error);
  auto key = std::make_pair(store.database_file(), job.task_id);
  UnwrittenRows& rows = unwritten_rows();
  std::lock_guard lock(rows.mutex);
  if (written) {
    rows.by_task.erase(key);
  } else {
    core::DownloadTask& row = rows.by_task[std::move(key)];
    row.task_id = job.task_id;
    row.item_id = job.item_id;
    row.status = std::string(core::to_text(status));
    row.downloaded_bytes = downloaded;
    row.total_bytes = job.total_bytes;
    row.error = std::move(error);
  }
  return written;
}

// The task ended in failure. When a row of it waits in memory because its write failed, that row now says how the
// task ended: a kept "queued", "completed" or "installing" row would show a failed task as waiting, done or still
// running for the rest of the run. The database keeps what reached it.
void keep_failure_in_memory(const InstallJob& job, uint64_t downloaded, const std::string& error) {
  UnwrittenRows& rows = unwritten_rows();
  std::lock_guard lock(rows.mutex);
  auto found = rows.by_task.find(std::make_pair(job.context.store.database_file(), job.task_id));
  if (found == rows.by_task.end()) return;
  found->second.status = std::string(core::to_text(TaskStatus::Failed));
  found->second.downloaded_bytes = downloaded;
  found->second.error = error;
}

// The task failed outside the phases (an exception): the text for its event and row.
std::string unexpected_failure_text(const char* what) {
  std::string text = "install failed: 安装任务意外中止";
  if (what != nullptr && *what != '\0') text += std::string("：") + what;
  return text;
}

// An exception ended the task: the failed row where it can be written, then the failed event.
void fail_unexpectedly(InstallJob& job, const TaskEvents& events, const char* what) noexcept {
  job.claim.release();
  std::string text;
  try {
    text = unexpected_failure_text(what);
    (void)write_row(job, TaskStatus::Failed, 0, text);
  } catch (...) {
    // The row stays as it was; the event still goes out.
  }
  events.send(TaskStatus::Failed, 0, std::move(text));
}

void run_task(InstallJob& job, const TaskEvents& events) {
  const uint64_t size = job.total_bytes;
  events.send(TaskStatus::Queued, 0);

  core::DownloadProgress progress = [&events](uint64_t downloaded, uint64_t expected) {
    (void)expected;  // always the job's total, which every event carries
    events.send(TaskStatus::Downloading, downloaded);
  };
  auto download = run_download_phase(job, progress);
  if (!download) {
    std::string text = core::to_string(download.error());
    keep_failure_in_memory(job, 0, text);
    job.claim.release();
    events.send(TaskStatus::Failed, 0, std::move(text));
    return;
  }

  events.send(TaskStatus::Installing, download->size, std::nullopt, job.target_dir);
  core::SetAside leftovers(job.target_dir, job.item_id);
  auto installed = run_install_phase(job, std::move(download->path), leftovers);
  // A row keeps the engine's text; the page's event may carry a friendlier one.
  if (!installed) keep_failure_in_memory(job, size, core::to_string(installed.error()));
  // The page may start the item again as soon as it sees the final event.
  job.claim.release();
  if (!installed) {
    // The host folder is as it was: the task has failed. What the undo took away is deleted afterwards.
    events.send(TaskStatus::Failed, size, user_error_message(installed.error()));
    leftovers.delete_now();
    return;
  }
  events.send(TaskStatus::Completed, size, std::nullopt, installed->target_path);
}

}  // namespace

// ---- events

core::JsonResult<std::string> serialize_install_task_event(const InstallTaskEvent& event) {
  std::string out;
  core::JsonObjectWriter w(out);
  core::serialize_field_string(w, "task_id", event.task_id);
  core::serialize_field_string(w, "item_id", event.item_id);
  core::serialize_field_string(w, "version", event.version);
  core::serialize_field_string(w, "status", core::to_text(event.status));
  core::serialize_field_u64(w, "downloaded_bytes", event.downloaded_bytes);
  core::serialize_field_u64(w, "total_bytes", event.total_bytes);
  core::serialize_field_opt_string(w, "error", event.error);
  TRY(core::serialize_field_opt_path(w, "target_path", event.target_path));
  w.finish();
  return out;
}

// ---- running tasks

RunningInstallClaim RunningInstallClaim::acquire(std::string item_id, std::string task_id,
                                                 const std::filesystem::path& lock_folder) {
  RunningInstallClaim claim;
  {
    RunningTasks& tasks = running_tasks();
    std::lock_guard lock(tasks.mutex);
    if (!tasks.by_item.emplace(item_id, std::move(task_id)).second) return claim;
    claim.item_id_ = std::move(item_id);
    claim.held_ = true;
  }
  if (lock_folder.empty()) return claim;
  auto path = core::safe_join(lock_folder, claim.item_id_ + ".lock");
  if (!path || !os::create_dir_all(lock_folder)) return claim;
  auto lock = os::LockFile::take(std::move(*path));
  if (!lock) return claim;
  if (!*lock) {
    claim.release();  // another running program holds the item
    return claim;
  }
  claim.lock_ = std::move(*lock);
  return claim;
}

RunningInstallClaim::RunningInstallClaim(RunningInstallClaim&& other) noexcept
    : item_id_(std::move(other.item_id_)), held_(std::exchange(other.held_, false)), lock_(std::move(other.lock_)) {
  other.lock_.reset();
}

RunningInstallClaim& RunningInstallClaim::operator=(RunningInstallClaim&& other) noexcept {
  if (this != &other) {
    release();
    item_id_ = std::move(other.item_id_);
    held_ = std::exchange(other.held_, false);
    lock_ = std::move(other.lock_);
    other.lock_.reset();
  }
  return *this;
}

RunningInstallClaim::~RunningInstallClaim() { release(); }

void RunningInstallClaim::release() noexcept {
  if (!held_) return;
  held_ = false;
  // The lock file goes first: once the register lets the item go, this process may claim it again at once.
  lock_.reset();
  RunningTasks& tasks = running_tasks();
  std::lock_guard lock(tasks.mutex);
  auto found = tasks.by_item.find(item_id_);
  if (found != tasks.by_item.end()) tasks.by_item.erase(found);
}

bool is_install_task_running(std::string_view task_id) {
  RunningTasks& tasks = running_tasks();
  std::lock_guard lock(tasks.mutex);
  for (const auto& [item, task] : tasks.by_item) {
    if (task == task_id) return true;
  }
  return false;
}

void mark_interrupted_tasks(const core::StateStore& store, std::vector<core::DownloadTask>& tasks) {
  const std::filesystem::path database = store.database_file();
  for (core::DownloadTask& task : tasks) {
    if (is_install_task_running(task.task_id)) continue;
    {
      UnwrittenRows& rows = unwritten_rows();
      std::lock_guard lock(rows.mutex);
      if (auto found = rows.by_task.find(std::make_pair(database, task.task_id)); found != rows.by_task.end()) {
        const uint64_t updated = task.updated_at_epoch;
        task = found->second;
        task.updated_at_epoch = updated;
        continue;
      }
    }
    // A text of no known status (a row of another version of the program) is shown as it is.
    const auto status = core::enum_from_text<TaskStatus>(task.status);
    if (status != TaskStatus::Queued && status != TaskStatus::Installing) continue;
    task.status = std::string(core::to_text(TaskStatus::Failed));
    task.error = std::string(kInterruptedTaskText);
  }
}

// ---- the job

std::string install_task_id(std::string_view item_id, std::string_view version) {
  std::string id;
  id.reserve(item_id.size() + 1 + version.size());
  id.append(item_id).append("@").append(version);
  return id;
}

core::Result<InstallContext> open_install_context(const std::filesystem::path& state_path,
                                                  const core::HttpSettings& http) {
  auto store = TRY(core::open_state_store(state_path));
  auto client = TRY(core::http_client(http));
  return InstallContext{std::move(store), std::move(client)};
}

core::Result<core::DownloadOutcome> run_download_phase(InstallJob& job, const core::DownloadProgress& progress) {
  const core::CatalogItem& item = job.item;
  TRY(core::validate_catalog_item(item));
  TRY(write_row(job, TaskStatus::Queued, 0, std::nullopt));
  auto request = core::new_download_request(item.download_url, job.download_path, item.sha256, item.size_bytes);
  auto outcome = core::download_package(job.context.client, request, progress);
  if (!outcome) {
    // The download's failure is the task's, also when the failed row cannot be written (a full disk is the
    // likely cause of both); the row is then kept in memory.
    (void)write_row(job, TaskStatus::Failed, 0, core::to_string(outcome.error()));
    return fail(std::move(outcome.error()));
  }
  TRY(write_row(job, TaskStatus::Completed, outcome->size, std::nullopt));
  return outcome;
}

core::Result<core::InstalledItem> run_install_phase(InstallJob& job, std::filesystem::path archive_path,
                                                    core::SetAside& leftovers) {
  const uint64_t size = job.total_bytes;
  TRY(write_row(job, TaskStatus::Installing, size, std::nullopt));
  auto failed = [&](core::CoreError error) -> core::Result<core::InstalledItem> {
    (void)write_row(job, TaskStatus::Failed, size, core::to_string(error));
    return fail(std::move(error));
  };

  // An earlier install of the item into this folder that was cut short, and could not be undone then, is undone
  // before this one changes anything; left for later, it would be undone over this one.
  if (auto settled = core::settle_item_journals(job.journal_dir, job.context.store, job.item_id, job.target_dir);
      !settled)
    return failed(std::move(settled.error()));
  core::InstallJournal journal(job.journal_dir, job.item_id, job.version, job.target_dir);
  core::InstallRequest request{std::move(job.item), std::move(archive_path), job.target_dir, job.host_year,
                               &journal, &leftovers};
  auto installed = core::install_package(request);
  if (!installed) {
    // The installer has undone what it could; the journal undoes what is left and goes.
    (void)journal.roll_back(&leftovers);
    return failed(std::move(installed.error()));
  }
  if (auto stored = core::upsert_installed_item(job.context.store, *installed); !stored) {
    // Files and backups that no record lists could never be uninstalled or found again: the install is undone.
    (void)journal.roll_back(&leftovers);
    return failed(std::move(stored.error()));
  }
  journal.finish();
  (void)write_row(job, TaskStatus::Completed, size, std::nullopt);
  return installed;
}

void install_task_worker(InstallJob job) noexcept {
  TaskEvents events(job);
  try {
    run_task(job, events);
  } catch (const std::exception& error) {
    fail_unexpectedly(job, events, error.what());
  } catch (...) {
    fail_unexpectedly(job, events, nullptr);
  }
}

}  // namespace castwell::app
