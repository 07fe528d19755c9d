#pragma once
// The deletion of what the program set aside (castwell/core/set_aside.hpp): an undo's, a failed install's and an
// uninstall's leftovers are moved out of the host folders at once and deleted here, where nothing waits for them.

#include <functional>

#include "castwell/app/workspace.hpp"
#include "castwell/core/set_aside.hpp"
#include "castwell/os/windows_view.hpp"

namespace castwell::app {

// Runs `deletion` on a thread of its own and returns at once. Neither a thread that cannot be started nor a deletion
// that fails is reported: what it did not delete stays for the deletion at a later start
// (delete_set_aside_leftovers).
void delete_detached(std::function<void()> deletion);

// Deletes what `set_aside` holds on a thread of its own (delete_detached), and returns at once.
void delete_in_background(core::SetAside set_aside);

// Deletes, on the calling thread, every set-aside folder that no operation under way holds in the folders installs
// write in (install_target_folders): those of this start's recovery, and those whose deletion an earlier run of the
// program did not finish.
void delete_set_aside_leftovers(const AppPaths& paths, const os::WindowsView& windows);

}  // namespace castwell::app
