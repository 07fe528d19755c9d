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
// in. A package longer than its bound, or one that would leave less than the kept free space on the file system
// that holds the staging folder, is refused: at once when the answer states its length, else as soon as it passes.
// Any failure removes what was written; the installation stays as it was.
//
// Failure texts begin with "update check failed: ", "update download failed: ", "update refused: " (the package or
// its signature) or "update not installed: " (the installation or the swap). Those of the network carry the words
// the page maps: "timed out", "connect" (and "connection"), "dns", "404"; the others carry none of them.

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "castwell/core/http.hpp"
#include "castwell/desktop/updater.hpp"

namespace castwell::shell {

// The longest release archive the updater takes: many times a release's size, and far short of filling a disk.
inline constexpr std::uint64_t kMaxReleasePackageBytes = std::uint64_t{1} << 30;
// The free space an update's download leaves on the file system it is written to, so that the user's other work
// does not find the disk full.
inline constexpr std::uint64_t kUpdateKeepFreeBytes = std::uint64_t{64} << 20;

struct ReleaseUpdaterOptions {
  // The running program's file as it was started (os::running_program_path at start-up): its installation is the
  // one replaced.
  std::filesystem::path program;
  std::chrono::milliseconds download_timeout{60000};
  std::uint64_t max_package_bytes = kMaxReleasePackageBytes;
  std::uint64_t keep_free_bytes = kUpdateKeepFreeBytes;
  core::HttpSettings http;  // what the feed's and the package's clients are built with
};

desktop::UpdaterBackend release_updater(ReleaseUpdaterOptions options);

}  // namespace castwell::shell
