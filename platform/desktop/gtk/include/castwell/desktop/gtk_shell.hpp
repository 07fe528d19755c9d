#pragma once
// The real shell: a GTK 3 window with a WebKitGTK view. The page is served from the embedded files on the
// application origin (page_bridge.hpp); only that origin reaches the bridge; navigation off it and new windows
// are refused. Everything of GTK and WebKit runs on the thread that calls run_gtk_shell.

#include <string>
#include <vector>

#include "castwell/desktop/shell.hpp"

namespace castwell::desktop {

struct GtkRunOptions {
  // Lets WebKitWebDriver drive the window (the test program's --automation flag).
  bool automation = false;
  // The arguments a restart starts the program with. The program is the file at the path the running program was
  // started from (read at start-up), so that after an update the new installation's program starts.
  std::vector<std::string> restart_args;
  // A script that every document of the page runs before its own (the test program's --test-page-script flag);
  // none when empty.
  std::string page_script;
};

// Builds the window from the context's first window, runs the set-up step, loads the page and runs the event loop
// on the calling thread. Returns the loop's exit code, or why the shell could not run.
Expected<int, RunError> run_gtk_shell(Builder builder, Context context, const GtkRunOptions& options = {});
ShellRunner gtk_shell_runner(GtkRunOptions options = {});

}  // namespace castwell::desktop
