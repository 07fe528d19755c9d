/*
 * Runs the rollback helpers in a temporary folder. remove_path deletes files, folder trees and
 * links (never what a link points to) and reports ENOENT for a missing path. remove_paths_reverse
 * works from last to first and keeps going past failures. restore_backups and
 * restore_legacy_folder move a backup back only where its original path is free.
 */
#include "castwell/core/rollback.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "castwell/os/fault.hpp"
#include "castwell/testing/temp_dir.hpp"

namespace castwell::core {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

TEST(RemovePath, FoldersFilesAndLinks) {
  TempDir dir;
  write_file(dir / "folder" / "sub" / "f.txt", "x");
  write_file(dir / "file.txt", "y");
  write_file(dir / "kept" / "k.txt", "keep");
  fs::create_directory_symlink(dir / "kept", dir / "folder-link");

  ASSERT_TRUE(remove_path(dir / "folder"));
  ASSERT_TRUE(remove_path(dir / "file.txt"));
  ASSERT_TRUE(remove_path(dir / "folder-link"));  // goes as the link; what it points at stays
  EXPECT_FALSE(fs::exists(dir / "folder"));
  EXPECT_FALSE(fs::exists(dir / "file.txt"));
  EXPECT_FALSE(fs::is_symlink(dir / "folder-link"));
  EXPECT_EQ(read_file(dir / "kept" / "k.txt"), "keep");

  // Removing a path that isn't there is an error carrying ENOENT, not a silent success.
  auto missing = remove_path(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(RemovePathsReverse, RemovesLastFirstAndIgnoresFailures) {
  TempDir dir;
  write_file(dir / "a" / "inner", "1");
  write_file(dir / "b", "2");
  write_file(dir / "c", "3");
  // For this scope, removing b fails with EBUSY.
  os::ScopedFault busy({.op = os::FsOp::RemoveFile, .path = dir / "b", .error = EBUSY});
  // Processed from last to first: a/inner, c, missing, b, then a; the missing path and the busy
  // file do not stop the rest.
  remove_paths_reverse({dir / "a", dir / "b", dir / "missing", dir / "c", dir / "a" / "inner"});
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_FALSE(fs::exists(dir / "c"));
  EXPECT_TRUE(fs::exists(dir / "b"));  // its failure did not stop the others
  // The busy file was attempted exactly once, with no retry.
  EXPECT_EQ(busy.fired(), 1u);
}

TEST(RestoreBackups, NewestFirstAndOnlyWhereTheOriginalIsFree) {
  TempDir dir;
  // Two backups of one original: the newer one comes back, the older stays under its backup name.
  write_file(dir / "older-backup", "older");
  write_file(dir / "newer-backup", "newer");
  // An original that is occupied again keeps what is there.
  write_file(dir / "taken", "new install");
  write_file(dir / "taken-backup", "old install");
  // A backup that has gone is skipped; a failing move is skipped.
  write_file(dir / "stuck-backup", "stuck");
  // Moving stuck-backup back fails with EACCES, so stuck is never created and the backup keeps its
  // contents.
  os::ScopedFault stuck({.op = os::FsOp::Rename, .path = dir / "stuck-backup", .error = EACCES});

  // Two entries share the original shared; taking the list from its end restores newer-backup
  // first, and older-backup then finds shared taken.
  restore_backups({{dir / "shared", dir / "older-backup"},
                   {dir / "taken", dir / "taken-backup"},
                   {dir / "gone", dir / "gone-backup"},
                   {dir / "stuck", dir / "stuck-backup"},
                   {dir / "shared", dir / "newer-backup"}});

  EXPECT_EQ(read_file(dir / "shared"), "newer");
  EXPECT_EQ(read_file(dir / "older-backup"), "older");
  EXPECT_EQ(read_file(dir / "taken"), "new install");
  EXPECT_EQ(read_file(dir / "taken-backup"), "old install");
  EXPECT_FALSE(fs::exists(dir / "gone"));
  EXPECT_FALSE(fs::exists(dir / "stuck"));
  EXPECT_EQ(read_file(dir / "stuck-backup"), "stuck");
}

TEST(RestoreLegacyFolder, MovesBackOnlyWhenFree) {
  TempDir dir;
  write_file(dir / "legacy-backup" / "f", "old");
  // With no entry there is nothing to restore, and the call just returns.
  restore_legacy_folder(std::nullopt);
  restore_legacy_folder(BackupEntry{dir / "legacy", dir / "legacy-backup"});
  EXPECT_EQ(read_file(dir / "legacy" / "f"), "old");

  write_file(dir / "legacy2-backup" / "f", "old");
  // legacy2 already exists, even though it is empty, so the backup is left where it is.
  fs::create_directory(dir / "legacy2");
  restore_legacy_folder(BackupEntry{dir / "legacy2", dir / "legacy2-backup"});
  EXPECT_TRUE(fs::exists(dir / "legacy2-backup" / "f"));
}

}  // namespace
}  // namespace castwell::core
