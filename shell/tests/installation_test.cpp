// The installation a self-update replaces: which ones it refuses, and the swap with its rollback when a step fails
// (failures come from the file-system fault seam; the tests run as root, where permissions refuse nothing).
#include "castwell/shell/installation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>

#include "castwell/os/fault.hpp"
#include "update_fixture.hpp"

namespace castwell::shell {
namespace {

using namespace fixture;

// Two files whose contents differ between old and new, plus a file only the new tree has, so a
// snapshot shows whether the swap happened.
const Tree kOldFiles = {
    {"share/applications/com.vorn.castwell.desktop", "[Desktop Entry]\nName=old\n"},
    {"share/icons/hicolor/16x16/apps/com.vorn.castwell.png", "old icon"},
};
const Tree kNewFiles = {
    {"share/applications/com.vorn.castwell.desktop", "[Desktop Entry]\nName=new\n"},
    {"share/icons/hicolor/16x16/apps/com.vorn.castwell.png", "new icon"},
    {"share/doc/castwell/RELEASE", "0.1.7"},
};
// The single top folder inside the release archive. Unpacking puts it at staging/unpacked/kTop, as
// the fault paths below show.
constexpr const char* kTop = "castwell-0.1.7-linux-x86_64";

// Returns 0 when stat fails. A changed inode shows root is now a different directory, not the old
// one rewritten in place.
ino_t inode(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class InstallationTest : public ::testing::Test {
 protected:
  // Every test starts with the old installation at root and an archive of the new tree. The
  // snapshots are what later comparisons check against.
  void SetUp() override {
    make_installation(root, kOldFiles);
    make_installation(dir / "release" / kTop, kNewFiles);
    make_release_archive(dir / "release", kTop, archive);
    old_tree = snapshot(root);
    new_tree = snapshot(dir / "release" / kTop);
  }

  // Falls back to an empty Installation after recording the failure, so the test can continue.
  Installation installation() {
    auto found = find_installation(root / "bin" / "castwell");
    EXPECT_TRUE(found) << found.error();
    return found.value_or(Installation{});
  }

  // The installation is exactly the old tree and nothing was left beside it.
  void expect_untouched() {
    EXPECT_EQ(snapshot(root), old_tree);
    // No staging folder may remain beside the installation.
    EXPECT_EQ(staging_folders(root.parent_path()), std::vector<std::string>{});
  }

  test_support::TempDir dir;
  // Staging folders are created in root's parent, beside the installation.
  fs::path root = dir / "opt" / "castwell";
  fs::path archive = dir / "castwell-0.1.7-linux-x86_64.tar.gz";
  Tree old_tree;
  Tree new_tree;
};

TEST_F(InstallationTest, FindsTheInstallationOfTheProgram) {
  const Installation found = installation();
  EXPECT_EQ(found.root, root);
  EXPECT_EQ(found.program, "castwell");
  // The test program installed beside it (its own component) belongs to the same installation.
  make_installation(root, kOldFiles, "castwell-test");
  test_support::write_file(root / kInstalledFilesList,
                           test_support::read_file(root / kInstalledFilesList) + "bin/castwell\n");
  const auto test_program = find_installation(root / "bin" / "castwell-test");
  ASSERT_TRUE(test_program) << test_program.error();
  EXPECT_EQ(test_program->program, "castwell-test");
}

TEST_F(InstallationTest, RefusesWhatItCannotReplaceWholeAndSaysHowToUpdateInstead) {
  struct Case {
    const char* what;
    std::function<void()> change;
    fs::path program;
    std::string reason;
  } cases[] = {
      {"a program outside a bin folder (a build folder)", [] {}, dir / "build" / "app" / "castwell",
       "is not in the bin folder of an installation of its own"},
      {"a prefix shared with other programs", [&] { test_support::write_file(root / "lib/libother.so", "x"); },
       root / "bin" / "castwell", "it holds lib/, which is not one of its installed files"},
      {"another program's file in a shared folder",
       [&] { test_support::write_file(root / "share/applications/other.desktop", "x"); }, root / "bin" / "castwell",
       "it holds share/applications/other.desktop, which is not one of its installed files"},
      {"a link", [&] { fs::create_directory_symlink("/etc", root / "share/etc"); }, root / "bin" / "castwell",
       "it holds a link, share/etc"},
      {"no list of installed files", [&] { fs::remove(root / kInstalledFilesList); }, root / "bin" / "castwell",
       "it has no list of installed files"},
      {"a list that reaches outside",
       [&] { test_support::write_file(root / kInstalledFilesList, "bin/castwell\n../x\n"); }, root / "bin" / "castwell",
       "names a path outside it"},
      {"a program that is not executable", [&] { fs::permissions(root / "bin/castwell", fs::perms::owner_read); },
       root / "bin" / "castwell", "it has no program bin/castwell"},
      {"a program the list does not name",
       [&] {
         test_support::write_file(root / "bin/castwell-other", "x");
         fs::permissions(root / "bin/castwell-other", fs::perms::owner_all);
       },
       root / "bin" / "castwell-other", "does not name bin/castwell-other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh old installation, so one change cannot leak into the next.
    fs::remove_all(root);
    make_installation(root, kOldFiles);
    c.change();
    // A snapshot of the whole temporary folder: a refusal must change nothing anywhere.
    const Tree before = snapshot(dir.path());
    const auto found = find_installation(c.program);
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().find(c.reason), std::string::npos) << found.error();
    // Every refusal, whatever its reason, points to the system's package manager.
    EXPECT_NE(found.error().find("the system's package manager"), std::string::npos) << found.error();
    EXPECT_EQ(snapshot(dir.path()), before);
  }
  // A relative program path is refused outright, because the installation root cannot be derived
  // from it.
  const auto relative = find_installation("bin/castwell");
  ASSERT_FALSE(relative);
  EXPECT_NE(relative.error().find("cannot tell where it is installed"), std::string::npos);
}

TEST_F(InstallationTest, AFolderThisUserMayNotWriteIsRefusedWithNothingChanged) {
  const Installation found = installation();
  // The fault seam makes directory creation fail with EACCES. The message must name the parent
  // folder and the system error text with os error 13.
  os::ScopedFault denied({.op = os::FsOp::CreateDir, .error = EACCES});
  const auto staging = create_staging(found);
  ASSERT_FALSE(staging);
  EXPECT_NE(staging.error().find("this user may not write to " + root.parent_path().string()), std::string::npos)
      << staging.error();
  EXPECT_NE(staging.error().find("Permission denied (os error 13)"), std::string::npos);
  EXPECT_NE(staging.error().find("the system's package manager"), std::string::npos);
  expect_untouched();
}

TEST_F(InstallationTest, LeftoversOfEarlierUpdatesAreRemovedButNotOnesAnUpdateHolds) {
  const Installation found = installation();
  const fs::path parent = root.parent_path();
  const auto names = [&] {
    std::set<std::string> all;
    for (const auto& entry : fs::directory_iterator(parent)) all.insert(entry.path().filename().string());
    return all;
  };
  // What killed updates leave: a partial package, a half-unpacked tree, an old tree swapped out of the way.
  const std::vector<std::string> leftovers = {".castwell-update-castwell-0123456789ab",
                                              ".castwell-update-castwell-ffffffffffff",
                                              ".castwell-update-castwell-000000000000"};
  // The three leftover shapes: a partial package, a half-unpacked new tree, and an old tree moved
  // aside.
  test_support::write_file(parent / leftovers[0] / "package.tar.gz", "part of a package");
  make_installation(parent / leftovers[1] / "unpacked" / kTop, kNewFiles);
  make_installation(parent / leftovers[2] / "unpacked" / kTop, kOldFiles);
  // Names of other things, near as they are, and entries by such a name that are not folders.
  const std::vector<std::string> others = {
      ".castwell-update-castwell-0123456789a",        // a digit short
      ".castwell-update-castwell-0123456789abc",      // a digit more
      ".castwell-update-castwell-0123456789AB",       // not as this program writes them
      ".castwell-update-castwell-0123456789xy",       // not hexadecimal
      ".castwell-update-castwell-beta-0123456789ab",  // the installation castwell-beta beside this one
      ".castwell-update-other-0123456789ab",
      ".castwell-update-castwell-0123456789ab.old",
      ".castwell-update-castwell0123456789ab",
      "castwell-update-castwell-0123456789ab",
  };
  // Each near-miss name gets a folder holding a "kept" file. Only folders named with the program's
  // prefix and exactly 12 lowercase hexadecimal digits may be removed.
  for (const std::string& name : others) test_support::write_file(parent / name / "kept", name);
  // A plain file with a matching name is not a folder, so it stays.
  test_support::write_file(parent / ".castwell-update-castwell-aaaaaaaaaaaa", "a file by that name");
  test_support::write_file(dir / "elsewhere" / "kept", "behind a link");
  fs::create_directory_symlink(dir / "elsewhere", parent / ".castwell-update-castwell-bbbbbbbbbbbb");
  const Tree elsewhere = snapshot(dir / "elsewhere");

  // An update that is running holds its folder.
  StagingFolder running = create_staging(found).value();
  // Taken while running still holds its folder, so that folder is expected to survive the next
  // create_staging.
  const std::set<std::string> before = names();
  // Making the next staging folder is what clears the unheld leftovers.
  const StagingFolder next = create_staging(found).value();

  std::set<std::string> expected = before;
  for (const std::string& name : leftovers) expected.erase(name);
  expected.insert(next.path.filename().string());
  EXPECT_EQ(names(), expected);
  // A new staging folder starts empty.
  EXPECT_TRUE(fs::is_empty(next.path));
  EXPECT_TRUE(fs::is_directory(running.path));
  for (const std::string& name : others) EXPECT_EQ(test_support::read_file(parent / name / "kept"), name);
  EXPECT_EQ(snapshot(dir / "elsewhere"), elsewhere);
  EXPECT_EQ(snapshot(root), old_tree);

  // Once it has ended without removing its folder (a killed process lets go of its locks), the next update
  // removes that folder too; the one still held stays.
  ASSERT_TRUE(running.hold.close());
  // Once running's hold is closed, its folder counts as a leftover and goes. next's folder stays
  // because next still holds it.
  const StagingFolder third = create_staging(found).value();
  expected.erase(running.path.filename().string());
  expected.insert(third.path.filename().string());
  EXPECT_EQ(names(), expected);
}

TEST_F(InstallationTest, TheFolderOfAnUpdateKilledAtAnyStepIsRemovedByTheNextUpdate) {
  // Killed while unpacking, at the swap, and while the old tree goes after the swap.
  const std::vector<std::pair<os::FsOp, uint32_t>> crashes = {
      {os::FsOp::Write, 2}, {os::FsOp::Rename, 1}, {os::FsOp::RemoveDir, 1}};
  // Each pair gives an operation and the call number at which the seam kills the process: the
  // second write while unpacking, the first rename (the swap), and the first directory removal.
  for (const auto& [op, nth] : crashes) {
    SCOPED_TRACE("op " + std::to_string(static_cast<int>(op)) + " call " + std::to_string(nth));
    const Installation found = installation();
    // Forking lets SIGKILL end only the child, while the parent inspects what the child left
    // behind.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      // The update as the updater runs it once the package has arrived in its staging folder.
      auto staging = create_staging(found);
      // Exit codes 2, 3 and 1 mark setup failures and an unreached crash point, none of which
      // passes the SIGKILL assertion.
      if (!staging) ::_exit(2);
      std::error_code copied;
      fs::copy_file(archive, staging->path / "package.tar.gz", copied);
      if (copied) ::_exit(3);
      // Armed only after the package is copied, so nth counts from install_release's own calls.
      os::ScopedFault crash({.op = op, .nth = nth, .kill = true});
      (void)install_release(found, staging->path / "package.tar.gz", staging->path);
      ::_exit(1);  // the crash point was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The killed update leaves exactly one non-empty staging folder.
    const std::vector<std::string> left = staging_folders(root.parent_path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_FALSE(fs::is_empty(root.parent_path() / left[0]));

    // The child's hold ended with it, so the next update removes that folder and only its own
    // remains.
    const StagingFolder next = create_staging(installation()).value();
    EXPECT_EQ(staging_folders(root.parent_path()), std::vector<std::string>{next.path.filename().string()});
    // Removed so the next crash case starts with no staging folder.
    ASSERT_TRUE(os::remove_dir_all(next.path));
  }
}

TEST_F(InstallationTest, TheNewTreeIsSwappedInWholeAndTheOldOneRemoved) {
  const ino_t before = inode(root);
  const Installation found = installation();
  const fs::path staging = create_staging(found).value().path;
  // Staging sits in the same parent as root, so the swap moves entries within one folder.
  EXPECT_EQ(staging.parent_path(), root.parent_path());
  const auto installed = install_release(found, archive, staging);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(snapshot(root), new_tree);
  // A new inode means the unpacked tree's directory now sits at root.
  EXPECT_NE(inode(root), before);
  // Success also removes the staging folder, along with the old tree inside it.
  EXPECT_EQ(staging_folders(root.parent_path()), std::vector<std::string>{});
  // The new installation can itself be updated later.
  EXPECT_TRUE(find_installation(root / "bin" / "castwell"));
}

// Each case builds fault rules from the staging path as {operation, path, call number, error}.
// Every rule must fire exactly once, and the old tree must stay with no staging folder left.
TEST_F(InstallationTest, AFailureAtAnyStepLeavesTheOldTreeInPlace) {
  struct Case {
    const char* what;
    std::function<std::vector<os::FaultRule>(const fs::path& staging)> rules;
    const char* words = "";  // in the failure's text
  } cases[] = {
      {"the unpacking folder cannot be made",
       [](const fs::path& s) { return std::vector<os::FaultRule>{{os::FsOp::CreateDir, s / "unpacked", 0, EACCES}}; }},
      {"a file of the release cannot be created",
       [](const fs::path& s) {
         return std::vector<os::FaultRule>{{os::FsOp::Open, s / "unpacked" / kTop / "share/doc/castwell/RELEASE", 0,
                                            ENOSPC}};
       }},
      {"a write fails", [](const fs::path&) { return std::vector<os::FaultRule>{{os::FsOp::Write, {}, 1, ENOSPC}}; }},
      {"the unpacked tree cannot be listed",
       [](const fs::path& s) { return std::vector<os::FaultRule>{{os::FsOp::ListDir, s / "unpacked", 0, EIO}}; }},
      {"the swap fails", [](const fs::path&) { return std::vector<os::FaultRule>{{os::FsOp::Rename, {}, 1, EIO}}; }},
      {"this user may not move the installation",
       [](const fs::path&) { return std::vector<os::FaultRule>{{os::FsOp::Rename, {}, 1, EACCES}}; },
       "this user may not move it (Permission denied (os error 13)); update it the way it was installed"},
      {"no swap in one step, and the old tree cannot be moved aside",
       [](const fs::path&) {
         // EINVAL on the first rename means no swap in one step, so the code falls back to
         // separate renames. The second one, moving the old tree aside, fails.
         return std::vector<os::FaultRule>{{os::FsOp::Rename, {}, 1, EINVAL}, {os::FsOp::Rename, {}, 2, EACCES}};
       }},
      {"no swap in one step, and the new tree cannot be moved in: the old one is put back",
       [](const fs::path&) {
         // The third rename, moving the new tree in, fails with EXDEV after the old tree was moved
         // aside, so the old tree is renamed back.
         return std::vector<os::FaultRule>{{os::FsOp::Rename, {}, 1, EINVAL}, {os::FsOp::Rename, {}, 3, EXDEV}};
       }},
      {"a file of the release cannot be synced",
       [](const fs::path& s) {
         return std::vector<os::FaultRule>{{os::FsOp::Sync, s / "unpacked" / kTop / "share/doc/castwell/RELEASE", 0,
                                            EIO}};
       }},
      {"the swap cannot be synced: the old tree is put back",
       [](const fs::path& s) { return std::vector<os::FaultRule>{{os::FsOp::Sync, s.parent_path(), 0, EIO}}; },
       "the new installation could not be synced (Input/output error (os error 5))"},
      {"no swap in one step, and the two moves cannot be synced: the old tree is put back",
       [](const fs::path& s) {
         // The fallback renames succeed, but syncing the parent fails, so the old tree is put
         // back.
         return std::vector<os::FaultRule>{{os::FsOp::Rename, {}, 1, EINVAL}, {os::FsOp::Sync, s.parent_path(), 0, EIO}};
       },
       "the new installation could not be synced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Installation found = installation();
    const fs::path staging = create_staging(found).value().path;
    std::vector<std::unique_ptr<os::ScopedFault>> faults;
    for (const os::FaultRule& rule : c.rules(staging)) faults.push_back(std::make_unique<os::ScopedFault>(rule));
    const auto installed = install_release(found, archive, staging);
    // Firing exactly once proves the failure came from the intended step.
    for (const auto& fault : faults) EXPECT_EQ(fault->fired(), 1u);
    // Faults are removed before the checks, so reading the snapshots cannot trigger them.
    faults.clear();
    ASSERT_FALSE(installed);
    EXPECT_FALSE(installed.error().empty());
    // words defaults to "", which is always found, so cases without text only check that the
    // update failed.
    EXPECT_NE(installed.error().find(c.words), std::string::npos) << installed.error();
    expect_untouched();
  }
}

TEST_F(InstallationTest, WithoutASwapInOneStepTheTwoRenamesDoTheSameWork) {
  const Installation found = installation();
  const fs::path staging = create_staging(found).value().path;
  // Refusing the one-step swap forces the two-rename path, which must leave the same result.
  os::ScopedFault no_exchange({.op = os::FsOp::Rename, .nth = 1, .error = EINVAL});
  const auto installed = install_release(found, archive, staging);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(snapshot(root), new_tree);
  EXPECT_EQ(staging_folders(root.parent_path()), std::vector<std::string>{});
}

TEST_F(InstallationTest, AnOldTreeThatCannotBePutBackIsKeptAndNamed) {
  const Installation found = installation();
  const fs::path staging = create_staging(found).value().path;
  os::ScopedFault no_exchange({.op = os::FsOp::Rename, .nth = 1, .error = EINVAL});
  os::ScopedFault not_in({.op = os::FsOp::Rename, .nth = 3, .error = EXDEV});
  // The fourth rename, putting the old tree back, also fails. The error then names
  // staging/previous, where the old tree stays whole.
  os::ScopedFault not_back({.op = os::FsOp::Rename, .nth = 4, .error = EIO});
  const auto installed = install_release(found, archive, staging);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("it is at " + (staging / "previous").string()), std::string::npos)
      << installed.error();
  EXPECT_EQ(snapshot(staging / "previous"), old_tree);
}

// The new tree is on the storage device before the old one goes: every file and folder of it synced before the swap,
// the swap's folders after it, and the old tree removed only then.
TEST_F(InstallationTest, TheNewTreeAndTheSwapAreSyncedBeforeTheOldTreeGoes) {
  const Installation found = installation();
  const fs::path staging = create_staging(found).value().path;
  os::ScopedFsTrace trace;
  ASSERT_TRUE(install_release(found, archive, staging));
  const std::vector<os::FsCall> calls = trace.calls();
  // Returns the index of the first matching call on the normalised path, or calls.size() when
  // there is none.
  auto index_of = [&](os::FsOp op, const fs::path& path) {
    for (size_t i = 0; i < calls.size(); ++i)
      if (calls[i].op == op && calls[i].path.lexically_normal() == path.lexically_normal()) return i;
    return calls.size();
  };
  // The swap is the first rename whose path is root.
  const size_t swap = index_of(os::FsOp::Rename, root);
  // The old tree goes when its staging folder is removed.
  const size_t old_tree_goes = index_of(os::FsOp::RemoveDir, staging);
  ASSERT_LT(swap, calls.size());
  ASSERT_LT(old_tree_goes, calls.size());
  size_t files = 0;
  // Every entry of the installed tree must have been synced at its unpacked path before the swap.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::path unpacked = staging / "unpacked" / kTop / entry.path().lexically_relative(root);
    EXPECT_LT(index_of(os::FsOp::Sync, unpacked), swap) << unpacked;
    ++files;
  }
  EXPECT_GT(files, 0u);
  bool parent_synced = false;
  // The parent folder must be synced strictly between the swap and the old tree's removal.
  for (size_t i = swap + 1; i < old_tree_goes; ++i)
    parent_synced = parent_synced || (calls[i].op == os::FsOp::Sync && calls[i].path == root.parent_path());
  EXPECT_TRUE(parent_synced);
  EXPECT_EQ(snapshot(root), new_tree);
}

TEST_F(InstallationTest, AnOldTreeThatCannotBeRemovedDoesNotUndoTheUpdate) {
  const Installation found = installation();
  const fs::path staging = create_staging(found).value().path;
  // Removing the staging folder fails with EBUSY, yet the update counts as done and the new tree
  // stays.
  os::ScopedFault busy({.op = os::FsOp::RemoveDir, .path = staging, .error = EBUSY});
  const auto installed = install_release(found, archive, staging);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(busy.fired(), 1u);
  EXPECT_EQ(snapshot(root), new_tree);
}

TEST_F(InstallationTest, AReleaseThatIsNotAWholeInstallationIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& parent)> make;
    const char* reason;
  } cases[] = {
      {"no program", [](const fs::path& p) { make_installation(p / kTop, kNewFiles, "other"); },
       "is not a whole installation of castwell: it has no program bin/castwell"},
      {"a file its list does not name",
       [](const fs::path& p) {
         make_installation(p / kTop, kNewFiles);
         test_support::write_file(p / kTop / "share/extra", "x");
       },
       "it holds share/extra, which is not one of its installed files"},
      {"two top folders",
       [](const fs::path& p) {
         make_installation(p / kTop, kNewFiles);
         make_installation(p / "second", kNewFiles);
       },
       "does not hold exactly one folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path parent = dir / "bad-release";
    fs::remove_all(parent);
    c.make(parent);
    const fs::path bad = dir / "bad.tar.gz";
    // Archives the contents of parent, so its top entries become the archive's top entries. Two
    // folders there break the one-folder rule.
    ASSERT_TRUE(run("tar -czf " + arg(bad) + " -C " + arg(parent) + " ."));
    const Installation found = installation();
    // Each bad release is rejected, and the installation stays as the old tree.
    const auto installed = install_release(found, bad, create_staging(found).value().path);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find(c.reason), std::string::npos) << installed.error();
    expect_untouched();
  }
}

}  // namespace
}  // namespace castwell::shell
