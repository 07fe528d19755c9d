#include "castwell/app/leftovers.hpp"

#include <memory>
#include <utility>

#include "castwell/app/detached_thread.hpp"
#include "castwell/app/start_install.hpp"

namespace castwell::app {

void delete_detached(std::function<void()> deletion) {
  start_detached_thread([deletion = std::move(deletion)] {
    try {
      deletion();
    } catch (...) {
    }
  });
}

void delete_in_background(core::SetAside set_aside) {
  if (set_aside.folder().empty()) return;
  // Shared, so that the deletion can be copied; the folder is unlocked when the thread ends, or at once when none
  // could be started.
  delete_detached([held = std::make_shared<core::SetAside>(std::move(set_aside))] { held->delete_now(); });
}

void delete_set_aside_leftovers(const AppPaths& paths, const os::WindowsView& windows) {
  for (const std::filesystem::path& folder : install_target_folders(paths, windows))
    core::delete_set_aside_folders(folder);
}

}  // namespace castwell::app
