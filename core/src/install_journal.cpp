#include "castwell/core/install_journal.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "castwell/core/archive.hpp"
#include "castwell/core/install.hpp"
#include "castwell/core/json.hpp"
#include "castwell/core/rollback.hpp"
#include "castwell/core/state_store.hpp"

namespace castwell::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".journal";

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

// What the item's row must list when the install with these steps was recorded.
bool recorded_by(const InstalledItem& item, const JournalContents& journal) {
  std::set<std::string> placed, listed;
  std::set<std::pair<std::string, std::string>> backed_up, kept;
  for (const JournalStep& step : journal.steps) {
    if (step.kind == JournalStep::Kind::Place) placed.insert(step.to.lexically_normal().native());
    if (step.kind == JournalStep::Kind::Backup)
      backed_up.emplace(step.from.lexically_normal().native(), step.to.lexically_normal().native());
  }
  for (const fs::path& path : item.installed_paths) listed.insert(path.lexically_normal().native());
  for (const BackupEntry& entry : item.backup_entries)
    kept.emplace(entry.original_path.lexically_normal().native(), entry.backup_path.lexically_normal().native());
  return item.version == journal.version && placed == listed && backed_up == kept;
}

bool is_journal_file(const fs::path& path) {
  const std::string name = path.filename().native();
  return name.size() > kSuffix.size() && name.ends_with(kSuffix) && name.front() != '.';
}

}  // namespace

// ---- writing

InstallJournal::InstallJournal(fs::path folder, std::string_view item_id, std::string_view version)
    : folder_(std::move(folder)) {
  contents_.item_id = std::string(item_id);
  contents_.version = std::string(version);
}

Result<void> InstallJournal::open_file() {
  TRY(os::create_dir_all(folder_));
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
  JsonObjectWriter w(header);
  serialize_field_string(w, "item_id", contents_.item_id);
  serialize_field_string(w, "version", contents_.version);
  w.finish();
  header.push_back('\n');
  auto written = [&]() -> Result<void> {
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

Result<void> InstallJournal::roll_back() {
  TRY(undo_journal_steps(contents_.steps));
  finish();
  return {};
}

void InstallJournal::finish() {
  if (!file_.is_open()) return;
  (void)os::remove_file(path_);
  (void)file_.close();
}

// ---- reading and undoing

std::optional<JournalContents> read_install_journal(const fs::path& path) {
  auto file = os::open_read(path);
  if (!file) return std::nullopt;
  std::string text;
  char buffer[65536];
  for (;;) {
    auto n = file->read(buffer, sizeof buffer);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    text.append(buffer, *n);
  }

  JournalContents contents;
  bool has_item = false;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a last line without its line break was cut short
    const auto line = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                                            text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    start = end + 1;
    if (!line.is_object()) break;
    auto text_of = [&line](const char* key) -> std::optional<std::string> {
      auto found = line.find(key);
      if (found == line.end() || !found->is_string()) return std::nullopt;
      return found->get<std::string>();
    };
    if (!has_item) {
      auto id = text_of("item_id");
      auto version = text_of("version");
      if (!id || !version) return std::nullopt;
      contents.item_id = std::move(*id);
      contents.version = std::move(*version);
      has_item = true;
      continue;
    }
    if (line.contains("activated")) {
      contents.activated = true;
      continue;
    }
    auto kind = text_of("step");
    auto from = text_of("from");
    std::optional<JournalStep::Kind> parsed = kind ? kind_of(*kind) : std::nullopt;
    if (!parsed || !from) break;
    JournalStep step{*parsed, fs::path(*from), {}};
    if (moves(*parsed)) {
      auto to = text_of("to");
      if (!to) break;
      step.to = fs::path(*to);
    }
    contents.steps.push_back(std::move(step));
  }
  if (!has_item) return std::nullopt;
  return contents;
}

Result<void> undo_journal_steps(const std::vector<JournalStep>& steps) {
  std::optional<CoreError> first;
  auto keep = [&first](CoreError error) {
    if (!first) first = std::move(error);
  };
  auto backup_of = [&steps](const fs::path& original) -> const JournalStep* {
    for (const JournalStep& step : steps)
      if (step.kind == JournalStep::Kind::Backup && step.from == original) return &step;
    return nullptr;
  };

  // What the install put in place goes first, so that the backups find their paths free.
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (it->kind != JournalStep::Kind::Place || !present(it->to)) continue;
    // What stands at the path is the install's when its move happened: the entry it replaced is still in its
    // backup, or, where it replaced nothing, the unpacked entry has left the staging folder.
    const JournalStep* backup = backup_of(it->to);
    const bool placed = backup ? present(backup->to) : !present(it->from);
    if (!placed) continue;
    if (auto removed = remove_path(it->to); !removed) keep(std::move(removed).error());
  }
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (it->kind != JournalStep::Kind::Backup || !present(it->to)) continue;
    if (present(it->from)) {
      keep(CoreError::install_failed("cannot restore " + path_text_lossy(it->from) + " from " +
                                     path_text_lossy(it->to) + ": the path is taken"));
      continue;
    }
    if (auto moved = os::rename_noreplace(it->to, it->from); !moved) keep(std::move(moved).error());
  }
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (it->kind != JournalStep::Kind::Temporary || !present(it->from)) continue;
    if (auto removed = remove_path(it->from); !removed) keep(std::move(removed).error());
  }
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (it->kind != JournalStep::Kind::NewFolder) continue;
    auto entries = os::list_dir(it->from);
    if (entries && entries->empty()) (void)os::remove_dir_all(it->from);
  }
  if (first) return fail(std::move(*first));
  return {};
}

// ---- recovery

namespace {

// The journals in the folder, each opened; those a running install holds are left out.
struct HeldJournal {
  fs::path path;
  os::File file;  // holds the lock while the journal is dealt with
};

std::vector<HeldJournal> unheld_journals(const fs::path& folder, std::vector<fs::path>* held_by_others) {
  std::vector<HeldJournal> found;
  auto entries = os::list_dir(folder);
  if (!entries) return found;
  std::sort(entries->begin(), entries->end());
  for (fs::path& path : *entries) {
    if (!is_journal_file(path)) continue;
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

}  // namespace

JournalRecovery recover_install_journals(const fs::path& folder, const fs::path& state_path) {
  JournalRecovery report;
  std::optional<Result<StateStore>> store;
  for (HeldJournal& journal : unheld_journals(folder, nullptr)) {
    auto contents = read_install_journal(journal.path);
    if (!contents) {
      // Not even the item line reached the disk: the install had not begun to change anything.
      (void)os::remove_file(journal.path);
      continue;
    }
    bool finished = false;
    if (contents->activated) {
      if (!store) store = open_state_store(state_path);
      if (*store) {
        auto row = get_installed_item(**store, contents->item_id);
        finished = row && *row && recorded_by(**row, *contents);
      }
    }
    std::vector<JournalStep> to_undo;
    if (finished) {
      for (const JournalStep& step : contents->steps)
        if (step.kind == JournalStep::Kind::Temporary) to_undo.push_back(step);
    } else {
      to_undo = contents->steps;
    }
    if (auto undone = undo_journal_steps(to_undo); !undone) {
      report.failures.push_back(path_text_lossy(journal.path) + ": " + to_string(undone.error()));
      continue;
    }
    (void)os::remove_file(journal.path);
    ++(finished ? report.finished : report.undone);
  }
  return report;
}

std::vector<fs::path> live_journal_temporaries(const fs::path& folder) {
  std::vector<fs::path> held;
  std::vector<fs::path> temporaries;
  // The journals this call could lock are not held by anyone; their locks go when they go out of scope here.
  (void)unheld_journals(folder, &held);
  for (const fs::path& path : held) {
    auto contents = read_install_journal(path);
    if (!contents) continue;
    for (const JournalStep& step : contents->steps)
      if (step.kind == JournalStep::Kind::Temporary) temporaries.push_back(step.from);
  }
  return temporaries;
}

}  // namespace castwell::core
