#pragma once
// The application context: everything the desktop shell is started with, built once by generated_context on the
// start-up thread and read-only afterwards.

#include <cstdint>
#include <span>
#include <string>

#include "castwell/os/expected.hpp"
#include "castwell/shell/app_config.hpp"
#include "castwell/shell/embedded_files.hpp"
#include "castwell/shell/permissions.hpp"

namespace castwell::shell {

// An RGBA image, 8 bits per channel, straight alpha, rows from top to bottom; the pixels are constant data.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;
};

struct AppContext {
  AppConfig config;
  EmbeddedFrontEnd assets;
  WindowIcon default_window_icon;
  AppIdentity package_info;
  PermissionData permissions;
};

// The 32 x 32 window icon: the same pixels as the 32-pixel desktop icon (generated source).
WindowIcon default_window_icon();

// Builds the whole context from the compiled-in settings and the embedded files. Its only failures are a version
// or development address that does not parse, which the build's checks of the settings rule out; the error text
// names what failed.
Expected<AppContext, std::string> generated_context(EmbeddedFrontEnd assets);

// The configured security policy of the page (without script-src; see content_security_policy_header).
std::string_view configured_content_security_policy() noexcept;

}  // namespace castwell::shell
