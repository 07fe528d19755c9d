#pragma once
// The logic behind the updater plug-in on Linux: the feed over HTTPS, the minisign check of the downloaded release
// archive and the passive install of it over the running program's installation (installation.hpp).
//
// Check: the feed is fetched from each endpoint in turn (the engine's HTTPS client: certificates verified, https
// only, redirects only to https; the page's time-out bounds the answer and, again, the body; a body of more than
// 1 MiB is refused, unread when its length is stated, else as soon as it passes that) until one answers; an
// offered version must be strictly newer, have a package for linux-x86_64 at an https address and a signature by
// the configured key, or the check fails.
// Download and install: the installation is checked first (nothing is downloaded for one that cannot be updated),
// the package is downloaded into the staging folder beside it (the time-out bounds the connection, the answer and
// each stall, never the whole transfer), verified whole against the signature, and only then unpacked and swapped
// in. Any failure removes what was written; the installation stays as it was.
//
// Failure texts begin with "update check failed: ", "update download failed: ", "update refused: " (the package or
// its signature) or "update not installed: " (the installation or the swap). Those of the network carry the words
// the page maps: "timed out", "connect" (and "connection"), "dns", "404"; the others carry none of them.

#include <chrono>
#include <filesystem>

#include "castwell/desktop/updater.hpp"

namespace castwell::shell {

struct ReleaseUpdaterOptions {
  // The running program's file as it was started (os::running_program_path at start-up): its installation is the
  // one replaced.
  std::filesystem::path program;
  std::chrono::milliseconds download_timeout{60000};
};

desktop::UpdaterBackend release_updater(ReleaseUpdaterOptions options);

}  // namespace castwell::shell
