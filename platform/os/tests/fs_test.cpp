/*
 * Exercises the castwell::os file-system layer against real files in a fresh TempDir per test:
 * metadata with and without following links, lock files, listing, folder creation, open modes,
 * renames, tree removal, free space and syncing. Results are expected-style values whose error
 * carries an errno code and a text, so tests compare them directly with errno constants.
 * ScopedFault arms an injected failure, or a SIGKILL, for calls matching an operation, a path and
 * optionally the nth match, and disarms when its scope ends. ScopedFsTrace records each call in
 * order, which lets tests check which paths were synced. Two tests fork, and the child's outcome
 * comes back only through its exit status or its death signal.
 */
#include "castwell/os/fs.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "castwell/os/fault.hpp"
#include "castwell/testing/temp_dir.hpp"

namespace castwell::os {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Turns a void result into 0 on success or its errno, so one EXPECT_EQ can check either outcome.
int error_code(const IoResult<void>& r) { return r ? 0 : r.error().code; }

TEST(FsMetadata, FollowsLinksOrNot) {
  TempDir dir;
  write_file(dir / "file", "abc");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "folder", dir / "link");
  fs::create_symlink(dir / "missing", dir / "dangling");

  auto file = metadata(dir / "file");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->is_file());
  EXPECT_EQ(file->size, 3u);
  EXPECT_TRUE(metadata(dir / "link")->is_dir());
  EXPECT_TRUE(symlink_metadata(dir / "link")->is_symlink());

  // os::exists follows the link and finds nothing, while symlink_metadata still sees the link
  // itself.
  EXPECT_FALSE(os::exists(dir / "dangling"));
  EXPECT_TRUE(symlink_metadata(dir / "dangling")->is_symlink());
  auto missing = metadata(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  // The error text pairs the system message with the errno, as "os error 2" for a missing name.
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

// Whether a name still names an open file: through a link, yes; after the name was removed and made again, no.
TEST(FsMetadata, SameFileByIdentityNotContent) {
  TempDir dir;
  write_file(dir / "file", "abc");
  write_file(dir / "copy", "abc");
  fs::create_symlink(dir / "file", dir / "link");
  auto open = open_read(dir / "file");
  ASSERT_TRUE(open);
  // Taken through the open descriptor, so it keeps naming the first file after its name is removed
  // and made again.
  const Metadata held = *open->metadata();
  EXPECT_TRUE(metadata(dir / "file")->same_file(held));
  EXPECT_TRUE(metadata(dir / "link")->same_file(held));
  EXPECT_FALSE(metadata(dir / "copy")->same_file(held));
  ASSERT_TRUE(remove_file(dir / "file"));
  write_file(dir / "file", "abc");
  // Same name and same content but a new file, so identity follows neither.
  EXPECT_FALSE(metadata(dir / "file")->same_file(held));
  EXPECT_TRUE(open->metadata()->same_file(held));
}

// One holder at a time, in this process or a child; the file goes with its holder; a file left by a holder that
// died unlocked (a killed program's) is taken over.
TEST(FsLockFile, OneHolderAtATimeAndTheFileGoesWithIt) {
  TempDir dir;
  const fs::path path = dir / "item.lock";
  {
    auto first = LockFile::take(path);
    ASSERT_TRUE(first && *first);
    // The call itself succeeds but yields no lock: the outer result is a value, and the value it
    // holds tests false.
    auto second = LockFile::take(path);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    const pid_t child = fork();
    if (child == 0) {
      auto taken = LockFile::take(path);
      // Exit 0 means the child was refused, 1 that it got the lock, and 2 that the call failed;
      // only 0 passes below.
      _exit(!taken ? 2 : *taken ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process took the held lock";
    // The lock file stays while it is held and goes when `first` leaves scope at the closing
    // brace.
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));

  // An empty file that no one holds a lock on is taken over rather than treated as held.
  write_file(path, "");  // what a killed holder leaves
  auto taken = LockFile::take(path);
  ASSERT_TRUE(taken && *taken);
  (*taken)->release();
  EXPECT_FALSE(fs::exists(path));
  // A missing parent folder makes the call fail, which differs from being refused the lock.
  EXPECT_EQ(LockFile::take(dir / "none" / "item.lock").error().code, ENOENT);
}

TEST(FsListDir, ListsEntriesWithoutDots) {
  TempDir dir;
  write_file(dir / "a", "");
  fs::create_directory(dir / "b");
  auto entries = list_dir(dir.path());
  ASSERT_TRUE(entries);
  // Sorted so the check does not depend on the order list_dir returns; the entries are full paths
  // under the folder.
  std::sort(entries->begin(), entries->end());
  EXPECT_EQ(*entries, (std::vector<fs::path>{dir / "a", dir / "b"}));
  EXPECT_EQ(list_dir(dir / "none").error().code, ENOENT);
  EXPECT_EQ(list_dir(dir / "a").error().code, ENOTDIR);
}

TEST(FsCreateDirAll, MakesTheChainAndRefusesAFileInTheWay) {
  TempDir dir;
  ASSERT_TRUE(create_dir_all(dir / "x" / "y" / "z"));
  EXPECT_TRUE(fs::is_directory(dir / "x" / "y" / "z"));
  EXPECT_TRUE(create_dir_all(dir / "x" / "y"));  // already there
  write_file(dir / "f", "");
  // A file at the final name gives EEXIST, while a file in the middle of the chain gives ENOTDIR.
  EXPECT_EQ(error_code(create_dir_all(dir / "f")), EEXIST);
  EXPECT_EQ(error_code(create_dir_all(dir / "f" / "sub")), ENOTDIR);
}

TEST(FsOpen, CreateNewRefusesAnythingWithTheName) {
  TempDir dir;
  write_file(dir / "taken", "keep");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(create_new(dir / "taken").error().code, EEXIST);
  // A dangling link also counts as taken, and create_new must not create its target, as the next
  // check confirms.
  EXPECT_EQ(create_new(dir / "dangling").error().code, EEXIST);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(read_file(dir / "taken"), "keep");
  auto fresh = create_new(dir / "fresh");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->write_all("hi", 2));
  ASSERT_TRUE(fresh->close());
  EXPECT_EQ(read_file(dir / "fresh"), "hi");
}

TEST(FsOpen, WriteRefusingLinksLeavesTheLinkTargetAlone) {
  TempDir dir;
  write_file(dir / "victim", "precious");
  fs::create_symlink(dir / "victim", dir / "link");
  // Opening through a link with LinkPolicy::Refuse fails with ELOOP and leaves the target's bytes
  // untouched.
  auto refused = open_write(dir / "link", LinkPolicy::Refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ELOOP);
  EXPECT_EQ(read_file(dir / "victim"), "precious");

  write_file(dir / "plain", "old contents");
  // The 12-byte old contents are replaced entirely by the 3 new bytes, not overwritten in place.
  ASSERT_TRUE(os::write_file(dir / "plain", "new"));
  EXPECT_EQ(read_file(dir / "plain"), "new");
}

TEST(FsOpen, AppendAndReadBack) {
  TempDir dir;
  // The flag says whether to create a missing file; without it, a missing log gives ENOENT.
  EXPECT_EQ(open_append(dir / "log", false).error().code, ENOENT);
  for (const char* piece : {"ab", "cd"}) {
    auto file = open_append(dir / "log", true);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all(piece, 2));
  }
  auto in = open_read(dir / "log");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->metadata()->size, 4u);
  // Worked example: the file holds "abcd"; after seeking to 1, an 8-byte read returns the 3 bytes
  // left, "bcd", and the next read returns 0 at the end. The buffer starts zeroed, so the bytes
  // read stay terminated for std::string.
  ASSERT_EQ(*in->seek(1), 1u);
  char buffer[8] = {};
  EXPECT_EQ(*in->read(buffer, sizeof buffer), 3u);
  EXPECT_EQ(std::string(buffer), "bcd");
  EXPECT_EQ(*in->read(buffer, sizeof buffer), 0u);
}

TEST(FsRename, NoReplaceKeepsWhatIsThere) {
  TempDir dir;
  write_file(dir / "src", "new");
  write_file(dir / "file", "old");
  fs::create_directory(dir / "empty");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // A file, an empty folder and a dangling link each block rename_noreplace, and src must still be
  // there after each refusal.
  for (const char* target : {"file", "empty", "dangling"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(error_code(rename_noreplace(dir / "src", dir / target)), EEXIST);
    EXPECT_EQ(read_file(dir / "src"), "new");
  }
  EXPECT_EQ(read_file(dir / "file"), "old");
  EXPECT_TRUE(fs::is_directory(dir / "empty"));
  ASSERT_TRUE(rename_noreplace(dir / "src", dir / "moved"));
  EXPECT_EQ(read_file(dir / "moved"), "new");
  EXPECT_FALSE(fs::exists(dir / "src"));

  // The plain rename replaces, as POSIX does.
  ASSERT_TRUE(os::rename(dir / "moved", dir / "file"));
  EXPECT_EQ(read_file(dir / "file"), "new");
}

TEST(FsRename, ExchangeSwapsTwoTreesOrChangesNothing) {
  TempDir dir;
  write_file(dir / "old" / "bin" / "tool", "old");
  write_file(dir / "staging" / "new" / "bin" / "tool", "new");
  // Swaps two paths at different depths, after which each path holds the other's tree.
  ASSERT_TRUE(exchange(dir / "old", dir / "staging" / "new"));
  EXPECT_EQ(read_file(dir / "old" / "bin" / "tool"), "new");
  EXPECT_EQ(read_file(dir / "staging" / "new" / "bin" / "tool"), "old");

  // A missing side gives ENOENT. A fault on the rename of either path fails the whole exchange,
  // and the read below shows both trees left as they were.
  EXPECT_EQ(error_code(exchange(dir / "old", dir / "absent")), ENOENT);
  {
    ScopedFault fault({.op = FsOp::Rename, .path = dir / "old", .error = EACCES});
    EXPECT_EQ(error_code(exchange(dir / "staging" / "new", dir / "old")), EACCES);
  }
  EXPECT_EQ(read_file(dir / "old" / "bin" / "tool"), "new");
}

TEST(FsRemove, TreeNeverFollowsLinksInside) {
  TempDir dir;
  write_file(dir / "outside" / "keep.txt", "keep");
  write_file(dir / "tree" / "a" / "b" / "deep.txt", "x");
  write_file(dir / "tree" / "top.txt", "y");
  // A folder link and a file link inside the tree are removed as links, and the folder they point
  // to keeps its file.
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "a" / "to-outside");
  fs::create_symlink(dir / "outside" / "keep.txt", dir / "tree" / "file-link");

  ASSERT_TRUE(remove_dir_all(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(read_file(dir / "outside" / "keep.txt"), "keep");
}

TEST(FsRemove, TopLevelLinkGoesAsTheLink) {
  TempDir dir;
  write_file(dir / "real" / "keep.txt", "keep");
  fs::create_directory_symlink(dir / "real", dir / "link");
  ASSERT_TRUE(remove_dir_all(dir / "link"));
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read_file(dir / "real" / "keep.txt"), "keep");

  write_file(dir / "plain", "");
  ASSERT_TRUE(remove_dir_all(dir / "plain"));
  EXPECT_FALSE(fs::exists(dir / "plain"));
  // A missing path gives ENOENT for both calls rather than a quiet success.
  EXPECT_EQ(error_code(remove_dir_all(dir / "absent")), ENOENT);
  EXPECT_EQ(error_code(remove_file(dir / "absent")), ENOENT);
  ASSERT_TRUE(remove_dir_all(dir / "real" / ""));  // a trailing separator names the same folder
  EXPECT_FALSE(fs::exists(dir / "real"));
}

TEST(FsFault, FailsTheNthRenameOnly) {
  TempDir dir;
  for (const char* name : {"a", "b", "c"}) write_file(dir / name, name);
  {
    // nth = 2 fires only on the second matching rename. matched counts all three renames, from
    // both rename_noreplace and os::rename, and fired counts the one failure.
    ScopedFault fault({.op = FsOp::Rename, .nth = 2, .error = EACCES});
    EXPECT_TRUE(rename_noreplace(dir / "a", dir / "a2"));
    auto second = rename_noreplace(dir / "b", dir / "b2");
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is_permission_denied());
    EXPECT_TRUE(os::rename(dir / "c", dir / "c2"));
    EXPECT_EQ(fault.matched(), 3u);
    EXPECT_EQ(fault.fired(), 1u);
  }
  EXPECT_TRUE(fs::exists(dir / "a2"));
  EXPECT_TRUE(fs::exists(dir / "b"));
  EXPECT_TRUE(fs::exists(dir / "c2"));
  // Disarmed when the scope ends.
  EXPECT_TRUE(os::rename(dir / "b", dir / "b2"));
}

TEST(FsFault, FailsEveryOperationOnAPath) {
  TempDir dir;
  write_file(dir / "target" / "inner.txt", "x");
  write_file(dir / "other", "y");
  // With no nth, each kind of call tried here on this path fails, and the other path is
  // unaffected.
  ScopedFault fault({.op = FsOp::Any, .path = dir / "target", .error = EROFS});
  EXPECT_EQ(metadata(dir / "target").error().code, EROFS);
  EXPECT_EQ(list_dir(dir / "target").error().code, EROFS);
  EXPECT_EQ(error_code(rename_noreplace(dir / "other", dir / "target")), EROFS);
  EXPECT_EQ(error_code(remove_dir_all(dir / "target")), EROFS);
  EXPECT_EQ(error_code(remove_dir_all(dir / "./target")), EROFS);  // compared after normalisation
  EXPECT_TRUE(metadata(dir / "other"));
  // remove_dir_all fails at the armed top path before anything beneath it is deleted.
  EXPECT_TRUE(fs::exists(dir / "target" / "inner.txt"));
}

TEST(FsFault, FailsRemovalInsideATree) {
  TempDir dir;
  write_file(dir / "tree" / "busy.dll", "x");
  write_file(dir / "tree" / "free.txt", "y");
  {
    // Armed on one entry inside the tree: remove_dir_all stops with that entry's EBUSY and leaves
    // it in place, and a retry after the scope ends removes everything.
    ScopedFault fault({.op = FsOp::RemoveDir, .path = dir / "tree" / "busy.dll", .error = EBUSY});
    EXPECT_EQ(error_code(remove_dir_all(dir / "tree")), EBUSY);
    EXPECT_TRUE(fs::exists(dir / "tree" / "busy.dll"));
  }
  EXPECT_TRUE(remove_dir_all(dir / "tree"));
}

TEST(FsFault, ReadsAndWritesOfAFile) {
  TempDir dir;
  // Only writes to f fail: the open still succeeds, and writing another file is unaffected.
  ScopedFault fault({.op = FsOp::Write, .path = dir / "f", .error = ENOSPC});
  auto file = open_write(dir / "f");
  ASSERT_TRUE(file);
  auto written = file->write_all("x", 1);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "No space left on device (os error 28)");
  EXPECT_EQ(error_code(os::write_file(dir / "g", "ok")), 0);
}

TEST(FsFault, KillsTheProcessAtTheNthCallBeforeItActs) {
  TempDir dir;
  for (const char* name : {"a", "b"}) write_file(dir / name, name);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // In the child, the second matching rename kills the process with SIGKILL before it acts, so
    // the parent sees a2 made and b not yet renamed.
    ScopedFault crash({.op = FsOp::Rename, .nth = 2, .kill = true});
    (void)rename_noreplace(dir / "a", dir / "a2");
    (void)rename_noreplace(dir / "b", dir / "b2");
    ::_exit(0);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_TRUE(fs::exists(dir / "a2"));
  EXPECT_TRUE(fs::exists(dir / "b"));  // the second rename never happened
}

TEST(FsFile, LockIsExclusiveBetweenOpenFilesAndGoesWithTheLast) {
  TempDir dir;
  write_file(dir / "journal", "x");
  auto first = open_append(dir / "journal", false);
  auto second = open_read(dir / "journal");
  ASSERT_TRUE(first && second);
  // try_lock gives true when the lock is taken and false when another open file holds it; an error
  // counts as not locked.
  auto locked = [](File& file) { return file.try_lock().value_or(false); };
  EXPECT_TRUE(locked(*first));
  EXPECT_FALSE(locked(*second));
  ASSERT_TRUE(first->write_all("y", 1));
  EXPECT_TRUE(first->sync());
  ASSERT_TRUE(first->close());
  // Once the first file is closed its lock is gone, and the second open file can take it.
  EXPECT_TRUE(locked(*second));
}

TEST(FsSpace, AvailableSpaceOfAFolder) {
  TempDir dir;
  auto space = available_space(dir.path());
  ASSERT_TRUE(space);
  EXPECT_GT(*space, 0u);
  EXPECT_EQ(available_space(dir / "missing").error().code, ENOENT);
}

TEST(FsFault, ArmedFromManyThreads) {
  TempDir dir;
  write_file(dir / "f", "");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread arms and disarms its own fault on its own path 200 times while also opening an
    // unfaulted file; a fault leaking to another path or thread aborts the run.
    threads.emplace_back([&dir, t] {
      for (int i = 0; i < 200; ++i) {
        ScopedFault fault({.op = FsOp::Open, .path = dir / ("t" + std::to_string(t)), .error = EIO});
        if (open_read(dir / ("t" + std::to_string(t))).error().code != EIO) std::abort();
        if (!open_read(dir / "f")) std::abort();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(open_read(dir / "f"));
}


// ---- syncs

// The paths of the calls of one kind that a trace saw, in order.
std::vector<fs::path> paths_of(const std::vector<FsCall>& calls, FsOp op) {
  std::vector<fs::path> out;
  for (const FsCall& call : calls)
    if (call.op == op) out.push_back(call.path);
  return out;
}

TEST(FsTrace, RecordsEveryCallInOrderWithBothPathsOfARename) {
  TempDir dir;
  ScopedFsTrace trace;
  ASSERT_TRUE(os::write_file(dir / "a", "x", Durability::Synced));
  ASSERT_TRUE(os::rename(dir / "a", dir / "b"));
  ASSERT_TRUE(sync_folder(dir.path()));
  const std::vector<FsCall> calls = trace.calls();
  // Five calls: write_file's open, write and data sync, then the rename with b in `other`, then
  // the folder sync.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].op, FsOp::Open);
  EXPECT_EQ(calls[1].op, FsOp::Write);
  EXPECT_EQ(calls[2].op, FsOp::Sync);  // the data, before the file is closed
  EXPECT_EQ(calls[2].path, dir / "a");
  EXPECT_EQ(calls[3].op, FsOp::Rename);
  EXPECT_EQ(calls[3].other, dir / "b");
  EXPECT_EQ(calls[4].op, FsOp::Sync);
  EXPECT_EQ(calls[4].path, dir.path());
}

// A folder chain made durably syncs the folders that got a new entry: the one that was there and each new one but
// the deepest; one already there syncs nothing. A sync that fails is the call's failure.
TEST(FsSync, MakingAFolderChainSyncsTheFoldersThatGotANewEntry) {
  TempDir dir;
  {
    ScopedFsTrace trace;
    // Worked example: dir exists and a, b and c are new, so dir gets a, a gets b and b gets c,
    // giving three syncs; c gets no entry and is not synced.
    ASSERT_TRUE(create_dir_all_synced(dir / "a" / "b" / "c"));
    EXPECT_EQ(paths_of(trace.calls(), FsOp::Sync), (std::vector<fs::path>{dir.path(), dir / "a", dir / "a" / "b"}));
  }
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  {
    ScopedFsTrace trace;
    ASSERT_TRUE(create_dir_all_synced(dir / "a" / "b" / "c"));
    // A trailing separator names the same chain, so this call syncs nothing either.
    ASSERT_TRUE(create_dir_all_synced(dir / "a" / "b" / "c" / ""));
    EXPECT_TRUE(paths_of(trace.calls(), FsOp::Sync).empty());
  }
  // The sync of a fails when d is added under it, and that failure becomes the call's result.
  ScopedFault refused({.op = FsOp::Sync, .path = dir / "a", .error = EIO});
  EXPECT_EQ(error_code(create_dir_all_synced(dir / "a" / "d")), EIO);
  write_file(dir / "file", "x");
  EXPECT_EQ(error_code(create_dir_all_synced(dir / "file" / "d")), ENOTDIR);
}

// sync_all syncs every path once, files as files and folders as folders, however many threads share the waits;
// when some fail, no path after the failure is needed and the first failure in order is the one returned.
TEST(FsSync, SyncAllSyncsEveryPathAndReturnsTheFirstFailureInOrder) {
  TempDir dir;
  std::vector<fs::path> files;
  std::vector<std::string> names;  // the targets' views point into these
  for (int i = 0; i < 300; ++i) {
    names.push_back("f" + std::to_string(i));
    files.push_back(dir / names.back());
    write_file(files.back(), "x");
  }
  // Indexes 0 to 299 name a file by its folder and its name; index 300 is the folder itself, with
  // an empty name and true as the last field.
  const auto target = [&](size_t i) {
    return i < files.size() ? SyncTarget{dir.path().native(), names[i], false}
                            : SyncTarget{dir.path().native(), {}, true};
  };
  {
    ScopedFsTrace trace;
    // 301 targets: every file and the folder must be synced once. Both lists are sorted because
    // the syncs may be recorded in any order.
    ASSERT_TRUE(sync_all(files.size() + 1, target));
    std::vector<fs::path> synced = paths_of(trace.calls(), FsOp::Sync);
    std::vector<fs::path> wanted = files;
    wanted.push_back(dir.path());
    std::sort(synced.begin(), synced.end());
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(synced, wanted);
  }
  // Zero targets succeeds with nothing to do.
  EXPECT_TRUE(sync_all(0, target));
  ScopedFault late({.op = FsOp::Sync, .path = files[250], .error = EIO});
  ScopedFault early({.op = FsOp::Sync, .path = files[40], .error = ENOSPC});
  // With faults at files 40 and 250, the one at 40 comes first in order, so ENOSPC is returned
  // rather than EIO.
  EXPECT_EQ(error_code(sync_all(files.size() + 1, target)), ENOSPC);
  ScopedFault gone({.op = FsOp::Open, .path = files[3], .error = ENOENT});
  // A failed open at file 3 comes before both sync faults, so its ENOENT is returned; opening a
  // target is part of syncing it.
  EXPECT_EQ(error_code(sync_all(files.size() + 1, target)), ENOENT);
}

TEST(FsSync, AFileOrFolderThatCannotBeSyncedFails) {
  TempDir dir;
  write_file(dir / "f", "x");
  EXPECT_EQ(error_code(sync_folder(dir / "missing")), ENOENT);
  EXPECT_EQ(error_code(sync_folder(dir / "f")), ENOTDIR);
  EXPECT_EQ(error_code(sync_file(dir / "missing")), ENOENT);
  EXPECT_TRUE(sync_file(dir / "f"));
  // Only a Synced write reaches the sync of g, so only that write fails with EIO.
  ScopedFault full({.op = FsOp::Sync, .path = dir / "g", .error = EIO});
  EXPECT_EQ(error_code(os::write_file(dir / "g", "data", Durability::Synced)), EIO);
  EXPECT_EQ(error_code(os::write_file(dir / "g", "data")), 0);  // a cached write never waits for the device
}

}  // namespace
}  // namespace castwell::os
