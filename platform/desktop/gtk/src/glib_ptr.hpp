#pragma once
// Owning holders of GLib, GObject and WebKit values: each holds one reference (or one allocation) and gives it back
// with the value's own release function when it goes, however the scope that holds it ends.

#include <glib-object.h>

#include <memory>

namespace castwell::desktop {

// Calls `Release` on a held value.
template <auto Release>
struct GLibRelease {
  template <typename T>
  void operator()(T* value) const noexcept {
    Release(value);
  }
};

// A value released by `Release` (g_bytes_unref, g_error_free, g_free, webkit_user_script_unref...).
template <typename T, auto Release>
using GLibPtr = std::unique_ptr<T, GLibRelease<Release>>;

// A GObject (a stream, a script value, a response, a pixbuf...), released by g_object_unref.
template <typename T>
using GObjectPtr = GLibPtr<T, g_object_unref>;

}  // namespace castwell::desktop
