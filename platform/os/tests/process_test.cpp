/*
 * Tests program lookup on PATH and detached process start by running small shell scripts in a
 * temporary folder. Each script writes its result to a .tmp file and then renames it, so the test,
 * polling with wait_until, never reads a half-written result. ScopedEnv changes PATH or another
 * variable for one test only. The cases cover argument passing, the working folder, reaping,
 * inherited descriptors and the errors a failed start reports.
 */
#include "castwell/os/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "castwell/testing/scoped_env.hpp"
#include "castwell/testing/temp_dir.hpp"

namespace castwell::os {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::wait_until;
using test_support::write_file;
using test_support::write_script;

// PATH holds first, then second. A name found in both comes from first, and a non-executable file
// or a folder is skipped. A name with a slash skips the search but still needs the execute bit.
TEST(FindProgram, SearchesPathInOrderAndTakesSlashNamesAsTheyAre) {
  TempDir dir;
  write_script(dir / "first" / "tool", "exit 0\n");
  write_script(dir / "second" / "tool", "exit 0\n");
  write_file(dir / "first" / "plain", "not executable");
  write_script(dir / "second" / "plain", "exit 0\n");
  fs::create_directories(dir / "first" / "folder");
  ScopedEnv path("PATH", (dir / "first").string() + ":" + (dir / "second").string());

  EXPECT_EQ(find_program("tool"), dir / "first" / "tool");
  EXPECT_EQ(find_program("plain"), dir / "second" / "plain");  // a file without the execute bit is passed over
  EXPECT_EQ(find_program("folder"), std::nullopt);
  EXPECT_EQ(find_program("missing"), std::nullopt);
  EXPECT_EQ(find_program(""), std::nullopt);
  EXPECT_EQ(find_program((dir / "second" / "tool").string()), dir / "second" / "tool");
  EXPECT_EQ(find_program((dir / "first" / "plain").string()), std::nullopt);
}

TEST(StartDetached, PassesEachArgumentUnchangedWithTheEnvironmentAndWorkingFolder) {
  TempDir dir;
  // Ends each argument with a bar and then appends pwd, so an empty argument shows as two bars in
  // a row.
  write_script(dir / "record",
               "for a in \"$@\"; do printf '%s|' \"$a\"; done > \"$RECORD_OUT.tmp\"\n"
               "pwd >> \"$RECORD_OUT.tmp\"\n"
               "mv \"$RECORD_OUT.tmp\" \"$RECORD_OUT\"\n");
  ScopedEnv out("RECORD_OUT", (dir / "out").string());
  // Quotes, semicolons, $(...) and backticks must reach the child as plain text; the last check
  // shows no shell ran the substitution.
  const std::vector<std::string> args = {"https://x/?a=\"b\"&c=d;e", "$(touch pwned)", "`id`", "", "two words"};

  ASSERT_TRUE(start_detached((dir / "record").string(), args));
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "out"); }));
  EXPECT_EQ(read_file(dir / "out"),
            "https://x/?a=\"b\"&c=d;e|$(touch pwned)|`id`||two words|" + fs::current_path().string() + "\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST(StartDetached, ReturnsWhileTheChildRunsAndTheChildIsReapedWhenItEnds) {
  TempDir dir;
  // The child records its id, then waits for the gate before it ends.
  write_script(dir / "gated",
               "echo $$ > \"$1/pid.tmp\" && mv \"$1/pid.tmp\" \"$1/pid\"\n"
               "while [ ! -e \"$1/gate\" ]; do sleep 0.02; done\n"
               "echo done > \"$1/done\"\n");
  ASSERT_TRUE(start_detached((dir / "gated").string(), {dir.path().string()}));
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "pid"); }));
  EXPECT_FALSE(fs::exists(dir / "done"));  // the start did not wait for the child's end
  // echo leaves a trailing newline, so only the text before it names the /proc entry.
  const std::string pid = read_file(dir / "pid").substr(0, read_file(dir / "pid").find('\n'));
  const fs::path proc = fs::path("/proc") / pid;
  EXPECT_TRUE(fs::exists(proc));

  // Creating the gate lets the script finish.
  write_file(dir / "gate", "");
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "done"); }));
  // A zombie keeps its /proc entry until someone reaps it.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(proc); }));
}

TEST(StartDetached, TheChildGetsNoneOfOurDescriptorsButTheStandardOnes) {
  TempDir dir;
  int stray = ::open((dir / "held").c_str(), O_WRONLY | O_CREAT, 0600);  // no close-on-exec on purpose
  ASSERT_GE(stray, 3);
  // The script writes + or - for descriptors 0, 1 and 2 and for the stray number passed as its
  // second argument.
  write_script(dir / "probe",
               "r=\"\"\n"
               "for n in 0 1 2 $2; do if [ -e /proc/$$/fd/$n ]; then r=\"$r$n+\"; else r=\"$r$n-\"; fi; done\n"
               "echo \"$r\" > \"$1/fds.tmp\" && mv \"$1/fds.tmp\" \"$1/fds\"\n");
  auto started = start_detached((dir / "probe").string(), {dir.path().string(), std::to_string(stray)});
  ::close(stray);
  ASSERT_TRUE(started);
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "fds"); }));
  // The standard three are open in the child, and the stray one is absent even though it lacks
  // close-on-exec.
  EXPECT_EQ(read_file(dir / "fds"), "0+1+2+" + std::to_string(stray) + "-\n");
}

TEST(StartDetached, FailuresToStartAreReported) {
  TempDir dir;
  // The file starts like an ELF image but is not one, and it is made executable, so exec fails
  // with ENOEXEC rather than the program being not found.
  write_file(dir / "garbage", "\x7f" "ELF but not really");
  fs::permissions(dir / "garbage", fs::perms::owner_all);
  ScopedEnv path("PATH", dir.path().string());

  // With PATH holding only dir, an unknown name fails before any exec, with a fixed text.
  auto missing = start_detached("no-such-program-here", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "program not found");

  auto garbage = start_detached("garbage", {});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().code, ENOEXEC);
  EXPECT_EQ(garbage.error().text, IoError::from_code(ENOEXEC).text);
}

}  // namespace
}  // namespace castwell::os
