#pragma once
// The updater plug-in "updater": the application's own update, driven by the page. The plug-in owns the page's
// side (arguments, the update handle, progress messages, worker threads); what it checks, downloads, verifies and
// installs is handed to it as an UpdaterBackend (the program hands in shell::release_updater, which knows the feed,
// the signatures and the installation).
//
// What the page calls (window.__CASTWELL__.invoke), and what it gets:
//
//   invoke('shell:updater|check', {timeout: <ms>})
//     -> null when the feed offers nothing newer than the running version;
//     -> {rid, version, currentVersion, body, date}: `rid` an integer naming the update handle that the shell now
//        holds for the page, `version` the offered version, `currentVersion` the running one, `body` the release
//        notes (text or null), `date` the feed's pub_date (text or null);
//     rejects with an error text. `timeout` (a positive integer of milliseconds) bounds the feed request; without
//     it the request gets kDefaultCheckTimeout.
//
//   invoke('shell:updater|download_and_install', {rid, onEvent})
//     `onEvent` is a callback id from window.__CASTWELL__.transformCallback(fn). fn receives, in this order:
//       {event: 'start', contentLength: <number, or null when the server gave no length>}
//       {event: 'progress', chunkLength: <n>}      one per received chunk of the package
//       {event: 'finish'}                          once the whole package has arrived
//     The promise resolves with null once the package has been downloaded, verified against the configured public
//     key and installed (passive: no dialog; the page shows the progress); it rejects with an error text. Only one
//     install runs at a time. A failure before the installation is swapped leaves it unchanged.
//
//   invoke('shell:resources|close', {rid})   frees the handle: resolves null; an unknown rid rejects.
//   invoke('shell:process|restart')          starts the program again from its installation (the new one after
//                                            an update) and ends this process.
//
// The error texts are written for the page's mapping: a time-out contains "timed out", a refused connection
// "connect", a host name that cannot be resolved "dns", a feed or package the server does not have "404"; a
// refused package (signature, key) and an installation that cannot be updated contain none of these words.
//
// The separate "download" and "install" commands are granted to the window but not offered: they reject.
// Every command runs its work on a thread of its own, never on the main thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "castwell/desktop/shell.hpp"
#include "castwell/desktop/updater_key.hpp"

namespace castwell::desktop {

inline constexpr std::chrono::milliseconds kDefaultCheckTimeout{30000};

// The updater's settings, read from the "updater" section of the plug-in settings when the plug-in is registered.
struct UpdaterConfig {
  std::vector<std::string> endpoints;  // feed addresses, all https, tried in order
  UpdaterPublicKey public_key;
  std::string install_mode = "passive";  // "passive", "basicUi" or "quiet"; on Linux all install without a dialog
};

// Reads the updater section: at least one https endpoint, a minisign Ed25519 public key setting (updater_key.hpp),
// an optional install mode.
ShellResult<UpdaterConfig> parse_updater_config(const nlohmann::json& section);

// A newer version that the feed offers.
struct UpdateOffer {
  std::string version;          // as the feed writes it
  std::string current_version;  // the running version
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the package's https address
  std::string signature;  // the feed's signature text: base64 of a minisign signature file
};

// What a download reports, in this order: start once, chunk for every received piece, finish once all arrived.
struct UpdateProgress {
  std::function<void(std::optional<std::uint64_t> content_length)> start;
  std::function<void(std::size_t chunk_length)> chunk;
  std::function<void()> finish;
};

// The work behind the commands. Both run on a worker thread of the plug-in and may block; a failure is the text the
// page receives.
struct UpdaterBackend {
  // Nothing when the feed offers nothing newer than `current_version`.
  std::function<Expected<std::optional<UpdateOffer>, std::string>(
      const UpdaterConfig& config, std::string_view current_version, std::chrono::milliseconds timeout)>
      check;
  // Downloads the offer's package, verifies it and installs it.
  std::function<Expected<void, std::string>(const UpdaterConfig& config, const UpdateOffer& offer,
                                            const UpdateProgress& progress)>
      download_and_install;
};

// The updater plug-in with the logic of `backend`. Registration reads the updater section of the plug-in settings
// and fails when it is missing or malformed. Without a backend every command rejects.
Plugin updater_plugin(UpdaterBackend backend);

}  // namespace castwell::desktop
