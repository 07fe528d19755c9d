// The install journal: an install killed at any point (a child process that the fault seam kills with SIGKILL at
// the n-th rename, write or removal) is undone by the start-up recovery, and the host folder is byte for byte what
// it was before; a finished and recorded install is kept; a journal that a running install holds is left alone.

#include "castwell/core/install_journal.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "castwell/core/install_names.hpp"
#include "castwell/core/state_store.hpp"
#include "castwell/os/fault.hpp"
#include "castwell/testing/result_matchers.hpp"
#include "install_fixture.hpp"

namespace castwell::core {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

using Tree = test_support::FolderTree;
using test_support::folder_tree;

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
      InstallJournal journal(journals, request.item.id, request.item.version, request.target_dir);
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
    for (os::FsOp op : {os::FsOp::Rename, os::FsOp::Write, os::FsOp::Sync, os::FsOp::RemoveDir}) {
      for (uint32_t nth = 1;; ++nth) {
        const InstallRequest request = prepare();
        const Tree before = folder_tree(host);
        const ChildEnd end = install_in_child(request, op, nth);
        ASSERT_NE(end, ChildEnd::Other) << "op " << static_cast<int>(op) << " call " << nth;
        const JournalRecovery report = recover();
        EXPECT_EQ(report.finished, 0u);  // nothing was recorded, so nothing is kept
        EXPECT_TRUE(report.failures.empty()) << report.failures.front();
        EXPECT_EQ(folder_tree(host), before) << "op " << static_cast<int>(op) << " call " << nth;
        EXPECT_TRUE(fs::is_empty(journals));
        if (end == ChildEnd::Returned || ::testing::Test::HasFailure()) break;
        ASSERT_LT(nth, 200u);
      }
    }
  }

  // The start-up recovery, with the target folder as the one folder installs write in.
  JournalRecovery recover(JournalRecoveryOptions options = {}) {
    options.install_targets = [this] { return std::vector<fs::path>{target}; };
    return recover_install_journals(journals, state, options);
  }

  void reset_host() {
    fs::remove_all(target);
    fs::remove_all(journals);
    fs::create_directories(target);
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(state.string() + suffix);
  }

  // The one journal in the journal folder.
  fs::path only_journal() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(journals)) found.push_back(entry.path());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found.front();
  }

  // The whole seconds of the stamp in a journal's name "<item id>-<stamp>.journal": when its install began.
  static uint64_t began_seconds(const fs::path& journal) {
    const std::string stem = journal.stem().native();
    const std::string stamp = stem.substr(stem.rfind('-') + 1);
    return std::stoull(stamp.substr(0, stamp.size() - 9));
  }

  // A journal file as the program writes one: the item line, naming the target when one is given (an earlier
  // version of the program named none), then a line for each step.
  void write_journal(const std::string& name, const std::optional<fs::path>& journal_target,
                     const std::vector<JournalStep>& steps) const {
    nlohmann::json header = {{"item_id", "vorn-tool"}, {"version", "1.2.0"}};
    if (journal_target) header["target"] = journal_target->string();
    std::string text = header.dump() + "\n";
    for (const JournalStep& step : steps) {
      static const std::map<JournalStep::Kind, const char*> names = {{JournalStep::Kind::Backup, "backup"},
                                                                     {JournalStep::Kind::Place, "place"},
                                                                     {JournalStep::Kind::Temporary, "temporary"},
                                                                     {JournalStep::Kind::NewFolder, "new_folder"}};
      nlohmann::json line = {{"step", names.at(step.kind)}, {"from", step.from.string()}};
      if (!step.to.empty()) line["to"] = step.to.string();
      text += line.dump() + "\n";
    }
    write_file(journals / name, text);
  }

  // An install of another item into the same target, for the tests that need two journals.
  CatalogItem other_item() const {
    CatalogItem item = item_for(PackageFormat::RbzPlugin, PluginHost::SketchUp);
    item.id = "vorn-other";
    item.install_name = "VornOther";
    return item;
  }
};

// A host folder that refuses every change while it lives (read-only), and lets everything be read.
struct ReadOnlyHost {
  os::ScopedFault renames{{.op = os::FsOp::Rename, .error = EROFS}};
  os::ScopedFault removals{{.op = os::FsOp::RemoveFile, .error = EROFS}};
  os::ScopedFault folder_removals{{.op = os::FsOp::RemoveDir, .error = EROFS}};
  os::ScopedFault new_folders;  // in the host folder
  explicit ReadOnlyHost(const fs::path& host)
      : new_folders({.op = os::FsOp::CreateDir, .error = EROFS, .inside = host}) {}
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
    InstallJournal journal(journals, request.item.id, request.item.version, request.target_dir);
    InstallRequest with_journal = request;
    with_journal.journal = &journal;
    auto installed = install_package(with_journal);
    ASSERT_TRUE(installed) << to_string(installed.error());
    auto store = open_state_store(state);
    ASSERT_TRUE(store && upsert_installed_item(*store, *installed));
    // The process dies here, before the journal is finished.
  }
  const Tree installed = folder_tree(target);
  const JournalRecovery report = recover();
  EXPECT_EQ(report.finished, 1u);
  EXPECT_EQ(report.undone, 0u);
  EXPECT_EQ(folder_tree(target), installed);
  EXPECT_EQ(read_file(target / "a.rb"), "new a");
  EXPECT_TRUE(fs::is_empty(journals));
}

TEST_F(InstallJournalTest, ARunningInstallsJournalIsLeftAlone) {
  reset_host();
  auto running = std::make_optional<InstallJournal>(journals, "vorn-tool", "1.2.0", target);
  const fs::path staging = target / ".castwell-staging-vorn-tool-7";
  write_file(staging / "payload" / "a.rb", "a");
  ASSERT_TRUE(running->record({{JournalStep::Kind::Temporary, staging, {}}}));

  const JournalRecovery report = recover();
  EXPECT_EQ(report.undone + report.finished, 0u);
  EXPECT_TRUE(fs::exists(running->path()));
  EXPECT_TRUE(fs::exists(staging));
  EXPECT_EQ(live_journal_temporaries(journals), std::vector<fs::path>{staging});
  EXPECT_FALSE(fs::exists(state));  // nothing asked for the database

  ASSERT_TRUE(running->roll_back());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(fs::is_empty(journals));
}

// What an undo did is on the storage device before its journal goes: the folders whose entries it changed are
// synced first. A folder that cannot be synced keeps the journal for the next start, and that start, finding the
// moves done already, still syncs them before the journal goes.
TEST_F(InstallJournalTest, AnUndoIsSyncedBeforeItsJournalGoes) {
  reset_host();
  write_file(target / "a.rb", "old a");
  write_file(target / "keep.txt", "not ours");
  const InstallRequest request = zip_request(item_for(PackageFormat::RbzPlugin, PluginHost::SketchUp),
                                             {{"a.rb", "new a"}, {"c.rb", "new c"}});
  const Tree before = folder_tree(target);
  // Killed at the move of c.rb: a.rb's backup and its new version are in place.
  ASSERT_EQ(install_in_child(request, os::FsOp::Rename, 3), ChildEnd::Killed);
  ASSERT_EQ(read_file(target / "a.rb"), "new a");
  const fs::path journal = only_journal();
  {
    SCOPED_TRACE("the target cannot be synced");
    os::ScopedFault refused({.op = os::FsOp::Sync, .path = target, .error = EIO});
    const JournalRecovery report = recover();
    EXPECT_EQ(refused.fired(), 1u);
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_NE(report.failures[0].find("Input/output error (os error 5)"), std::string::npos) << report.failures[0];
    EXPECT_TRUE(fs::exists(journal));
  }
  os::ScopedFsTrace trace;
  const JournalRecovery report = recover();
  EXPECT_EQ(report.undone, 1u);
  EXPECT_EQ(folder_tree(target), before);
  std::optional<size_t> synced, removed;
  const auto calls = trace.calls();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].op == os::FsOp::Sync && calls[i].path == target && !synced) synced = i;
    if (calls[i].op == os::FsOp::RemoveFile && calls[i].path == journal) removed = i;
  }
  ASSERT_TRUE(synced && removed);
  EXPECT_LT(*synced, *removed);
  EXPECT_TRUE(fs::is_empty(journals));
}

TEST_F(InstallJournalTest, ALineCutShortEndsTheJournal) {
  reset_host();
  write_file(target / "a.rb", "kept");
  fs::create_directories(journals);
  // As an earlier version of the program wrote it: the first line names no target, the staging folder does.
  const fs::path staging = target / ".castwell-staging-vorn-tool-1";
  write_file(journals / "vorn-tool-1.journal",
             "{\"item_id\":\"vorn-tool\",\"version\":\"1\"}\n"
             "{\"step\":\"temporary\",\"from\":\"" + staging.string() + "\"}\n"
             "{\"step\":\"temporary\",\"from\":\"" + (target / "a.rb").string());
  auto contents = read_install_journal(journals / "vorn-tool-1.journal");
  ASSERT_TRUE(contents);
  EXPECT_EQ(contents->steps, (std::vector<JournalStep>{{JournalStep::Kind::Temporary, staging, {}}}));
  write_file(journals / "vorn-tool-2.journal", "{\"item_id\":\"vorn-");

  const JournalRecovery report = recover();
  EXPECT_EQ(report.undone, 1u);
  EXPECT_EQ(read_file(target / "a.rb"), "kept");
  EXPECT_TRUE(fs::is_empty(journals));
}

// What is recorded is read back step for step, however many reads of the file that takes and whatever the names.
TEST_F(InstallJournalTest, WhatIsRecordedIsReadBack) {
  reset_host();
  std::vector<JournalStep> steps = {{JournalStep::Kind::Temporary, target / ".castwell-staging-vorn-tool-1", {}},
                                    {JournalStep::Kind::NewFolder, target / "startup", {}}};
  const std::vector<std::string> names = {"a \"quoted\" name.rb", "back\\slash.rb", "插件.rb", "tab\tand\nbreak"};
  for (size_t i = 0; i < 8000; ++i) {
    const std::string name = names[i % names.size()] + "-" + std::to_string(i);
    steps.push_back({JournalStep::Kind::Backup, target / name, target / (".castwell-rbz-backup-vorn-tool-1-" + name)});
    steps.push_back({JournalStep::Kind::Place, target / ".castwell-staging-vorn-tool-1" / "payload" / name, target / name});
  }
  InstallJournal journal(journals, "vorn-tool", "1.2.0", target);
  ASSERT_TRUE(journal.record({steps.begin(), steps.begin() + 1}));
  ASSERT_TRUE(journal.record({steps.begin() + 1, steps.end()}));
  ASSERT_TRUE(journal.mark_activated());
  ASSERT_GT(fs::file_size(journal.path()), 2u << 20);

  auto contents = read_install_journal(journal.path());
  ASSERT_TRUE(contents);
  EXPECT_EQ(contents->item_id, "vorn-tool");
  EXPECT_EQ(contents->version, "1.2.0");
  EXPECT_EQ(contents->target, target);
  EXPECT_TRUE(contents->activated);
  EXPECT_EQ(contents->steps, steps);
}

TEST_F(InstallJournalTest, NoJournalFolderCreatesNothing) {
  const JournalRecovery report = recover();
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
  InstallJournal live(journals, "vorn-tool", "1.1.0", target);
  ASSERT_TRUE(live.record({{JournalStep::Kind::Temporary, running, {}}}));

  InstallJournal journal(journals, "vorn-tool", "1.2.0", target);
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

TEST_F(InstallJournalTest, AJournalNamingWhatNoInstallCouldHaveWrittenIsLeftUntouched) {
  using K = JournalStep::Kind;
  const fs::path user = dir / "user";  // the user's own files, outside every host folder
  const fs::path staging = target / ".castwell-staging-vorn-tool-1";
  const fs::path payload = staging / "payload";
  struct Case {
    const char* what;
    std::optional<fs::path> target;
    std::vector<JournalStep> steps;
  };
  const std::vector<Case> cases = {
      {"steps outside every host folder",
       target,
       {{K::Temporary, staging, {}},
        {K::Place, payload / "photos", user / "photos"},
        {K::Place, payload / "docs", user / "docs"},
        {K::Backup, user / "music-old", user / "music"},
        {K::NewFolder, user / "empty", {}}}},
      {"a target that is no folder installs write in",
       user,
       {{K::Temporary, user / ".castwell-staging-vorn-tool-1", {}},
        {K::Place, user / ".castwell-staging-vorn-tool-1" / "payload" / "photos", user / "photos"}}},
      {"an earlier version's journal that does not begin with its staging folder",
       std::nullopt,
       {{K::Place, payload / "keep.txt", target / "keep.txt"}, {K::Temporary, staging, {}}}},
      {"a path through a link that leaves the target",
       target,
       {{K::Temporary, staging, {}}, {K::Place, payload / "photos", target / "link" / "photos"}}},
      {"a parent mark", target, {{K::Temporary, staging, {}}, {K::Place, payload / "x", target / ".." / "user" / "docs"}}},
      {"a backup under a name no installer gives",
       target,
       {{K::Temporary, staging, {}}, {K::Backup, target / "a.rb", target / "keep.txt"}}},
      {"a temporary path that is no staging folder", target, {{K::Temporary, target / "keep.txt", {}}}},
      {"an entry that does not come out of the staging folder",
       target,
       {{K::Temporary, staging, {}}, {K::Place, dir / "elsewhere" / "keep.txt", target / "keep.txt"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_host();
    fs::remove_all(user);
    write_file(user / "photos" / "a.jpg", "photo");
    write_file(user / "docs" / "b.txt", "letter");
    write_file(user / "music" / "c.mp3", "song");
    fs::create_directories(user / "empty");
    write_file(target / "keep.txt", "someone else's");
    fs::create_directory_symlink(user, target / "link");
    const Tree host = folder_tree(target);
    const Tree own = folder_tree(user);
    write_journal("vorn-tool-1.journal", c.target, c.steps);

    const JournalRecovery report = recover();
    EXPECT_EQ(folder_tree(user), own);
    EXPECT_EQ(folder_tree(target), host);
    EXPECT_EQ(report.refused.size(), 1u);
    for (const std::string& refused : report.refused)
      EXPECT_TRUE(refused.starts_with((journals / "vorn-tool-1.journal").string() + ": ")) << refused;
    EXPECT_EQ(report.undone + report.finished, 0u);
    EXPECT_TRUE(report.failures.empty());
    EXPECT_TRUE(fs::exists(journals / "vorn-tool-1.journal"));  // kept as it is, for whoever looks into it
  }
}

TEST_F(InstallJournalTest, AJournalOfAnEarlierVersionIsUndoneWithinTheTargetItsStagingFolderNames) {
  reset_host();
  write_file(target / "a.rb", "old a");
  const Tree before = folder_tree(target);
  const InstallRequest request =
      zip_request(item_for(PackageFormat::RbzPlugin, PluginHost::SketchUp), {{"a.rb", "new a"}, {"b.rb", "new b"}});
  ASSERT_EQ(install_in_child(request, os::FsOp::Rename, 3), ChildEnd::Killed);
  ASSERT_NE(folder_tree(target), before);
  // Its first line as that version wrote it: the item alone.
  const fs::path journal = only_journal();
  std::string text = read_file(journal);
  ASSERT_NE(text.find("\"target\""), std::string::npos);
  text.replace(0, text.find('\n'), R"({"item_id":"vorn-tool","version":"1.2.0"})");
  write_file(journal, text);

  const JournalRecovery report = recover();
  EXPECT_EQ(report.undone, 1u);
  EXPECT_TRUE(report.refused.empty());
  EXPECT_EQ(folder_tree(target), before);
  EXPECT_TRUE(fs::is_empty(journals));
}

// 2.0 of an rbz is killed while it replaces 1.0. Undoing its journal puts 1.0 back when the item's row is of an
// install from before it began; when the row is of a later install over the same paths, the journal must not take
// that install's files away.
TEST_F(InstallJournalTest, AJournalIsNeverUndoneOverALaterInstallOfItsItem) {
  const CatalogItem item = item_for(PackageFormat::RbzPlugin, PluginHost::SketchUp);
  auto version = [&](const char* v) {
    CatalogItem versioned = item;
    versioned.version = v;
    return zip_request(versioned, {{"a.rb", std::string(v) + " a"}, {"b.rb", std::string(v) + " b"}});
  };
  auto record = [&](InstalledItem installed, uint64_t at) {
    installed.installed_at_epoch = at;
    auto store = open_state_store(state);
    ASSERT_TRUE(store && upsert_installed_item(*store, installed));
  };

  {
    SCOPED_TRACE("the row is of the install before");
    reset_host();
    auto earlier = install_package(version("1.0"));
    ASSERT_TRUE(earlier);
    const Tree before = folder_tree(target);
    ASSERT_EQ(install_in_child(version("2.0"), os::FsOp::Rename, 3), ChildEnd::Killed);
    record(*earlier, began_seconds(only_journal()) - 1);
    const JournalRecovery report = recover();
    EXPECT_EQ(report.undone, 1u);
    EXPECT_TRUE(report.superseded.empty());
    EXPECT_EQ(folder_tree(target), before);
  }
  {
    SCOPED_TRACE("the row is of a later install");
    reset_host();
    write_file(target / "a.rb", "1.0 a");
    write_file(target / "b.rb", "1.0 b");
    ASSERT_EQ(install_in_child(version("2.0"), os::FsOp::Rename, 3), ChildEnd::Killed);
    const fs::path journal = only_journal();
    // A later install of the item over the half-replaced folder (as an earlier version of the program let one
    // run without dealing with the journal first), recorded after the killed one began.
    auto later = install_package(version("3.0"));
    ASSERT_TRUE(later);
    record(*later, began_seconds(journal) + 1);
    const JournalRecovery report = recover();
    EXPECT_EQ(report.undone, 0u);
    ASSERT_EQ(report.superseded.size(), 1u);
    EXPECT_EQ(report.superseded[0],
              journal.string() + ": version 3.0 was installed over the same paths after it began");
    EXPECT_EQ(read_file(target / "a.rb"), "3.0 a");
    EXPECT_EQ(read_file(target / "b.rb"), "3.0 b");
    EXPECT_TRUE(fs::is_empty(journals));
    for (const std::string& name : names_in(target)) EXPECT_FALSE(name.starts_with(".castwell-staging-")) << name;
  }
}

TEST_F(InstallJournalTest, AKeptJournalOfTheItemIsUndoneBeforeItsNextInstallOrStopsIt) {
  reset_host();
  write_file(target / "a.rb", "1.0 a");
  write_file(target / "b.rb", "1.0 b");
  const Tree before = folder_tree(target);
  const InstallRequest request = zip_request(item_for(PackageFormat::RbzPlugin, PluginHost::SketchUp),
                                             {{"a.rb", "2.0 a"}, {"b.rb", "2.0 b"}});
  ASSERT_EQ(install_in_child(request, os::FsOp::Rename, 3), ChildEnd::Killed);
  const fs::path journal = only_journal();
  const Tree half = folder_tree(target);
  {
    // The host folder is read-only at the start after the crash: the journal is kept.
    ReadOnlyHost read_only(target);
    const JournalRecovery report = recover();
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_EQ(folder_tree(target), half);
  }
  auto store = open_state_store(state);
  ASSERT_TRUE(store);
  {
    SCOPED_TRACE("still read-only when the next install begins: it must not begin");
    ReadOnlyHost read_only(target);
    EXPECT_THAT(settle_item_journals(journals, *store, "vorn-tool", target),
                test_support::FailedWithMessage(::testing::StartsWith(
                    "install failed: an earlier unfinished install of 'vorn-tool' could not be undone: " +
                    journal.string() + ": ")));
    EXPECT_EQ(folder_tree(target), half);
    EXPECT_TRUE(fs::exists(journal));
  }
  // Installs of another item, or of the item into another folder, do not meet it.
  EXPECT_TRUE(settle_item_journals(journals, *store, "vorn-other", target));
  EXPECT_TRUE(settle_item_journals(journals, *store, "vorn-tool", dir / "elsewhere"));
  EXPECT_TRUE(fs::exists(journal));
  // Writable again: the next install of the item undoes it before anything else.
  EXPECT_TRUE(settle_item_journals(journals, *store, "vorn-tool", target));
  EXPECT_EQ(folder_tree(target), before);
  EXPECT_TRUE(fs::is_empty(journals));
}

// An install recorded just before its process died (its journal says activated, its row lists what it made), and
// an install of another item killed half-way. While the state database cannot be read, which of the two may be
// undone cannot be told: nothing is undone and both journals stay for the next start.
TEST_F(InstallJournalTest, NothingIsUndoneWhileTheStateCannotBeRead) {
  struct Case {
    const char* what;
    std::function<std::shared_ptr<void>()> block;
  };
  const std::vector<Case> cases = {
      {"another connection holds the database exclusively",
       [&]() -> std::shared_ptr<void> {
         sqlite3* db = nullptr;
         EXPECT_EQ(sqlite3_open(state.c_str(), &db), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
         return std::shared_ptr<void>(db, [](void* held) { sqlite3_close(static_cast<sqlite3*>(held)); });
       }},
      {"its folder refuses access",
       [&]() -> std::shared_ptr<void> {
         return std::make_shared<os::ScopedFault>(
             os::FaultRule{.op = os::FsOp::CreateDir, .path = state.parent_path(), .error = EACCES});
       }},
      {"its folder cannot be read",
       [&]() -> std::shared_ptr<void> {
         return std::make_shared<os::ScopedFault>(
             os::FaultRule{.op = os::FsOp::CreateDir, .path = state.parent_path(), .error = EIO});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_host();
    write_file(target / "a.rb", "old a");
    write_file(target / "x.rb", "old x");
    const InstallRequest request = zip_request(item_for(PackageFormat::RbzPlugin, PluginHost::SketchUp),
                                               {{"a.rb", "new a"}, {"b.rb", "new b"}});
    {
      InstallJournal journal(journals, request.item.id, request.item.version, request.target_dir);
      InstallRequest with_journal = request;
      with_journal.journal = &journal;
      auto installed = install_package(with_journal);
      ASSERT_TRUE(installed);
      auto store = open_state_store(state);
      ASSERT_TRUE(store && upsert_installed_item(*store, *installed));
    }
    ASSERT_EQ(install_in_child(zip_request(other_item(), {{"x.rb", "new x"}}), os::FsOp::Rename, 2),
              ChildEnd::Killed);
    const Tree installed = folder_tree(target);
    {
      const std::shared_ptr<void> blocked = c.block();
      const JournalRecovery report = recover();
      EXPECT_EQ(report.undone + report.finished, 0u);
      ASSERT_EQ(report.failures.size(), 2u);
      for (const std::string& failure : report.failures)
        EXPECT_NE(failure.find(": the state database cannot be read: "), std::string::npos) << failure;
    }
    EXPECT_EQ(folder_tree(target), installed);
    EXPECT_EQ(std::distance(fs::directory_iterator(journals), fs::directory_iterator()), 2);

    // Readable again at the next start: the recorded install stays, the other one is undone.
    const JournalRecovery report = recover();
    EXPECT_EQ(report.finished, 1u);
    EXPECT_EQ(report.undone, 1u);
    EXPECT_EQ(read_file(target / "a.rb"), "new a");
    EXPECT_EQ(read_file(target / "x.rb"), "old x");
    EXPECT_TRUE(fs::is_empty(journals));
  }
}

// The state file was found unreadable at this start and replaced by an empty one: no install is recorded any more.
// An install whose journal says every move was made is then kept as it is, not undone; one that was cut short
// before that is undone as always.
TEST_F(InstallJournalTest, WhenTheRecordsWereLostAnActivatedInstallIsKept) {
  for (bool lost : {true, false}) {
    SCOPED_TRACE(lost ? "records lost" : "records kept");
    reset_host();
    write_file(target / "a.rb", "old a");
    write_file(target / "x.rb", "old x");
    const InstallRequest request = zip_request(item_for(PackageFormat::RbzPlugin, PluginHost::SketchUp),
                                               {{"a.rb", "new a"}, {"b.rb", "new b"}});
    ASSERT_EQ(install_in_child(request, os::FsOp::Rename, 1000), ChildEnd::Returned);  // activated, not recorded
    ASSERT_EQ(install_in_child(zip_request(other_item(), {{"x.rb", "new x"}}), os::FsOp::Rename, 2),
              ChildEnd::Killed);
    JournalRecoveryOptions options;
    options.install_records_lost = lost;
    const JournalRecovery report = recover(options);
    EXPECT_EQ(report.finished, lost ? 1u : 0u);
    EXPECT_EQ(report.undone, lost ? 1u : 2u);
    EXPECT_EQ(read_file(target / "a.rb"), lost ? "new a" : "old a");
    EXPECT_EQ(fs::exists(target / "b.rb"), lost);
    EXPECT_EQ(read_file(target / "x.rb"), "old x");
    EXPECT_TRUE(fs::is_empty(journals));
    if (lost) {
      EXPECT_FALSE(fs::exists(state));  // not asked
    }
  }
}

}  // namespace
}  // namespace castwell::core
