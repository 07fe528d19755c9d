#include "castwell/core/uninstall.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "castwell/core/path_key.hpp"
#include "castwell/core/rollback.hpp"
#include "castwell/core/set_aside.hpp"
#include "castwell/os/fs.hpp"

namespace castwell::core {

namespace {

// The stored paths of every other item's row, as path keys. Two items whose packages place an entry of the same name
// in one folder both list it: it belongs to the one installed last and stays while another record lists it.
Result<std::set<std::string>> path_keys_listed_by_others(const StateStore& store, std::string_view item_id) {
  std::set<std::string> listed;
  for (const auto& path : TRY(paths_listed_by_other_items(store, item_id))) listed.insert(path_key(path.native()));
  return listed;
}

// Whether a kept path lies inside the folder with this key: the kept keys that begin with the folder's key and a
// separator sort together right after that text.
bool keeps_something_inside(const std::set<std::string>& kept, const std::string& folder) {
  std::string prefix = folder;
  if (!prefix.ends_with('/')) prefix += '/';
  const auto next = kept.lower_bound(prefix);
  return next != kept.end() && next->starts_with(prefix);
}

// Removes what an item placed at `path` but the paths that other items list and the folders on the way to them:
// a folder with a kept path inside is kept and what it holds is gone through one by one. Such a folder reached
// through a link is kept whole, since nothing is ever deleted through a link. The folders that held what was
// removed are added to `changed`.
Result<void> remove_all_but_kept(const std::filesystem::path& path, const std::set<std::string>& kept,
                                 std::set<std::filesystem::path>& changed, SetAside* set_aside) {
  const std::string key = path_key(path.native());
  if (kept.contains(key)) return {};
  if (!keeps_something_inside(kept, key)) {
    changed.insert(path.parent_path());
    TRY(set_aside != nullptr ? set_aside->take(path) : remove_path(path));
    return {};
  }
  const auto meta = TRY(os::symlink_metadata(path));
  if (!meta.is_dir()) return {};
  const std::vector<std::filesystem::path> entries = TRY(os::list_dir(path));
  for (const auto& entry : entries) TRY(remove_all_but_kept(entry, kept, changed, set_aside));
  return {};
}

// The folder the item was installed into: the row's target, or, where the target is the item's own folder (a zip
// package's), the folder that holds it.
std::filesystem::path install_folder_of(const InstalledItem& item) {
  const auto& paths = item.installed_paths;
  if (std::find(paths.begin(), paths.end(), item.target_path) != paths.end()) return item.target_path.parent_path();
  return item.target_path;
}

}  // namespace

Result<void> remove_installed_item(const StateStore& store, std::string_view item_id, SetAside* leftovers) {
  // The row goes first, inside a transaction that holds the write lock, and is committed once the files are gone:
  // a database that cannot be changed refuses before any file is touched, and a file that cannot be removed rolls
  // the deletion back, so the row stays with whatever is left.
  auto transaction = TRY(begin_write_transaction(store));
  auto row = TRY(get_installed_row(store, item_id));
  if (!row) return fail(CoreError::not_found("installed item: " + std::string(item_id)));
  TRY(delete_installed_row(store, item_id));
  // A stand-in path list names only the target folder, which may be shared with other add-ons: delete no files.
  if (!row->paths_from_target) {
    const std::set<std::string> listed_by_others = TRY(path_keys_listed_by_others(store, item_id));
    if (leftovers != nullptr) *leftovers = SetAside(install_folder_of(row->item), item_id);
    std::set<std::filesystem::path> changed;
    for (const auto& path : row->item.installed_paths) {
      // Also the folder of a path gone already: an earlier uninstall may have removed it without getting as far
      // as the sync.
      changed.insert(path.parent_path());
      if (!os::metadata(path)) continue;  // gone already (or a dangling link)
      TRY(remove_all_but_kept(path, listed_by_others, changed, leftovers));
    }
    // The removals are on the storage device before the row's deletion is committed: after a power cut either
    // both are, or the row is still there to uninstall again.
    if (leftovers != nullptr && !leftovers->empty()) changed.insert(leftovers->beside());
    for (const auto& folder : changed) {
      if (!os::symlink_metadata(folder)) continue;  // went with an earlier path of the item
      TRY(os::sync_folder(folder));
    }
    if (leftovers != nullptr) TRY(leftovers->sync());
  }
  return transaction.commit();
}

}  // namespace castwell::core
