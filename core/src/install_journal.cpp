#include "castwell/core/install_journal.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "castwell/core/archive.hpp"
#include "castwell/core/catalog_rules.hpp"
#include "castwell/core/clock.hpp"
#include "castwell/core/install_names.hpp"
#include "castwell/core/json.hpp"
#include "castwell/core/path_key.hpp"
#include "castwell/core/path_text.hpp"
#include "castwell/core/rollback.hpp"
#include "castwell/core/set_aside.hpp"
#include "castwell/core/state_store.hpp"

namespace castwell::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".journal";
constexpr size_t kReadBlock = 1 << 20;

const char* kind_name(JournalStep::Kind kind) {
  switch (kind) {
    case JournalStep::Kind::Backup: return "backup";
    case JournalStep::Kind::Place: return "place";
    case JournalStep::Kind::NewFolder: return "new_folder";
    case JournalStep::Kind::Temporary: break;
  }
  return "temporary";
}

std::optional<JournalStep::Kind> kind_of(std::string_view name) {
  for (auto kind : {JournalStep::Kind::Backup, JournalStep::Kind::Place, JournalStep::Kind::Temporary,
                    JournalStep::Kind::NewFolder}) {
    if (name == kind_name(kind)) return kind;
  }
  return std::nullopt;
}

bool moves(JournalStep::Kind kind) { return kind == JournalStep::Kind::Backup || kind == JournalStep::Kind::Place; }

JsonResult<void> write_step(std::string& out, const JournalStep& step) {
  JsonObjectWriter w(out);
  serialize_field_string(w, "step", kind_name(step.kind));
  TRY(serialize_field_path(w, "from", step.from));
  if (moves(step.kind)) TRY(serialize_field_path(w, "to", step.to));
  w.finish();
  out.push_back('\n');
  return {};
}

// True when anything, a link included, has the name.
bool present(const fs::path& path) { return os::symlink_metadata(path).has_value(); }

Result<void> flush_folder(const fs::path& folder) {
  os::File handle = TRY(os::open_read(folder));
  TRY(handle.sync());
  return {};
}

bool is_journal_file(const fs::path& path) {
  const std::string name = path.filename().native();
  return name.size() > kSuffix.size() && name.ends_with(kSuffix) && name.front() != '.';
}

}  // namespace

// ---- writing

InstallJournal::InstallJournal(fs::path folder, std::string_view item_id, std::string_view version, fs::path target)
    : folder_(std::move(folder)) {
  contents_.item_id = std::string(item_id);
  contents_.version = std::string(version);
  contents_.target = std::move(target);
}

Result<void> InstallJournal::open_file() {
  TRY(os::create_dir_all_synced(folder_));
  // The stamp keeps two installs apart; a name taken already (two installs in one nanosecond) takes the next.
  for (Nanos stamp = unique_nanos();; ++stamp) {
    fs::path path = TRY(safe_join(folder_, contents_.item_id + "-" + nanos_text(stamp) + std::string(kSuffix)));
    auto file = os::create_new(path);
    if (file) {
      file_ = std::move(*file);
      path_ = std::move(path);
      break;
    }
    if (file.error().code != EEXIST) return fail(std::move(file).error());
  }
  std::string header;
  auto written = [&]() -> Result<void> {
    JsonObjectWriter w(header);
    serialize_field_string(w, "item_id", contents_.item_id);
    serialize_field_string(w, "version", contents_.version);
    if (contents_.target) TRY(serialize_field_path(w, "target", *contents_.target));
    w.finish();
    header.push_back('\n');
    if (!TRY(file_.try_lock())) return fail(os::IoError::from_code(EWOULDBLOCK));
    TRY(append(header));
    return flush_folder(folder_);
  }();
  if (!written) {
    (void)os::remove_file(path_);
    (void)file_.close();
    path_.clear();
    return fail(std::move(written).error());
  }
  return {};
}

Result<void> InstallJournal::append(const std::string& lines) {
  TRY(file_.write_all(lines.data(), lines.size()));
  TRY(file_.sync());
  return {};
}

Result<void> InstallJournal::record(const std::vector<JournalStep>& steps) {
  if (!file_.is_open()) TRY(open_file());
  std::string lines;
  for (const JournalStep& step : steps) TRY(write_step(lines, step));
  TRY(append(lines));
  contents_.steps.insert(contents_.steps.end(), steps.begin(), steps.end());
  return {};
}

Result<void> InstallJournal::mark_activated() {
  if (!file_.is_open()) TRY(open_file());
  TRY(append("{\"activated\":true}\n"));
  contents_.activated = true;
  return {};
}

Result<void> InstallJournal::roll_back(SetAside* set_aside) {
  if (set_aside == nullptr) {
    SetAside here(contents_.target.value_or(folder_), contents_.item_id);
    auto undone = undo_journal_steps(contents_.steps, here);
    here.delete_now();
    TRY(std::move(undone));
  } else {
    TRY(undo_journal_steps(contents_.steps, *set_aside));
  }
  finish();
  return {};
}

void InstallJournal::finish() {
  if (!file_.is_open()) return;
  (void)os::remove_file(path_);
  (void)file_.close();
}

// ---- reading and undoing
//
// A journal found on disk may name a hundred thousand paths. They are kept as plain texts while it is read, judged
// and undone: a std::filesystem::path holds a list of its components besides its text, which for such a journal
// is well over a hundred megabytes of memory to be touched for the first time at start-up.

namespace {

struct TextStep {
  JournalStep::Kind kind = JournalStep::Kind::Temporary;
  std::string from;
  std::string to;  // Backup and Place only
};

struct TextJournal {
  std::string item_id;
  std::string version;
  std::optional<std::string> target;
  std::vector<TextStep> steps;
  bool activated = false;
};

// The members of one journal line that matter: the texts of the known keys, and which keys were there at all.
struct JournalLine {
  std::optional<std::string> item_id, version, target, step, from, to;
  bool has_target = false;
  bool activated = false;
};

// One line as one JSON object; none when it is not one.
std::optional<JournalLine> read_journal_line(std::string_view text) {
  JournalLine line;
  JsonReader r(text);
  auto read = [&]() -> JsonResult<void> {
    TRY(r.begin_object("a journal line"));
    std::string_view key;
    while (TRY(r.next_member(key))) {
      std::optional<std::string>* slot = key == "item_id" ? &line.item_id
                                         : key == "version" ? &line.version
                                         : key == "target"  ? &line.target
                                         : key == "step"    ? &line.step
                                         : key == "from"    ? &line.from
                                         : key == "to"      ? &line.to
                                                            : nullptr;
      if (key == "target") line.has_target = true;
      if (key == "activated") line.activated = true;
      if (slot && TRY(r.peek()) == JsonKind::String) {
        *slot = TRY(r.read_string());
      } else {
        TRY(r.skip_value());
      }
    }
    return r.finish();
  };
  if (!read()) return std::nullopt;
  return line;
}

std::optional<TextJournal> read_text_journal(const fs::path& path) {
  auto file = os::open_read(path);
  if (!file) return std::nullopt;
  TextJournal contents;
  bool has_item = false;
  // The file is read a block at a time and each whole line taken as it arrives; a line still open at the end of
  // the file was cut short.
  std::string text;
  size_t start = 0;
  size_t scanned = 0;  // no line break before this offset after `start`
  bool ended = false;
  for (;;) {
    const size_t end = text.find('\n', std::max(start, scanned));
    if (end == std::string::npos) {
      if (ended) break;
      text.erase(0, start);
      start = 0;
      scanned = text.size();
      const size_t held = text.size();
      text.resize(held + kReadBlock);
      auto n = file->read(text.data() + held, kReadBlock);
      if (!n) return std::nullopt;
      text.resize(held + *n);
      ended = *n == 0;
      continue;
    }
    std::optional<JournalLine> line = read_journal_line(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (!line) break;
    if (!has_item) {
      if (!line->item_id || !line->version) return std::nullopt;
      contents.item_id = std::move(*line->item_id);
      contents.version = std::move(*line->version);
      // A target that is there but no text names no folder at all, and no journal of such a target is acted on.
      if (line->has_target) contents.target = std::move(line->target).value_or(std::string());
      has_item = true;
      continue;
    }
    if (line->activated) {
      contents.activated = true;
      continue;
    }
    std::optional<JournalStep::Kind> parsed = line->step ? kind_of(*line->step) : std::nullopt;
    if (!parsed || !line->from) break;
    TextStep step{*parsed, std::move(*line->from), {}};
    if (moves(*parsed)) {
      if (!line->to) break;
      step.to = std::move(*line->to);
    }
    contents.steps.push_back(std::move(step));
  }
  if (!has_item) return std::nullopt;
  return contents;
}

// The keys of paths as views: of the path's own text when that is normal already, else of a normal copy kept here.
class PathKeys {
 public:
  std::string_view of(const std::string& path) {
    if (is_path_key(path)) return path;
    return normal_.emplace_back(path_key(path));
  }

 private:
  std::deque<std::string> normal_;
};

// What stood at the path goes into `set_aside`; nothing standing there (ENOENT) is no failure.
void take_away(SetAside& set_aside, const std::string& path, const std::function<void(CoreError)>& keep) {
  auto taken = set_aside.take(path);
  if (!taken && taken.error().code != ENOENT) keep(std::move(taken).error());
}

Result<void> undo_steps(const std::vector<TextStep>& steps, SetAside& set_aside) {
  std::optional<CoreError> first;
  auto keep = [&first](CoreError error) {
    if (!first) first = std::move(error);
  };
  // The backup of each replaced path, found by the path: the first backup step of a path is its own. Whether a
  // backup exists is looked up once and kept for both passes; removing placed entries does not change it.
  enum class Seen : uint8_t { Unknown, Present, Absent };
  PathKeys keys;
  std::unordered_map<std::string_view, size_t> backups;
  backups.reserve(steps.size());
  std::vector<Seen> seen(steps.size(), Seen::Unknown);
  for (size_t i = 0; i < steps.size(); ++i)
    if (steps[i].kind == JournalStep::Kind::Backup) backups.emplace(keys.of(steps[i].from), i);
  auto backup_present = [&](size_t i) {
    if (seen[i] == Seen::Unknown) seen[i] = present(steps[i].to) ? Seen::Present : Seen::Absent;
    return seen[i] == Seen::Present;
  };
  // The folders whose entries the undo may change: each is synced at the end, so that what the undo did is on the
  // storage device before the journal that records what to undo can go. Also when this undo finds nothing left to
  // do: an earlier one may have done it without getting as far as the syncs.
  std::set<std::string_view> folders;
  for (const TextStep& step : steps) {
    for (const std::string_view path : {std::string_view(step.from), std::string_view(step.to)}) {
      const size_t slash = path.rfind('/');
      if (slash != std::string_view::npos) folders.insert(path.substr(0, slash == 0 ? 1 : slash));
    }
  }

  // What the install put in place goes first, so that the backups find their paths free. It is set aside, not
  // deleted: one rename each, whatever an entry holds, and the caller deletes the set-aside folder later.
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (it->kind != JournalStep::Kind::Place) continue;
    // What stands at the path is the install's when its move happened: the entry it replaced is still in its
    // backup, or, where it replaced nothing, the unpacked entry has left the staging folder.
    if (const auto backup = backups.find(keys.of(it->to)); backup != backups.end()) {
      if (!backup_present(backup->second)) continue;
    } else if (!present(it->to) || present(it->from)) {
      continue;
    }
    take_away(set_aside, it->to, keep);
  }
  for (size_t i = steps.size(); i-- > 0;) {
    const TextStep& step = steps[i];
    if (step.kind != JournalStep::Kind::Backup || !backup_present(i)) continue;
    // The move never replaces anything: a path that is taken again keeps what took it, and the backup stays.
    auto moved = os::rename_noreplace(step.to, step.from);
    if (moved) continue;
    if (moved.error().code == EEXIST) {
      keep(CoreError::install_failed("cannot restore " + path_text_lossy(step.from) + " from " +
                                     path_text_lossy(step.to) + ": the path is taken"));
    } else {
      keep(std::move(moved).error());
    }
  }
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (it->kind != JournalStep::Kind::Temporary || !present(it->from)) continue;
    take_away(set_aside, it->from, keep);
  }
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (it->kind != JournalStep::Kind::NewFolder) continue;
    auto entries = os::list_dir(it->from);
    if (entries && entries->empty()) (void)os::remove_dir_all(it->from);
  }
  for (const std::string_view folder : folders) {
    const fs::path path{std::string(folder)};
    if (!present(path)) continue;  // removed itself (a folder the install made), or never made
    if (auto synced = os::sync_folder(path); !synced) keep(std::move(synced).error());
  }
  // The set-aside folder holds what was taken away; its own name lies in the target, synced above with the rest.
  if (auto synced = set_aside.sync(); !synced) keep(std::move(synced).error());
  if (!set_aside.empty() && !folders.contains(set_aside.beside().native()))
    if (auto synced = os::sync_folder(set_aside.beside()); !synced) keep(std::move(synced).error());
  if (first) return fail(std::move(*first));
  return {};
}

}  // namespace

std::optional<JournalContents> read_install_journal(const fs::path& path) {
  std::optional<TextJournal> text = read_text_journal(path);
  if (!text) return std::nullopt;
  JournalContents contents{std::move(text->item_id), std::move(text->version), std::nullopt, {}, text->activated};
  if (text->target) contents.target = fs::path(std::move(*text->target));
  contents.steps.reserve(text->steps.size());
  for (TextStep& step : text->steps)
    contents.steps.push_back({step.kind, fs::path(std::move(step.from)), fs::path(std::move(step.to))});
  return contents;
}

Result<void> undo_journal_steps(const std::vector<JournalStep>& steps, SetAside& set_aside) {
  std::vector<TextStep> texts;
  texts.reserve(steps.size());
  for (const JournalStep& step : steps) texts.push_back({step.kind, step.from.native(), step.to.native()});
  return undo_steps(texts, set_aside);
}

// ---- judging a journal found on disk

namespace {

// True when the key names a path strictly below the folder `base` (a key too).
bool strictly_below(std::string_view key, std::string_view base) {
  if (key.size() <= base.size() || !key.starts_with(base)) return false;
  return base.back() == '/' || key[base.size()] == '/';
}

std::string_view parent_of(std::string_view key) {
  const size_t slash = key.rfind('/');
  if (slash == std::string_view::npos) return {};
  return key.substr(0, slash == 0 ? 1 : slash);
}

std::string_view name_of(std::string_view key) {
  const size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

// Tells, with the links on the way followed, whether folders at or below a target really lie within it. What does
// not exist is judged by the nearest folder above it that does: that is where a rename or a new folder would land.
class RealContainment {
 public:
  explicit RealContainment(const std::string& target) : target_key_(target) {
    std::error_code ec;
    const fs::path real = fs::canonical(fs::path(target), ec);
    if (!ec) {
      real_target_ = path_key(real.native());
    } else {
      target_absent_ = !present(target);  // a dangling link at the target's own path is not absent
    }
  }

  // `folder` is a key of the target or of a folder lexically below it.
  bool holds(std::string_view folder) {
    if (auto found = cache_.find(folder); found != cache_.end()) return found->second;
    bool inside = false;
    if (folder == target_key_) {
      inside = real_target_.has_value() || target_absent_;
    } else {
      std::error_code ec;
      const fs::path real = fs::canonical(fs::path(folder), ec);
      if (!ec) {
        const std::string key = path_key(real.native());
        inside = real_target_ && (key == *real_target_ || strictly_below(key, *real_target_));
      } else {
        inside = !present(folder) && holds(parent_of(folder));
      }
    }
    cache_.emplace(names_.emplace_back(folder), inside);
    return inside;
  }

 private:
  std::string target_key_;
  std::optional<std::string> real_target_;
  bool target_absent_ = false;
  std::deque<std::string> names_;  // the cache's keys
  std::unordered_map<std::string_view, bool> cache_;
};

// The folder the journal's install wrote in: the one its first line names, or, in a journal of an earlier version
// of the program, the folder of its first step when that is the install's staging folder.
std::optional<std::string> journal_target(const TextJournal& journal) {
  if (journal.target) return journal.target;
  if (journal.steps.empty()) return std::nullopt;
  const TextStep& first = journal.steps.front();
  if (first.kind != JournalStep::Kind::Temporary) return std::nullopt;
  const std::string key = path_key(first.from);
  if (!is_stamped_name(name_of(key), staging_prefix(journal.item_id))) return std::nullopt;
  return std::string(parent_of(key));
}

// The names the installers give a backup of what stood at `original` (a name), beside it.
bool is_backup_name(std::string_view original, std::string_view backup, std::string_view item_id) {
  if (is_stamped_name(backup, legacy_backup_prefix(item_id))) return true;
  if (const std::string rbz = rbz_backup_prefix(item_id); backup.starts_with(rbz)) {
    const std::string_view rest = backup.substr(rbz.size());
    const size_t dash = rest.find('-');
    if (dash != std::string_view::npos && is_digits(rest.substr(0, dash)) && is_digits(rest.substr(dash + 1)))
      return true;
  }
  if (is_stamped_name(backup, backup_prefix(original))) return true;
  if (original != kLauncherFileName) return false;
  return is_stamped_name(backup, backup_prefix(kLauncherStem)) ||
         is_stamped_name(backup, launcher_legacy_backup_prefix());
}

// Why nothing of the journal may be applied; none when everything it names is something its install could have
// written: its target is one of `targets` (keys), and every path lies below it.
std::optional<std::string> unsafe_reason(const TextJournal& journal, const std::unordered_set<std::string>& targets) {
  if (!validate_identifier(journal.item_id)) return "its item id cannot be an installed item's";
  const std::optional<std::string> target = journal_target(journal);
  if (!target) return std::string("it names no install target");
  const std::string target_key = path_key(*target);
  if (!target->starts_with('/') || has_parent_component(*target) || !targets.contains(target_key))
    return "its target " + *target + " is not a folder installs write in";
  const std::string startup_key = path_key(target_key + "/startup");
  const std::string staging = staging_prefix(journal.item_id);
  const std::string launcher_staging = launcher_staging_prefix();
  RealContainment real(target_key);
  PathKeys keys;

  // The key of a path recovery may act on: strictly below the target, without parent marks, in a folder that
  // really lies within the target.
  auto judged = [&](const std::string& path) -> std::optional<std::string_view> {
    if (has_parent_component(path)) return std::nullopt;
    const std::string_view key = keys.of(path);
    if (!strictly_below(key, target_key) || !real.holds(parent_of(key))) return std::nullopt;
    return key;
  };
  auto outside = [&](const std::string& path) { return path + " is not below its target " + *target; };

  std::unordered_set<std::string_view> temporaries;
  std::vector<std::string_view> unpacked;  // where the placed entries came from
  for (const TextStep& step : journal.steps) {
    const std::optional<std::string_view> from = judged(step.from);
    if (!from) return outside(step.from);
    const std::string_view folder = parent_of(*from);
    const std::string_view name = name_of(*from);
    switch (step.kind) {
      case JournalStep::Kind::Temporary:
        if (!(folder == target_key && is_stamped_name(name, staging)) &&
            !(folder == startup_key && is_stamped_name(name, launcher_staging)))
          return step.from + " is not a staging path of the install";
        temporaries.insert(*from);
        break;
      case JournalStep::Kind::NewFolder:
        break;
      case JournalStep::Kind::Backup: {
        const std::optional<std::string_view> to = judged(step.to);
        if (!to) return outside(step.to);
        if (parent_of(*to) != folder || !is_backup_name(name, name_of(*to), journal.item_id))
          return step.to + " is not a backup name of " + step.from;
        break;
      }
      case JournalStep::Kind::Place:
        if (!judged(step.to)) return outside(step.to);
        unpacked.push_back(*from);
        break;
    }
  }
  // A placed entry comes out of one of the install's own staging paths.
  for (const std::string_view entry : unpacked) {
    std::string_view key = entry;
    while (key.size() > target_key.size() && !temporaries.contains(key)) key = parent_of(key);
    if (key.size() <= target_key.size()) return std::string(entry) + " is not in a staging path of the install";
  }
  return std::nullopt;
}

// ---- recovery

// The journals in the folder whose names `wanted` accepts, each opened; those a running install holds are left out.
struct HeldJournal {
  fs::path path;
  os::File file;  // holds the lock while the journal is dealt with
};

std::vector<HeldJournal> unheld_journals(const fs::path& folder, std::vector<fs::path>* held_by_others,
                                         const std::function<bool(std::string_view name)>& wanted = nullptr) {
  std::vector<HeldJournal> found;
  auto entries = os::list_dir(folder);
  if (!entries) return found;
  std::sort(entries->begin(), entries->end());
  for (fs::path& path : *entries) {
    if (!is_journal_file(path)) continue;
    if (wanted && !wanted(path.filename().native())) continue;
    auto file = os::open_read(path);
    if (!file) continue;
    auto locked = file->try_lock();
    if (!locked) continue;
    if (!*locked) {
      if (held_by_others) held_by_others->push_back(std::move(path));
      continue;
    }
    found.push_back({std::move(path), std::move(*file)});
  }
  return found;
}

// The stamp in the journal's file name "<item id>-<stamp>.journal": when its install began. None for another name.
std::optional<Nanos> journal_stamp(std::string_view name, std::string_view item_id) {
  if (name.size() <= item_id.size() + 1 || !name.starts_with(item_id) || name[item_id.size()] != '-' ||
      !name.ends_with(kSuffix))
    return std::nullopt;
  const std::string_view digits = name.substr(item_id.size() + 1, name.size() - item_id.size() - 1 - kSuffix.size());
  if (!is_digits(digits) || digits.size() > 38) return std::nullopt;
  Nanos stamp = 0;
  for (char c : digits) stamp = stamp * 10 + static_cast<unsigned>(c - '0');
  return stamp;
}

// A backup as a pair of path keys: what was replaced, and where it went.
using BackupKey = std::pair<std::string_view, std::string_view>;
struct BackupKeyHash {
  size_t operator()(const BackupKey& key) const noexcept {
    const size_t first = std::hash<std::string_view>()(key.first);
    return first ^ (std::hash<std::string_view>()(key.second) + 0x9e3779b97f4a7c15u + (first << 6) + (first >> 2));
  }
};

// What the item's row must list when the install with these steps was recorded.
bool recorded_by(const InstalledItem& item, const TextJournal& journal) {
  if (item.version != journal.version) return false;
  PathKeys keys;
  std::unordered_set<std::string_view> placed, listed;
  std::unordered_set<BackupKey, BackupKeyHash> backed_up, kept;
  for (const TextStep& step : journal.steps) {
    if (step.kind == JournalStep::Kind::Place) placed.insert(keys.of(step.to));
    if (step.kind == JournalStep::Kind::Backup) backed_up.emplace(keys.of(step.from), keys.of(step.to));
  }
  for (const fs::path& path : item.installed_paths) listed.insert(keys.of(path.native()));
  for (const BackupEntry& entry : item.backup_entries)
    kept.emplace(keys.of(entry.original_path.native()), keys.of(entry.backup_path.native()));
  return placed == listed && backed_up == kept;
}

// Whether the row's install changed a path that the journal's steps change too.
bool same_paths(const InstalledItem& item, const TextJournal& journal) {
  PathKeys keys;
  std::unordered_set<std::string_view> changed;
  for (const fs::path& path : item.installed_paths) changed.insert(keys.of(path.native()));
  for (const BackupEntry& entry : item.backup_entries) changed.insert(keys.of(entry.original_path.native()));
  return std::any_of(journal.steps.begin(), journal.steps.end(), [&](const TextStep& step) {
    if (step.kind == JournalStep::Kind::Place) return changed.contains(keys.of(step.to));
    if (step.kind == JournalStep::Kind::Backup) return changed.contains(keys.of(step.from));
    return false;
  });
}

// The item's row, or why the state cannot be read.
using RowReader = std::function<Result<std::optional<InstalledItem>>(const std::string& item_id)>;

// How recovery deals with the journals it finds: which targets it trusts and what the state says.
class Recovery {
 public:
  Recovery(std::function<std::vector<fs::path>()> install_targets, bool records_lost, bool defer_deletions,
           RowReader row_of)
      : install_targets_(std::move(install_targets)),
        records_lost_(records_lost),
        defer_deletions_(defer_deletions),
        row_of_(std::move(row_of)) {}

  // Deals with the journal at `path`, which holds `contents` (none when not even its item line can be read).
  void settle(const fs::path& path, const std::optional<TextJournal>& contents, JournalRecovery& report) {
    const std::string name = path_text_lossy(path);
    if (!contents) {
      // Not even the item line reached the disk: the install had not begun to change anything.
      (void)os::remove_file(path);
      return;
    }
    if (contents->steps.empty()) {
      (void)os::remove_file(path);  // nothing was changed yet
      ++report.undone;
      return;
    }
    if (auto unsafe = unsafe_reason(*contents, targets())) {
      report.refused.push_back(name + ": " + *unsafe);
      return;
    }
    std::string superseded;
    bool finished = false;
    if (records_lost_) {
      finished = contents->activated;
    } else {
      auto row = row_of_(contents->item_id);
      if (!row) {
        report.failures.push_back(name + ": the state database cannot be read: " + to_string(row.error()));
        return;
      }
      if (const std::optional<InstalledItem>& item = *row) {
        finished = contents->activated && recorded_by(*item, *contents);
        if (!finished && same_paths(*item, *contents)) {
          // A later install of the item has changed these paths since: undoing this one would take that one's
          // files away while its row stays. A journal begun before the row's install ended is such an older one.
          const std::optional<Nanos> began = journal_stamp(path.filename().native(), contents->item_id);
          if (!began) {
            report.failures.push_back(name + ": its age is unknown, and the installed version " + item->version +
                                      " changed the same paths");
            return;
          }
          if (*began < static_cast<Nanos>(item->installed_at_epoch) * 1000000000u)
            superseded = "version " + item->version + " was installed over the same paths after it began";
        }
      }
    }
    std::vector<TextStep> temporaries;
    if (finished || !superseded.empty()) {
      for (const TextStep& step : contents->steps)
        if (step.kind == JournalStep::Kind::Temporary) temporaries.push_back(step);
    }
    const std::vector<TextStep>& steps = finished || !superseded.empty() ? temporaries : contents->steps;
    // What is taken away is the install's own: it is deleted once the journal is dealt with, kept or gone.
    SetAside set_aside(fs::path(*journal_target(*contents)), contents->item_id);
    auto undone = undo_steps(steps, set_aside);
    if (!set_aside.empty()) {
      if (defer_deletions_) {
        report.set_aside.push_back(set_aside.folder());
      } else {
        set_aside.delete_now();
      }
    }
    if (!undone) {
      report.failures.push_back(name + ": " + to_string(undone.error()));
      return;
    }
    (void)os::remove_file(path);
    if (!superseded.empty()) {
      report.superseded.push_back(name + ": " + superseded);
    } else {
      ++(finished ? report.finished : report.undone);
    }
  }

 private:
  const std::unordered_set<std::string>& targets() {
    if (!targets_) {
      targets_.emplace();
      if (install_targets_)
        for (const fs::path& target : install_targets_()) targets_->insert(path_key(target.native()));
    }
    return *targets_;
  }

  std::function<std::vector<fs::path>()> install_targets_;
  std::optional<std::unordered_set<std::string>> targets_;
  bool records_lost_;
  bool defer_deletions_;
  RowReader row_of_;
};

}  // namespace

JournalRecovery recover_install_journals(const fs::path& folder, const fs::path& state_path,
                                         const JournalRecoveryOptions& options) {
  JournalRecovery report;
  std::optional<Result<StateStore>> store;
  Recovery recovery(options.install_targets, options.install_records_lost, options.defer_deletions,
                    [&](const std::string& item_id) -> Result<std::optional<InstalledItem>> {
                      if (!store) store = open_state_store(state_path);
                      if (!*store) return fail(store->error());
                      return get_installed_item(**store, item_id);
                    });
  for (HeldJournal& journal : unheld_journals(folder, nullptr))
    recovery.settle(journal.path, read_text_journal(journal.path), report);
  return report;
}

Result<void> settle_item_journals(const fs::path& folder, const StateStore& store, std::string_view item_id,
                                  const fs::path& target) {
  const std::string target_key = path_key(target.native());
  JournalRecovery report;
  Recovery recovery([&] { return std::vector<fs::path>{target}; }, false, false,
                    [&](const std::string& id) { return get_installed_item(store, id); });
  for (HeldJournal& journal : unheld_journals(folder, nullptr, [&](std::string_view name) {
         return journal_stamp(name, item_id).has_value();
       })) {
    // Only the item's journals in this target meet the new install; any other stays for the start-up recovery.
    auto contents = read_text_journal(journal.path);
    if (!contents || contents->item_id != item_id) continue;
    const std::optional<std::string> its_target = journal_target(*contents);
    if (contents->steps.empty() || !its_target || path_key(*its_target) != target_key) continue;
    recovery.settle(journal.path, contents, report);
  }
  if (report.failures.empty()) return {};
  return fail(CoreError::install_failed("an earlier unfinished install of '" + std::string(item_id) +
                                        "' could not be undone: " + report.failures.front()));
}

std::vector<fs::path> live_journal_temporaries(const fs::path& folder) {
  std::vector<fs::path> held;
  std::vector<fs::path> temporaries;
  // The journals this call could lock are not held by anyone; their locks go when they go out of scope here.
  (void)unheld_journals(folder, &held);
  for (const fs::path& path : held) {
    auto contents = read_text_journal(path);
    if (!contents) continue;
    for (const TextStep& step : contents->steps)
      if (step.kind == JournalStep::Kind::Temporary) temporaries.emplace_back(step.from);
  }
  return temporaries;
}

}  // namespace castwell::core
