/*
 * Keeps one process-wide list of armed fault rules and one of call traces, both guarded by a
 * single mutex. ScopedFault and ScopedFsTrace add their entry under a fresh id when constructed
 * and remove it when destroyed, moving detail::armed_rules up and down with it.
 * detail::injected_error_slow receives each file system call it is handed: it first appends the
 * call to every live trace, then checks the rules in the order they were armed and returns the
 * error of the first rule that fires, or 0.
 */
#include "castwell/os/fault.hpp"

#include <signal.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace castwell::os {

namespace detail {
// The number of live ScopedFault and ScopedFsTrace objects. When it is zero, no rule or trace
// exists, so fs.cpp can skip building a path for the seam.
std::atomic<uint32_t> armed_rules{0};
}  // namespace detail

namespace {

// `matched` counts every call whose op and paths fit the rule; `fired` counts the matches that
// produced the rule's error or kill.
struct ArmedRule {
  uint64_t id;
  FaultRule rule;
  uint32_t matched = 0;
  uint32_t fired = 0;
};

struct Trace {
  uint64_t id;
  std::vector<FsCall> calls;
};

// Faults and traces draw their ids from the same `next_id`, so a destructor erases only its own
// entry.
struct Registry {
  std::mutex mutex;
  std::vector<ArmedRule> rules;
  std::vector<Trace> traces;
  uint64_t next_id = 1;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

bool op_matches(FsOp rule, FsOp call) { return rule == FsOp::Any || rule == call; }

// True when `path` lies strictly inside `folder`, lexically.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::string base = folder.lexically_normal().native();
  const std::string text = path.lexically_normal().native();
  // Strictly inside: with folder "/a/b", "/a/b/c" lies inside, while "/a/bc" (its next char is
  // 'c') and "/a/b" itself do not; a base of "/" ends in '/', so every longer absolute path lies
  // inside it.
  if (text.size() <= base.size() || !text.starts_with(base)) return false;
  return base.ends_with('/') || text[base.size()] == '/';
}

bool one_path_matches(const FaultRule& rule, const std::filesystem::path& path) {
  if (rule.path && path.lexically_normal() != rule.path->lexically_normal()) return false;
  return !rule.inside || lies_inside(path, *rule.inside);
}

// A rule with neither `path` nor `inside` matches any call. Otherwise either path of a two-path
// call, such as the source or the target of a rename, may satisfy both constraints.
bool path_matches(const FaultRule& rule, const std::filesystem::path& a, const std::filesystem::path* b) {
  if (!rule.path && !rule.inside) return true;
  return one_path_matches(rule, a) || (b && one_path_matches(rule, *b));
}

ArmedRule* find(Registry& r, uint64_t id) {
  auto it = std::find_if(r.rules.begin(), r.rules.end(), [id](const ArmedRule& a) { return a.id == id; });
  return it == r.rules.end() ? nullptr : &*it;
}

}  // namespace

namespace detail {

int injected_error_slow(FsOp op, const std::filesystem::path& a, const std::filesystem::path* b) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Traces see every call, including ones that a rule then fails or kills.
  for (Trace& trace : r.traces)
    trace.calls.push_back({op, a, b ? std::optional<std::filesystem::path>(*b) : std::nullopt});
  int error = 0;
  for (ArmedRule& armed : r.rules) {
    if (!op_matches(armed.rule.op, op) || !path_matches(armed.rule, a, b)) continue;
    ++armed.matched;
    // nth 0 fires on every match; nth 3 fires only on the third match and never again.
    const bool fires = armed.rule.nth == 0 || armed.matched == armed.rule.nth;
    // Once one rule has supplied an error, later matching rules still count `matched` but do not
    // fire.
    if (fires && error == 0) {
      ++armed.fired;
      // SIGKILL cannot be caught, so the process ends before the operation touches the disk.
      if (armed.rule.kill) ::raise(SIGKILL);
      error = armed.rule.error;
    }
  }
  return error;
}

}  // namespace detail

ScopedFault::ScopedFault(FaultRule rule) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  id_ = r.next_id++;
  r.rules.push_back(ArmedRule{id_, std::move(rule)});
  detail::armed_rules.fetch_add(1, std::memory_order_relaxed);
}

ScopedFault::~ScopedFault() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.rules, [this](const ArmedRule& a) { return a.id == id_; });
  detail::armed_rules.fetch_sub(1, std::memory_order_relaxed);
}

uint32_t ScopedFault::matched() const {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const ArmedRule* armed = find(r, id_);
  // 0 once the entry is gone.
  return armed ? armed->matched : 0;
}

uint32_t ScopedFault::fired() const {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const ArmedRule* armed = find(r, id_);
  return armed ? armed->fired : 0;
}

ScopedFsTrace::ScopedFsTrace() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  id_ = r.next_id++;
  r.traces.push_back(Trace{id_, {}});
  detail::armed_rules.fetch_add(1, std::memory_order_relaxed);
}

ScopedFsTrace::~ScopedFsTrace() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.traces, [this](const Trace& t) { return t.id == id_; });
  detail::armed_rules.fetch_sub(1, std::memory_order_relaxed);
}

std::vector<FsCall> ScopedFsTrace::calls() const {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const Trace& trace : r.traces)
    if (trace.id == id_) return trace.calls;
  return {};
}

}  // namespace castwell::os
