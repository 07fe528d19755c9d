#include "castwell/core/remote.hpp"

namespace castwell::core {

Result<RemoteSource> remote_source(std::string url, const HttpSettings& http, std::chrono::milliseconds timeout) {
  if (!url.starts_with("https://")) return fail(CoreError::unsupported_url(std::move(url)));
  HttpClient client = TRY(HttpClient::build(timeout, http));
  return RemoteSource{std::move(url), std::move(client)};
}

}  // namespace castwell::core
