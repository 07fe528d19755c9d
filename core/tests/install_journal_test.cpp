// The install journal: an install killed at any point (a child process that the fault seam kills with SIGKILL at
// the n-th rename, write or removal) is undone by the start-up recovery, and the host folder is byte for byte what
// it was before; a finished and recorded install is kept; a journal that a running install holds is left alone.

#include "castwell/core/install_journal.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>

#include "castwell/core/launcher.hpp"
#include "castwell/core/state_store.hpp"
#include "castwell/os/fault.hpp"
#include "install_fixture.hpp"

namespace castwell::core {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Everything under a folder: each path relative to it, with its kind and its bytes (or a link's target).
using Tree = std::map<std::string, std::string>;

Tree tree_of(const fs::path& folder) {
  Tree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.lexically_relative(folder).string();
    if (it->is_symlink()) {
      tree[name] = "link " + fs::read_symlink(path).string();
    } else if (it->is_directory()) {
      tree[name] = "folder";
    } else {
      tree[name] = "file " + read_file(path);
    }
  }
  return tree;
}

// How the child process ended: killed by the fault seam, or the install returned.
enum class ChildEnd { Killed, Returned, Other };

class InstallJournalTest : public PackageTest {
 protected:
  fs::path journals = dir / "journal";
  fs::path state = dir / "state.sqlite";

  // Installs in a child process with a journal; the seam kills the child at the n-th call of `op`.
  ChildEnd install_in_child(const InstallRequest& request, os::FsOp op, uint32_t nth) {
    const pid_t child = ::fork();
    if (child < 0) return ChildEnd::Other;
    if (child == 0) {
      InstallJournal journal(journals, request.item.id, request.item.version);
      InstallRequest with_journal = request;
      with_journal.journal = &journal;
      os::ScopedFault crash({.op = op, .nth = nth, .kill = true});
      (void)install_package(with_journal);
      ::_exit(0);  // the journal stays, as after a crash just before the install was recorded
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return ChildEnd::Other;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ChildEnd::Killed;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ChildEnd::Returned;
    return ChildEnd::Other;
  }

  // For each kind of call, kills the install at every such call in turn (and once after it returned), then runs
  // the recovery and requires the host exactly as it was. `prepare` lays out the host before each run.
  void expect_every_crash_undone(const std::function<InstallRequest()>& prepare, const fs::path& host) {
    for (os::FsOp op : {os::FsOp::Rename, os::FsOp::Write, os::FsOp::RemoveDir}) {
      for (uint32_t nth = 1;; ++nth) {
        const InstallRequest request = prepare();
        const Tree before = tree_of(host);
        const ChildEnd end = install_in_child(request, op, nth);
        ASSERT_NE(end, ChildEnd::Other) << "op " << static_cast<int>(op) << " call " << nth;
        const JournalRecovery report = recover_install_journals(journals, state);
        EXPECT_EQ(report.finished, 0u);  // nothing was recorded, so nothing is kept
        EXPECT_TRUE(report.failures.empty()) << report.failures.front();
        EXPECT_EQ(tree_of(host), before) << "op " << static_cast<int>(op) << " call " << nth;
        EXPECT_TRUE(fs::is_empty(journals));
        if (end == ChildEnd::Returned || ::testing::Test::HasFailure()) break;
        ASSERT_LT(nth, 200u);
      }
    }
  }

  void reset_host() {
    fs::remove_all(target);
    fs::remove_all(journals);
    fs::create_directories(target);
  }
};

TEST_F(InstallJournalTest, RbzOverItsEarlierVersionKilledAnywhere) {
  expect_every_crash_undone(
      [&] {
        reset_host();
        write_file(target / "a.rb", "old a");
        write_file(target / "b" / "old.rb", "old b");
        write_file(target / "keep.txt", "not ours");
        return zip_request(item_for(PackageFormat::RbzPlugin, PluginHost::SketchUp),
                           {{"a.rb", "new a"}, {"b/new.rb", "new b"}, {"c.rb", "new c"}, {"d\\e.rb", "new e"}});
      },
      target);
}

TEST_F(InstallJournalTest, ZipOverAnEarlierInstallAndALegacyFolderKilledAnywhere) {
  expect_every_crash_undone(
      [&] {
        reset_host();
        write_file(target / "VornTool" / "old.txt", "old");
        write_file(target / "OldVornTool" / "legacy.txt", "legacy");
        CatalogItem item = item_for(PackageFormat::ZipDirectory);
        item.legacy_install_name = "OldVornTool";
        return zip_request(item, {{"VornTool/a.txt", "a"}, {"VornTool/sub/b.txt", "b"}});
      },
      target);
}

TEST_F(InstallJournalTest, CepIntoASharedFolderKilledAnywhere) {
  expect_every_crash_undone(
      [&] {
        reset_host();
        write_file(target / "com.vorn.a" / "CSXS" / "manifest.xml", "old a");
        write_file(target / "com.other" / "index.html", "someone else's");
        return zip_request(item_for(PackageFormat::CepDirectory),
                           {{"com.vorn.a/CSXS/manifest.xml", "new a"}, {"com.vorn.b/CSXS/manifest.xml", "new b"}});
      },
      target);
}

TEST_F(InstallJournalTest, MaxPluginWithItsLauncherKilledAnywhere) {
  for (bool startup_exists : {true, false}) {
    SCOPED_TRACE(startup_exists ? "startup folder there" : "startup folder made by the install");
    expect_every_crash_undone(
        [&] {
          reset_host();
          write_file(target / "VornTool" / "old.ms", "old");
          write_file(target / std::string(kLauncherFileName), "launcher of 3ds Max 2024");
          if (startup_exists) write_file(target / "startup" / std::string(kLauncherFileName), "old launcher");
          return zip_request(item_for(PackageFormat::ZipDirectory, PluginHost::Max3ds), {{"VornTool/a.ms", "a"}});
        },
        target);
  }
}

TEST_F(InstallJournalTest, AFinishedAndRecordedInstallIsKept) {
  reset_host();
  write_file(target / "a.rb", "old a");
  const InstallRequest request =
      zip_request(item_for(PackageFormat::RbzPlugin, PluginHost::SketchUp), {{"a.rb", "new a"}, {"b.rb", "new b"}});
  {
    InstallJournal journal(journals, request.item.id, request.item.version);
    InstallRequest with_journal = request;
    with_journal.journal = &journal;
    auto installed = install_package(with_journal);
    ASSERT_TRUE(installed) << to_string(installed.error());
    auto store = open_state_store(state);
    ASSERT_TRUE(store && upsert_installed_item(*store, *installed));
    // The process dies here, before the journal is finished.
  }
  const Tree installed = tree_of(target);
  const JournalRecovery report = recover_install_journals(journals, state);
  EXPECT_EQ(report.finished, 1u);
  EXPECT_EQ(report.undone, 0u);
  EXPECT_EQ(tree_of(target), installed);
  EXPECT_EQ(read_file(target / "a.rb"), "new a");
  EXPECT_TRUE(fs::is_empty(journals));
}

TEST_F(InstallJournalTest, ARunningInstallsJournalIsLeftAlone) {
  reset_host();
  auto running = std::make_optional<InstallJournal>(journals, "vorn-tool", "1.2.0");
  const fs::path staging = target / ".castwell-staging-vorn-tool-7";
  write_file(staging / "payload" / "a.rb", "a");
  ASSERT_TRUE(running->record({{JournalStep::Kind::Temporary, staging, {}}}));

  const JournalRecovery report = recover_install_journals(journals, state);
  EXPECT_EQ(report.undone + report.finished, 0u);
  EXPECT_TRUE(fs::exists(running->path()));
  EXPECT_TRUE(fs::exists(staging));
  EXPECT_EQ(live_journal_temporaries(journals), std::vector<fs::path>{staging});
  EXPECT_FALSE(fs::exists(state));  // nothing asked for the database

  ASSERT_TRUE(running->roll_back());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(fs::is_empty(journals));
}

TEST_F(InstallJournalTest, ALineCutShortEndsTheJournal) {
  reset_host();
  write_file(target / "a.rb", "kept");
  fs::create_directories(journals);
  write_file(journals / "vorn-tool-1.journal",
             "{\"item_id\":\"vorn-tool\",\"version\":\"1\"}\n"
             "{\"step\":\"temporary\",\"from\":\"" + (target / "gone").string() + "\"}\n"
             "{\"step\":\"temporary\",\"from\":\"" + (target / "a.rb").string());
  auto contents = read_install_journal(journals / "vorn-tool-1.journal");
  ASSERT_TRUE(contents);
  EXPECT_EQ(contents->steps, (std::vector<JournalStep>{{JournalStep::Kind::Temporary, target / "gone", {}}}));
  write_file(journals / "vorn-tool-2.journal", "{\"item_id\":\"vorn-");

  const JournalRecovery report = recover_install_journals(journals, state);
  EXPECT_EQ(report.undone, 1u);
  EXPECT_EQ(read_file(target / "a.rb"), "kept");
  EXPECT_TRUE(fs::is_empty(journals));
}

TEST_F(InstallJournalTest, NoJournalFolderCreatesNothing) {
  const JournalRecovery report = recover_install_journals(journals, state);
  EXPECT_EQ(report.undone + report.finished, 0u);
  EXPECT_FALSE(fs::exists(journals));
  EXPECT_FALSE(fs::exists(state));
}

TEST_F(InstallJournalTest, TheNextInstallOfTheItemRemovesItsLeftoverStaging) {
  reset_host();
  const fs::path leftover = target / ".castwell-staging-vorn-tool-123";
  const fs::path other_item = target / ".castwell-staging-vorn-tool-extra-5";
  const fs::path running = target / ".castwell-staging-vorn-tool-456";
  write_file(leftover / "payload" / "big.bin", "368 MB in real life");
  write_file(other_item / "payload" / "x", "x");
  write_file(running / "payload" / "y", "y");
  InstallJournal live(journals, "vorn-tool", "1.1.0");
  ASSERT_TRUE(live.record({{JournalStep::Kind::Temporary, running, {}}}));

  InstallJournal journal(journals, "vorn-tool", "1.2.0");
  InstallRequest request = zip_request(item_for(PackageFormat::ZipDirectory), {{"VornTool/a.txt", "a"}});
  request.journal = &journal;
  ASSERT_TRUE(install_package(request));
  EXPECT_EQ(names_in(target), (std::vector<std::string>{".castwell-staging-vorn-tool-456",
                                                        ".castwell-staging-vorn-tool-extra-5", "VornTool"}));

  // Without a journal folder to ask, every leftover of the item goes.
  request.journal = nullptr;
  ASSERT_TRUE(install_package(request));
  EXPECT_FALSE(fs::exists(running));
  EXPECT_TRUE(fs::exists(other_item));
}

}  // namespace
}  // namespace castwell::core
