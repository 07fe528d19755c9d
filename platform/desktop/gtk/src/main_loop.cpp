/*
 * Runs a callable once on GLib's default main context: it is boxed on the heap, and the destroy
 * notify frees it after the idle source is removed.
 */
#include "castwell/desktop/main_loop.hpp"

#include <glib.h>

#include <cstdio>

namespace castwell::desktop {

void post_to_main_loop(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* fn = static_cast<std::function<void()>*>(data);
        // Exceptions are caught here so that none unwinds through GLib's C frames.
        try {
          (*fn)();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "castwell: main-loop task failed: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "castwell: main-loop task failed\n");
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace castwell::desktop
