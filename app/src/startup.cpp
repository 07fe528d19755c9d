// Process start-up and shutdown.
#include "castwell/app/startup.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "castwell/app/program_context.hpp"
#include "castwell/app/dispatch.hpp"
#include "castwell/app/leftovers.hpp"
#include "castwell/app/start_install.hpp"
#include "castwell/app/workspace.hpp"
#include "castwell/core/install_journal.hpp"
#include "castwell/desktop/updater.hpp"
#include "castwell/os/process.hpp"
#include "castwell/shell/release_updater.hpp"

#ifndef CASTWELL_PRODUCT_NAME
#error "CASTWELL_PRODUCT_NAME is set by the build from config/product.json"
#endif

namespace castwell::app {
namespace {

// Writes one line on the error stream and ends the process at once: no unwinding, no static destructors.
[[noreturn]] void stop(int code, const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  _exit(code);
}

struct ThreadStart {
  std::function<void()> body;
};

void* thread_main(void* raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  start->body();  // the body catches everything itself (run_app wraps it)
  return nullptr;
}

}  // namespace

Spawner os_thread_spawner() {
  return [](const std::string& name, std::size_t stack_bytes,
            std::function<void()> body) -> Expected<SpawnedThread, std::string> {
    pthread_attr_t attr;
    if (int err = pthread_attr_init(&attr); err != 0) return fail(std::string(std::strerror(err)));
    int err = pthread_attr_setstacksize(&attr, stack_bytes);
    auto* start = new ThreadStart{[name, body = std::move(body)] {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      body();
    }};
    pthread_t thread{};
    if (err == 0) err = pthread_create(&thread, &attr, thread_main, start);
    pthread_attr_destroy(&attr);
    if (err != 0) {
      delete start;
      return fail(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
    }
    return SpawnedThread{[thread] { pthread_join(thread, nullptr); }};
  };
}

namespace {

// Undoes the interrupted installs; with `defer_deletions` what the undos took away is left set aside.
void undo_interrupted_installs(const AppPaths& paths, const InterruptedInstallRecovery& how, bool defer_deletions) {
  core::JournalRecoveryOptions options;
  options.install_records_lost = how.install_records_lost;
  options.defer_deletions = defer_deletions;
  options.install_targets = [&] {
    const std::unique_ptr<os::WindowsView> windows = how.windows();
    return install_target_folders(paths, *windows);
  };
  const core::JournalRecovery report = core::recover_install_journals(paths.journal_dir, paths.state_path, options);
  auto log = [](const char* what, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) std::fprintf(stderr, "%s: %s\n", what, line.c_str());
  };
  log("an interrupted install could not be undone (kept for the next start)", report.failures);
  log("an install journal names what no install could have written (left untouched)", report.refused);
  log("an interrupted install was not undone over a later install of its item", report.superseded);
}

// Once the window shows its first page, what the recovery set aside, and what an earlier run left set aside, is
// deleted on a thread of its own: freeing the blocks of tens of thousands of files takes seconds, and nothing
// needs to wait for it.
void delete_leftovers_after_first_page(const desktop::AppHandle& app, const AppPaths& paths,
                                       std::function<std::unique_ptr<os::WindowsView>()> windows) {
  app.after_first_page([paths, windows = std::move(windows)] {
    delete_detached([paths, windows] { delete_set_aside_leftovers(paths, *windows()); });
  });
}

}  // namespace

void recover_interrupted_installs(const desktop::AppHandle& app, const InterruptedInstallRecovery& how) {
  auto paths = app_paths(app);
  if (!paths) return;
  undo_interrupted_installs(*paths, how, false);
  delete_set_aside_leftovers(*paths, *how.windows());
}

desktop::ShellResult<void> setup_app(const desktop::AppHandle& app) {
  // The updater replaces the installation of the program file this process was started from, read now, before
  // any update could have replaced it.
  shell::ReleaseUpdaterOptions updater;
  updater.program = os::running_program_path().value_or(std::filesystem::path());
  updater.http = network_settings(app).http;
  TRY(app.register_plugin(desktop::updater_plugin(shell::release_updater(std::move(updater)))));
  TRY(app.register_plugin(desktop::process_plugin()));
  // Before anything opens the state file: a damaged one is set aside and a fresh one begun.
  InterruptedInstallRecovery recovery;
  recovery.install_records_lost = set_aside_damaged_state_file(app).has_value();
  // Before the page can call anything: installs that an earlier run left half done are undone. Those that were
  // activated when the records went with the damaged file are kept as they are. What the undos take away is set
  // aside, and deleted in the background once the window is up.
  if (auto paths = app_paths(app)) {
    undo_interrupted_installs(*paths, recovery, true);
    delete_leftovers_after_first_page(app, *paths, recovery.windows);
  }
  return {};
}

void run_app(StartupParts parts) {
  desktop::Builder builder;
  builder.setup(setup_app).invoke_handler(dispatch_command);

  // The configuration thread: it owns what it builds until the join hands it back.
  std::optional<desktop::Context> context;
  std::optional<std::string> panic;
  auto spawned = parts.spawn(kConfigThreadName, kConfigThreadStackBytes, [&] {
    try {
      auto built = parts.build_context();
      if (built) {
        context.emplace(std::move(built).value());
      } else {
        panic = std::move(built).error();
      }
    } catch (const std::exception& e) {
      panic = e.what();
    } catch (...) {
      panic = "unknown failure";
    }
  });
  if (!spawned) stop(kStartupFailureExitCode, "unable to create thread with 8MiB stack: " + spawned.error());
  spawned->join();
  if (panic || !context) {
    stop(kStartupFailureExitCode, "creating the generated application context panicked: " + panic.value_or(""));
  }

  auto ended = parts.run_shell(std::move(builder), std::move(*context));
  if (!ended) {
    const desktop::RunError& error = ended.error();
    if (error.stage == desktop::RunError::Stage::build) {
      stop(kStartupFailureExitCode, std::string("error while running ") + CASTWELL_PRODUCT_NAME + ": " + error.text);
    }
    stop(kStartupFailureExitCode, desktop::setup_failure_text(error.text));
  }
  finish_store_commands();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(*ended);
}

StartupParts program_startup_parts(desktop::GtkRunOptions options) {
  StartupParts parts;
  parts.build_context = program_context_builder();
  parts.run_shell = desktop::gtk_shell_runner(std::move(options));
  return parts;
}

void run_app() { run_app(program_startup_parts()); }

void desktop_main() { run_app(); }

}  // namespace castwell::app
