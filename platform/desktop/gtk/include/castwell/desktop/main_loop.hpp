#pragma once
// The shell's hand-over to the GLib main loop: work from any thread runs later on the main loop's thread.

#include <functional>

namespace castwell::desktop {

// Queues `work` to run on the default main context (the main thread). Safe from any thread. An exception of the
// work is caught and dropped: nothing leaves a GLib callback.
void post_to_main_loop(std::function<void()> work);

}  // namespace castwell::desktop
