#pragma once
// The deletion of what the program set aside (castwell/core/set_aside.hpp): an undo's, a failed install's and an
// uninstall's leftovers are moved out of the host folders at once and deleted here, where nothing waits for them.

#include "castwell/app/workspace.hpp"
#include "castwell/core/set_aside.hpp"
#include "castwell/os/windows_view.hpp"

namespace castwell::app {

// Deletes what `set_aside` holds on a thread of its own, and returns at once. When no thread can be started, the
// folder stays for the deletion at a later start.
void delete_in_background(core::SetAside set_aside);

// Deletes, on the calling thread, every set-aside folder that no operation under way holds in the folders installs
// write in (install_target_folders): those of this start's recovery, and those whose deletion an earlier run of the
// program did not finish.
void delete_set_aside_leftovers(const AppPaths& paths, const os::WindowsView& windows);

}  // namespace castwell::app
