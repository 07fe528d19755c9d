#pragma once
// The location of a catalog or an installer manifest together with the HTTPS client that fetches it.

#include <chrono>
#include <string>

#include "castwell/core/error.hpp"
#include "castwell/core/http.hpp"

namespace castwell::core {

struct RemoteSource {
  std::string url;    // the location text: the request target, and the text of messages
  HttpClient client;  // a blocking client, built with its timeout and the caller's settings
};

// The timeout of sources for the load_catalog command and for installer manifests.
inline constexpr std::chrono::seconds kRemoteSourceTimeout{20};

// A source for `url`, which must begin with "https://" exactly (else UnsupportedUrl with the text), fetched by a
// client with `http` and `timeout` (a client that cannot be built is Http).
Result<RemoteSource> remote_source(std::string url, const HttpSettings& http,
                                   std::chrono::milliseconds timeout = kRemoteSourceTimeout);

}  // namespace castwell::core
