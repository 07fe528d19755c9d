#pragma once
// The journal of one install's changes to its target folders, so that an install the process never finished (the
// process killed mid-install, the machine switched off) can be undone at the next start and the host holds exactly
// what it held before.
//
// A journal is one file "<item id>-<stamp>.journal" in the journal folder (beside the state database), one JSON
// object a line: first the item and the install's target folder, then the steps of the install, each group written
// and flushed to disk before the first of its steps is taken, and last a line saying that every move was made.
// While its install runs the file is locked; a journal that nobody holds belongs to an install that no process runs
// any more.
//
// Undoing is judged from the disk, so it may run at any point of an install, and again after it was cut short:
//   - a placed entry is removed when it is there and its move happened: its backup still exists, or (when it
//     replaced nothing) its unpacked original is gone;
//   - then every backup that still exists goes back to its path when that path is free;
//   - then the temporary paths (the staging folder, a staged file) are removed, and the folders the install
//     created are removed when they are empty.
// What is removed is the install's own (its placed entries, its staging folder with the unpacked rest): it is set
// aside (set_aside.hpp) with one rename each into a folder in the install's target, and that folder is deleted once
// the journal is dealt with, or later by the caller.
//
// A journal file is only as trustworthy as the folder it lies in, and the program may run with more rights than
// whoever can write there. So a journal found on disk is acted on only when everything it names is something its
// install could have written: its target must be one of the folders installs write in, and every path it names
// must lie under that target, lexically and with the links on the way followed, the backups under the installers'
// backup names beside what they replaced, the temporary paths under the staging names. Anything else leaves the
// whole journal untouched.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "castwell/core/error.hpp"
#include "castwell/os/fs.hpp"

namespace castwell::core {

class SetAside;
class StateStore;

struct JournalStep {
  enum class Kind : uint8_t {
    Backup,     // `from` (what the install replaces) is moved to `to` (its backup name)
    Place,      // `from` (an unpacked entry) is moved to `to` (its place in the target)
    Temporary,  // `from` is made by the install and must not outlive it
    NewFolder,  // `from` is a folder the install creates
  };
  Kind kind = Kind::Temporary;
  std::filesystem::path from;
  std::filesystem::path to;  // Backup and Place only

  friend bool operator==(const JournalStep&, const JournalStep&) = default;
};

// What a journal file holds.
struct JournalContents {
  std::string item_id;
  std::string version;
  // The folder the install writes in. Journals of earlier versions of the program do not name it; their first
  // step, the staging folder in the target, does.
  std::optional<std::filesystem::path> target;
  std::vector<JournalStep> steps;
  bool activated = false;  // every move of the install was made
};

class InstallJournal {
 public:
  // The journal in `folder` of a new install of the item into `target`. Nothing is written before the first
  // record, which creates the folder when missing and the file, and locks it.
  InstallJournal(std::filesystem::path folder, std::string_view item_id, std::string_view version,
                 std::filesystem::path target);

  InstallJournal(InstallJournal&&) noexcept = default;
  InstallJournal& operator=(InstallJournal&&) noexcept = default;

  // Appends the steps and flushes them to disk; call before taking the first of them. A path that is not valid
  // UTF-8 cannot be written (Json).
  Result<void> record(const std::vector<JournalStep>& steps);
  // Records that every move was made.
  Result<void> mark_activated();
  // Undoes what the recorded steps did, then removes the journal, or keeps it when something could not be undone
  // (the first such failure is returned), for the next start to try again. What the undo takes away goes into
  // `set_aside`, for the caller to delete; without one it is deleted before this returns.
  Result<void> roll_back(SetAside* set_aside = nullptr);
  // The install is finished and recorded: the journal goes.
  void finish();

  // The file, once the first record has made it.
  const std::filesystem::path& path() const noexcept { return path_; }
  const std::filesystem::path& folder() const noexcept { return folder_; }
  const JournalContents& contents() const noexcept { return contents_; }

 private:
  Result<void> open_file();
  Result<void> append(const std::string& lines);

  std::filesystem::path folder_;
  std::filesystem::path path_;
  os::File file_;
  JournalContents contents_;
};

// Reads a journal file. Reading stops at the first line that cannot be read (a line cut short by a crash: the
// steps in it were never taken); none when not even the item line can be read.
std::optional<JournalContents> read_install_journal(const std::filesystem::path& path);

// Undoes the steps as described above, moving what it takes away into `set_aside` (synced with the folders the
// undo changed); the first failure is returned after every step was tried. The steps are taken as they are: judging
// whether they may be acted on is the caller's.
Result<void> undo_journal_steps(const std::vector<JournalStep>& steps, SetAside& set_aside);

// How the start-up recovery judges the journals it finds.
struct JournalRecoveryOptions {
  // The folders an install of this program may write in (the assets folder, the CEP extensions folder, the add-on
  // folder of every detected host installation). Asked at most once, and only when a journal names changes to
  // judge; a journal whose target is none of them is left untouched.
  std::function<std::vector<std::filesystem::path>()> install_targets;
  // The state file was found unreadable at this start and replaced by an empty one, so the records of finished
  // installs are gone: an activated journal is then taken as a finished install (its files stay, its temporary
  // paths and the journal go) instead of being undone, and the state is not read; the others are undone.
  bool install_records_lost = false;
  // What the undos take away is left in its set-aside folders (listed in the report) for the caller to delete
  // later, instead of being deleted before the call returns.
  bool defer_deletions = false;
};

// What the start-up recovery did.
struct JournalRecovery {
  unsigned undone = 0;                   // unfinished installs undone
  unsigned finished = 0;                 // installs that had finished and were recorded: only the journal went
  std::vector<std::string> failures;     // journals kept for the next start, with the reason: something could not
                                         // be undone, or the state database could not be read
  std::vector<std::string> refused;      // journals left untouched because they name what no install could have
                                         // written, with the reason
  std::vector<std::string> superseded;   // journals older than a later install of the item over the same paths:
                                         // only their temporary paths and the journal went, nothing was undone
  std::vector<std::filesystem::path> set_aside;  // with defer_deletions: the folders left to delete
};

// Deals with every journal in `folder` that no running install holds. One that names anything its install could
// not have written is left untouched. Otherwise the item's row in the state database at `state_path` decides: an
// install marked activated and recorded there (the row lists exactly the paths and backups its steps made) has
// finished, so only its temporary paths and its journal go; an install that began before the row's install ended,
// when that one changed the same paths, is not undone over it either (again only its temporary paths and its
// journal go); every other one is undone. When the database cannot be
// read (locked by another process, unreadable), nothing is undone and the journals stay for the next start.
// Nothing is created when the folder does not exist, and the database is opened only when a journal needs it.
JournalRecovery recover_install_journals(const std::filesystem::path& folder, const std::filesystem::path& state_path,
                                         const JournalRecoveryOptions& options);

// Before a new install of the item into `target`, over the state database `store`: the journals of the item in
// `folder` that no running install holds and whose target is `target` are dealt with as the start-up recovery
// deals with them, so that none is left to be undone over the new install later. Fails with InstallFailed when one
// of them has to be kept (its undo failed, the database could not be read): the new install must not start.
Result<void> settle_item_journals(const std::filesystem::path& folder, const StateStore& store,
                                  std::string_view item_id, const std::filesystem::path& target);

// The temporary paths named by the journals in `folder` that a running install holds (its staging folder, say).
std::vector<std::filesystem::path> live_journal_temporaries(const std::filesystem::path& folder);

}  // namespace castwell::core
