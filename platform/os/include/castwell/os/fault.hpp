#pragma once
// Fault injection for the file-system layer, for tests only. A ScopedFault arms one rule for its lifetime: while it
// lives, the matching calls of fs.hpp fail with the rule's error number instead of touching the disk. Rules may be
// armed from any thread and several may be armed at once; the first armed rule that fires decides.
//
//   os::ScopedFault denied({.op = os::FsOp::Rename, .nth = 2, .error = EACCES});   // the second rename fails
//   os::ScopedFault busy({.op = os::FsOp::Any, .path = staging, .error = EBUSY});  // everything on `staging` fails
//   os::ScopedFault crash({.op = os::FsOp::Rename, .nth = 3, .kill = true});      // the process dies at the third

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace castwell::os {

enum class FsOp : uint8_t {
  Any,
  Metadata,  // metadata, symlink_metadata, exists
  ListDir,
  CreateDir,
  Open,  // every open and create
  Read,
  Write,
  Rename,  // rename, rename_noreplace and exchange; the rule's path matches either side
  RemoveFile,
  RemoveDir,  // remove_dir_all; the rule's path matches the folder or anything deleted inside it
  Sync,       // File::sync, sync_file and sync_folder: a wait until what was written is on the storage device
};

struct FaultRule {
  FsOp op = FsOp::Any;
  // Only calls on this path (compared as given, after lexical normalisation); any path when absent.
  std::optional<std::filesystem::path> path = std::nullopt;
  // Fail only the n-th matching call (counted from 1) and let the others through; 0 fails every matching call.
  uint32_t nth = 0;
  int error = 0;  // the errno the failing call reports
  // Instead of failing, the firing call kills the whole process with SIGKILL before it touches the disk, as
  // `kill -9` would at that moment. For crash tests, run in a child process.
  bool kill = false;
  // Only calls on paths strictly inside this folder (compared lexically, after normalisation); anywhere when absent.
  std::optional<std::filesystem::path> inside = std::nullopt;
};

class ScopedFault {
 public:
  explicit ScopedFault(FaultRule rule);
  ~ScopedFault();
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;

  // How many calls matched the rule so far, and how many of them were made to fail.
  uint32_t matched() const;
  uint32_t fired() const;

 private:
  uint64_t id_;
};

// One call of fs.hpp as it reached the seam: the operation and its path (and a rename's second path).
struct FsCall {
  FsOp op = FsOp::Any;
  std::filesystem::path path;
  std::optional<std::filesystem::path> other = std::nullopt;
};

// Records, while it lives, every call of fs.hpp that reaches the seam, from any thread, in the order they reach it
// (a call is recorded before it touches the disk), so that a test can see which calls were made and in what order.
//
//   os::ScopedFsTrace trace;
//   install(...);
//   for (const os::FsCall& call : trace.calls()) ...   // e.g. every Sync before the journal's last Write
class ScopedFsTrace {
 public:
  ScopedFsTrace();
  ~ScopedFsTrace();
  ScopedFsTrace(const ScopedFsTrace&) = delete;
  ScopedFsTrace& operator=(const ScopedFsTrace&) = delete;

  std::vector<FsCall> calls() const;

 private:
  uint64_t id_;
};

namespace detail {
// The number of armed rules and traces; while it is 0 the file-system layer skips the seam after this one load.
extern std::atomic<uint32_t> armed_rules;
// Records the call in every trace, then returns the error number to fail it with, or 0 to let it through. `b` is
// the second path of a rename.
int injected_error_slow(FsOp op, const std::filesystem::path& a, const std::filesystem::path* b);

inline int injected_error(FsOp op, const std::filesystem::path& a, const std::filesystem::path* b = nullptr) {
  if (armed_rules.load(std::memory_order_relaxed) == 0) return 0;
  return injected_error_slow(op, a, b);
}
}  // namespace detail

}  // namespace castwell::os
