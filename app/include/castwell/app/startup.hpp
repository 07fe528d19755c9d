#pragma once
// Process start-up and shutdown: the shell is built with the command dispatcher and the set-up step, the
// application context is built on a thread of its own with an 8 MiB stack, then the shell's event loop runs on
// the main thread until the window closes. Every start-up failure ends the process with exit code 101 and a text
// on the error stream; a normal end leaves through _exit, so no static destructor runs while detached install
// workers may still be running.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "castwell/desktop/gtk_shell.hpp"
#include "castwell/desktop/shell.hpp"
#include "castwell/os/expected.hpp"
#include "castwell/os/windows_view.hpp"

namespace castwell::app {

inline constexpr std::size_t kConfigThreadStackBytes = 8u * 1024u * 1024u;
inline constexpr const char* kConfigThreadName = "gen-app-context";
inline constexpr int kStartupFailureExitCode = 101;

// A started thread; `join` waits for it to end.
struct SpawnedThread {
  std::function<void()> join;
};
// Starts `body` on a new thread with the given name and stack size; the system's error text when it cannot.
using Spawner = std::function<Expected<SpawnedThread, std::string>(const std::string& name, std::size_t stack_bytes,
                                                                   std::function<void()> body)>;
// The operating system's threads (pthreads with an explicit stack size).
Spawner os_thread_spawner();

// What start-up is made of; tests replace any part.
struct StartupParts {
  Spawner spawn = os_thread_spawner();
  // Builds the application context (runs on the configuration thread). A failure, or an exception, is a panic:
  // the process ends at once with one line on the error stream.
  std::function<Expected<desktop::Context, std::string>()> build_context;
  desktop::ShellRunner run_shell;
};
// The program's own parts: the generated context with the embedded page, and the GTK shell.
StartupParts program_startup_parts(desktop::GtkRunOptions options = {});

// Runs the program with these parts; never returns.
[[noreturn]] void run_app(StartupParts parts);
[[noreturn]] void run_app();

struct InterruptedInstallRecovery {
  // The state file was found unreadable at this start and replaced by an empty one: the installs that had been
  // activated are kept as they are instead of being undone (core::JournalRecoveryOptions).
  bool install_records_lost = false;
  // The Windows side, for the host folders that installs write in: asked when a journal needs judging, and for
  // the folders in which set-aside leftovers are looked for.
  std::function<std::unique_ptr<os::WindowsView>()> windows = os::default_windows_view;
};

// Undoes every install that an earlier run of the program left unfinished, from the journals in the data folder
// (the task rows stay as they were and read as interrupted). A journal is acted on only when everything it names
// lies in one of the folders installs write in now (install_target_folders). Writes a line on the error stream for
// each journal it had to keep, left untouched or dropped without undoing it. Creates nothing when there is no
// journal. Then deletes the set-aside folders that earlier runs left in those folders (delete_set_aside_leftovers).
// Everything is done when it returns; the set-up step runs the same recovery but leaves the deletions for later.
void recover_interrupted_installs(const desktop::AppHandle& app, const InterruptedInstallRecovery& how = {});

// The set-up step: registers the updater plug-in (its clients built with the context's network settings), then
// the process plug-in (the first registration error is returned; the process plug-in is then not registered), then
// sets a damaged state file aside, then undoes the installs an earlier run left unfinished, before the page can call
// anything. What those undos take away (the entries the installs had placed, their staging folders with the
// unpacked rest) is set aside with one rename each, and the undos are synced and their journals gone before this
// returns; the set-aside folders, with any an earlier run did not finish deleting, are deleted on a thread of its
// own once the window's first page has loaded (desktop::AppHandle::after_first_page). Nothing waits for that.
desktop::ShellResult<void> setup_app(const desktop::AppHandle& app);

// The program's entry after the runtime start-up: no arguments, no environment. (The test program's entry,
// app/main/test_main.cpp, starts the same parts with settings from its flags.)
[[noreturn]] void desktop_main();

}  // namespace castwell::app
