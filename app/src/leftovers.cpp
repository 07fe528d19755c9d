#include "castwell/app/leftovers.hpp"

#include <thread>
#include <utility>

#include "castwell/app/start_install.hpp"

namespace castwell::app {

void delete_in_background(core::SetAside set_aside) {
  if (set_aside.folder().empty()) return;
  try {
    std::thread([held = std::move(set_aside)]() mutable { held.delete_now(); }).detach();
  } catch (...) {
    // No thread: the folder, unlocked now, is deleted at a later start.
  }
}

void delete_set_aside_leftovers(const AppPaths& paths, const os::WindowsView& windows) {
  for (const std::filesystem::path& folder : install_target_folders(paths, windows))
    core::delete_set_aside_folders(folder);
}

}  // namespace castwell::app
