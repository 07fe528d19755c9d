#pragma once
// Package download: brings one package to a destination path and proves it is the expected file (size and
// SHA-256) before it replaces the destination. The bytes go into a partial file beside the destination
// ("<destination>.part") that later attempts and later calls resume; a destination that already holds the right
// file is used as it is. One download of a destination runs at a time, in this process or another: a second one
// is refused at once while the first holds the partial file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "castwell/core/error.hpp"
#include "castwell/core/http.hpp"

namespace castwell::core {

struct DownloadRequest {
  std::string url;                    // an "https://" location, a local file path, or a "file://" location
  std::filesystem::path destination;  // where the verified package ends up
  std::string sha256;                 // the expected digest in hexadecimal, letter case free
  uint64_t expected_size = 0;         // the expected size in bytes; also the total of every progress report
  uint8_t retries = 2;                // failed transfers tried again; at most retries + 1 attempts
};

// Called with the bytes of the package on disk so far and the total (the expected size), on the downloading
// thread, between pieces. Whatever it does, the download ignores it.
using DownloadProgress = std::function<void(uint64_t downloaded, uint64_t total)>;

struct DownloadOutcome {
  std::string sha256;          // the file's digest, 64 lower-case hexadecimal digits
  std::filesystem::path path;  // the destination
  uint64_t size = 0;           // equal to the expected size
  bool resumed = false;        // something was at the partial-file path when the call began
};

// The timeout of the package client: it bounds the connection, the wait for the answer and each stall of the body.
inline constexpr std::chrono::seconds kDownloadTimeout{60};

// The package client (60-second timeout) with `http`; Http when it cannot be built.
Result<HttpClient> http_client(const HttpSettings& http);

// A request with the given location, destination, digest and size, and two retries.
DownloadRequest new_download_request(std::string url, std::filesystem::path destination, std::string sha256,
                                     uint64_t expected_size);

// Downloads (or copies) the package, verifies it and renames it onto the destination. `progress` is called with
// (bytes on disk, expected size) when each attempt starts and after each piece; it may be empty. While another
// download of the same destination runs (another program that installs the same item), it fails at once with
// DownloadFailed "package is already being downloaded by another running instance: <destination>" and touches
// nothing; a destination that download has completed in the meantime is used as it is.
Result<DownloadOutcome> download_package(const HttpClient& client, const DownloadRequest& request,
                                         const DownloadProgress& progress);

// The local file a location names: the location itself when it is an existing regular file, else the path of a
// "file:///abs/path" or "file://localhost/abs/path" location (percent-decoded, valid UTF-8); none otherwise.
std::optional<std::filesystem::path> resolve_local_source(std::string_view location);

// The partial file of a destination: its whole text with ".part" appended.
std::filesystem::path part_path(const std::filesystem::path& destination);

}  // namespace castwell::core
