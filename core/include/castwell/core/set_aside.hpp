#pragma once
// What an undo, a failed install or an uninstall takes away from a host folder is first set aside: moved, one rename
// for each path however much it holds, into a folder of the program's own beside it,
// ".castwell-discard-{item id}-{stamp}", and deleted later, once the user has what they wait for (the window, the
// task's end, the uninstall's answer). Deleting frees the blocks of every file, which for tens of thousands of files
// takes seconds; the rename takes the same time for a folder of one file or of fifty thousand.
//
// A folder of that name in a folder installs write in is always the program's own: whatever it holds is deleted, by
// the one that set it aside or, when that was cut short (the process ended first), by delete_set_aside_folders at a
// later start. While a SetAside is in use its folder is locked (flock), and that deletion leaves it alone.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "castwell/os/fs.hpp"
#include "castwell/os/io_error.hpp"

namespace castwell::core {

class SetAside {
 public:
  // The set-aside folder of an operation on the item, made in `beside` on the first take; nothing is made before.
  SetAside(std::filesystem::path beside, std::string_view item_id);
  // One that is to be assigned; it holds nothing.
  SetAside() = default;
  SetAside(SetAside&&) noexcept = default;
  SetAside& operator=(SetAside&&) noexcept = default;
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;
  // Lets the folder go as it is: what it holds is deleted by delete_now or by a later delete_set_aside_folders.
  ~SetAside() = default;

  // Moves `path` (a file, a link as the link, or a folder with all it holds) into the folder, under a name of its
  // own. Where it cannot be moved there (the folder cannot be made, or lies on another file system), it is deleted
  // in place instead. The failure returned is that of the deletion; ENOENT when nothing had the name.
  os::IoResult<void> take(const std::filesystem::path& path);

  // True until something has been moved in.
  bool empty() const noexcept { return moved_ == 0; }
  // The folder; empty until the first take made it.
  const std::filesystem::path& folder() const noexcept { return folder_; }

  // The names moved into the folder are on the storage device; nothing is done when nothing was moved in. The
  // folder's own name is in `beside`, which the caller syncs with the other folders its operation changed.
  os::IoResult<void> sync() const;
  const std::filesystem::path& beside() const noexcept { return beside_; }

  // Deletes the folder with all it holds (failures ignored: what is left goes at a later start) and lets it go.
  void delete_now() noexcept;

 private:
  os::IoResult<void> make_folder();

  std::filesystem::path beside_;
  std::string item_id_;
  std::filesystem::path folder_;
  os::File lock_;  // the folder, open and locked while this object holds it
  uint64_t moved_ = 0;
  bool unusable_ = false;  // the folder could not be made: everything is deleted in place
};

// Deletes every set-aside folder directly in `folder` (a folder, not a link, whose name is a set-aside name) that no
// SetAside holds. Nothing is reported: what cannot be deleted now is tried again by the next call.
void delete_set_aside_folders(const std::filesystem::path& folder);

}  // namespace castwell::core
