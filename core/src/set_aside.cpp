#include "castwell/core/set_aside.hpp"

#include <cerrno>
#include <utility>

#include "castwell/core/clock.hpp"
#include "castwell/core/install_names.hpp"
#include "castwell/core/rollback.hpp"

namespace castwell::core {

namespace fs = std::filesystem;

SetAside::SetAside(fs::path beside, std::string_view item_id) : beside_(std::move(beside)), item_id_(item_id) {}

os::IoResult<void> SetAside::make_folder() {
  // The stamp keeps two operations apart; a name taken already takes the next.
  for (Nanos stamp = unique_nanos();; ++stamp) {
    fs::path folder = beside_ / (set_aside_prefix(item_id_) + nanos_text(stamp));
    auto made = os::create_dir(folder);
    if (!made) {
      if (made.error().code == EEXIST) continue;
      return made;
    }
    auto opened = os::open_read(folder);
    if (!opened) return fail(std::move(opened).error());
    // Freshly made, so nobody else holds it; a deletion of leftovers that opened it first finds it empty.
    (void)opened->try_lock();
    lock_ = std::move(*opened);
    folder_ = std::move(folder);
    return {};
  }
}

os::IoResult<void> SetAside::take(const fs::path& path) {
  if (folder_.empty() && !unusable_ && !make_folder()) unusable_ = true;
  if (!unusable_) {
    // Each entry takes the next number: names from several folders never meet.
    for (;;) {
      auto moved = os::rename_noreplace(path, folder_ / std::to_string(moved_));
      if (moved) {
        ++moved_;
        return {};
      }
      if (moved.error().code == EEXIST) {
        ++moved_;
        continue;
      }
      if (moved.error().code == ENOENT && !os::symlink_metadata(path)) return moved;
      break;  // another file system, or the folder went: the path is deleted where it is
    }
  }
  return remove_path(path);
}

os::IoResult<void> SetAside::sync() const {
  if (moved_ == 0) return {};
  return os::sync_folder(folder_);
}

void SetAside::delete_now() noexcept {
  if (folder_.empty()) return;
  (void)os::remove_dir_all(folder_);
  (void)lock_.close();
  folder_.clear();
  moved_ = 0;
}

void delete_set_aside_folders(const fs::path& folder) {
  auto entries = os::list_dir(folder);
  if (!entries) return;
  for (const fs::path& entry : *entries) {
    if (!is_set_aside_name(entry.filename().native())) continue;
    auto meta = os::symlink_metadata(entry);
    if (!meta || !meta->is_dir()) continue;  // only a real folder of that name is the program's
    auto opened = os::open_read(entry);
    if (!opened) continue;
    auto locked = opened->try_lock();
    if (!locked || !*locked) continue;  // an operation under way still fills it
    (void)os::remove_dir_all(entry);
  }
}

}  // namespace castwell::core
