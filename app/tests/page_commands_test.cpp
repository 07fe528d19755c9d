// The command names that the page's scripts invoke (ui/src) against the native side's tables: a program command
// must be one the dispatcher answers, a shell call ("shell:<facility>|<command>") one the main window's grant allows.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "castwell/app/dispatch.hpp"
#include "castwell/shell/permissions.hpp"
#include "castwell/testing/page_source.hpp"

namespace castwell::app {
namespace {

constexpr std::string_view kShellPrefix = "shell:";

std::set<std::string> page_invoked_names() {
  return test_support::invoked_names(std::filesystem::path(CASTWELL_SOURCE_DIR) / "ui" / "src");
}

TEST(PageCommands, EveryProgramCommandThePageInvokesIsInTheDispatchersTable) {
  const auto known = command_names();
  std::size_t program_commands = 0;
  for (const std::string& name : page_invoked_names()) {
    if (name.starts_with(kShellPrefix)) continue;
    ++program_commands;
    EXPECT_TRUE(std::ranges::find(known, name) != known.end()) << name;
  }
  // The page starts up with bootstrap and installs with start_install at least: a reader that finds none is broken.
  EXPECT_GE(program_commands, 2u);
}

TEST(PageCommands, EveryShellCallThePageInvokesIsGrantedToTheMainWindow) {
  const shell::WindowGrant grant = shell::main_window_permissions().grant;
  std::size_t shell_calls = 0;
  for (const std::string& name : page_invoked_names()) {
    if (!name.starts_with(kShellPrefix)) continue;
    ++shell_calls;
    const std::string_view call = std::string_view(name).substr(kShellPrefix.size());
    const std::size_t bar = call.find('|');
    ASSERT_NE(bar, std::string_view::npos) << name;
    EXPECT_TRUE(shell::shell_call_allowed(
        grant, shell::ShellCall{"main", call.substr(0, bar), call.substr(bar + 1), shell::ExecutionContext::Local}))
        << name;
  }
  EXPECT_GE(shell_calls, 2u);
}

}  // namespace
}  // namespace castwell::app
