#pragma once
// Uninstall: the removal of what an installed item placed, and of its row in the state store.

#include <string_view>

#include "castwell/core/error.hpp"
#include "castwell/core/state_store.hpp"

namespace castwell::core {

class SetAside;

// Deletes the files an installed item placed, and its row (NotFound "installed item: {id}" when there is none).
// The row is deleted inside a write transaction begun before any file is removed and committed after the last:
// a database that cannot be changed (read-only, locked past the busy timeout) fails with Sqlite before a file is
// touched. Paths that no longer exist are skipped; the first removal that fails ends the operation with Io, the
// deletion of the row is rolled back and the paths not yet reached stay. Folders are removed without following
// links inside them, and a link is removed as the link. A row whose stored path list was empty names only its
// target folder, which for some formats is a host's shared add-on folder: for such a row no file is deleted, only
// the row. Every path that another installed item's row lists stays (two packages placed an entry of the same name
// in one folder, or one placed an entry inside another's folder), and so does every folder on the way to one; the
// rest of what such a folder holds goes. Nothing is deleted through a link. Backups are never touched. The folders
// that held what was removed are synced before the deletion is committed (a sync that fails is Io, and the row
// stays), so that after a power cut the row is gone only where the files are gone too.
//
// With `leftovers`, nothing is deleted here: what would be removed is set aside instead (set_aside.hpp), each path
// moved with one rename into a set-aside folder in the folder the item was installed into, which is synced with the
// others before the commit; `leftovers` is given that folder, for the caller to delete once the uninstall has
// answered (on failure too: what was moved there is gone from its place either way).
Result<void> remove_installed_item(const StateStore& store, std::string_view item_id, SetAside* leftovers = nullptr);

}  // namespace castwell::core
