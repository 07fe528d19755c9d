// Setting aside what an operation takes away from a host folder: one rename a path, whatever it holds, into a
// folder of the program's own, deleted later; and the deletion of such folders that an earlier run left.
#include "castwell/core/set_aside.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "castwell/core/install_names.hpp"
#include "castwell/os/fault.hpp"
#include "castwell/testing/temp_dir.hpp"

namespace castwell::core {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The calls of a trace that delete something.
std::vector<fs::path> deletions(const std::vector<os::FsCall>& calls) {
  std::vector<fs::path> out;
  for (const os::FsCall& call : calls)
    if (call.op == os::FsOp::RemoveFile || call.op == os::FsOp::RemoveDir) out.push_back(call.path);
  return out;
}

TEST(SetAside, MovesEachPathWithOneRenameAndDeletesThemLater) {
  TempDir dir;
  const fs::path host = dir / "Plugins";
  for (int i = 0; i < 50; ++i) write_file(host / ".castwell-staging-tool-1" / "payload" / std::to_string(i), "x");
  write_file(host / "tool.rb", "placed");
  write_file(host / "tool" / "main.rb", "placed too");
  write_file(host / "startup" / "tool.ms", "same name in another folder");
  write_file(host / "neighbour.rb", "someone else's");
  fs::create_directory_symlink(dir / "elsewhere", host / "tool-link");
  write_file(dir / "elsewhere" / "kept.txt", "behind a link");

  SetAside aside(host, "tool");
  EXPECT_TRUE(aside.empty());
  EXPECT_TRUE(aside.folder().empty());  // nothing is made before the first take
  os::ScopedFsTrace trace;
  for (const char* name : {".castwell-staging-tool-1", "tool.rb", "tool", "startup/tool.ms", "tool-link"})
    ASSERT_TRUE(aside.take(host / name)) << name;
  EXPECT_EQ(aside.take(host / "missing").error().code, ENOENT);
  ASSERT_TRUE(aside.sync());
  size_t renames = 0;
  for (const os::FsCall& call : trace.calls()) renames += call.op == os::FsOp::Rename;
  EXPECT_EQ(renames, 6u);  // one for each path, the missing one included
  EXPECT_TRUE(deletions(trace.calls()).empty());

  EXPECT_EQ(aside.folder().parent_path(), host);
  EXPECT_TRUE(is_set_aside_name(aside.folder().filename().native())) << aside.folder();
  EXPECT_TRUE(aside.folder().filename().native().starts_with(set_aside_prefix("tool")));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(host)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{aside.folder().filename(), "neighbour.rb", "startup"}));

  aside.delete_now();
  EXPECT_FALSE(fs::exists(dir / "Plugins" / left[0]));
  EXPECT_EQ(read_file(host / "neighbour.rb"), "someone else's");
  EXPECT_EQ(read_file(dir / "elsewhere" / "kept.txt"), "behind a link");  // the link went as the link
}

// Where a path cannot be moved into the folder (another file system, a folder that cannot be made), it is deleted
// where it is; where it cannot be deleted either, that failure is the caller's.
TEST(SetAside, WhatCannotBeMovedIsDeletedInPlace) {
  struct Case {
    const char* name;
    os::FaultRule rule;
    int error;  // what take returns; 0 for success
  };
  TempDir dir;
  const std::vector<Case> cases = {
      {"another file system", {.op = os::FsOp::Rename, .error = EXDEV}, 0},
      {"the folder cannot be made", {.op = os::FsOp::CreateDir, .error = EACCES}, 0},
      {"nothing can be changed", {.op = os::FsOp::Any, .error = EROFS}, EROFS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path host = dir / c.name;
    write_file(host / "entry" / "file", "x");
    SetAside aside(host, "tool");
    {
      os::ScopedFault fault(c.rule);
      auto taken = aside.take(host / "entry");
      EXPECT_EQ(taken ? 0 : taken.error().code, c.error);
    }
    EXPECT_EQ(fs::exists(host / "entry"), c.error != 0);
    EXPECT_TRUE(aside.empty());
    aside.delete_now();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(host)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, c.error != 0 ? std::vector<std::string>{"entry"} : std::vector<std::string>{});
  }
}

// A later start deletes the set-aside folders left in a host folder: only real folders of that name, never what a
// link of that name points to, never one that an operation under way still holds, never another name.
TEST(SetAside, LeftoversOfAnEarlierRunAreDeletedButNothingElse) {
  TempDir dir;
  const fs::path host = dir / "assets";
  write_file(host / ".castwell-discard-vorn-tool-1797538161294927586" / "0" / "deep" / "file", "cut short");
  write_file(host / ".castwell-discard-vorn-tool-1797538161294927586" / "1", "cut short");
  write_file(host / ".castwell-discard-a-b-c-12" / "0", "an id with dashes");
  write_file(dir / "outside" / "file", "behind a link");
  fs::create_directory_symlink(dir / "outside", host / ".castwell-discard-link-5");
  write_file(host / ".castwell-discard-file-6", "a file of that name");
  write_file(host / ".castwell-discard-7" / "x", "no item id");
  write_file(host / ".castwell-discard-tool-" / "x", "no stamp");
  write_file(host / "castwell-discard-tool-8" / "x", "no dot");
  write_file(host / "VornTool" / "main.rb", "installed");
  SetAside held(host, "held");
  write_file(host / "held.txt", "being set aside");
  ASSERT_TRUE(held.take(host / "held.txt"));

  delete_set_aside_folders(host);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(host)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  std::vector<std::string> kept = {".castwell-discard-7", ".castwell-discard-file-6", ".castwell-discard-link-5",
                                   ".castwell-discard-tool-", held.folder().filename(),   "VornTool",
                                   "castwell-discard-tool-8"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
  EXPECT_EQ(read_file(dir / "outside" / "file"), "behind a link");
  EXPECT_EQ(read_file(held.folder() / "0"), "being set aside");

  const fs::path held_folder = held.folder();
  { SetAside let_go = std::move(held); }  // the operation ended without deleting it
  delete_set_aside_folders(host);
  EXPECT_FALSE(fs::exists(held_folder));
  delete_set_aside_folders(dir / "missing");  // a folder that is not there: nothing happens
}

}  // namespace
}  // namespace castwell::core
