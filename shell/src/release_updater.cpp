// The updater's check, download, verification and install, over the engine's HTTPS client.
#include "castwell/shell/release_updater.hpp"

#include <cstdint>

#include "castwell/core/http.hpp"
#include "castwell/os/fs.hpp"
#include "castwell/shell/installation.hpp"
#include "castwell/shell/minisign.hpp"
#include "castwell/shell/update_feed.hpp"

namespace castwell::shell {
namespace {

using UpdateText = Expected<void, std::string>;

// A feed is a few kilobytes; a longer body is no feed, and reading it would only fill memory.
constexpr std::uint64_t kMaxFeedBytes = 1024 * 1024;

// The text of a failed HTTPS request, with the words the page maps for its kind of failure.
std::string network_failure_text(const core::CoreError& error) {
  const std::string text = core::to_string(error);
  const core::HttpError* http = error.http();
  if (http == nullptr) return text;
  switch (http->kind) {
    case core::HttpError::Kind::Resolve: return "the update server's name could not be resolved (dns): " + text;
    case core::HttpError::Kind::Connect: return "could not connect to the update server: " + text;
    case core::HttpError::Kind::Body: return "the connection to the update server failed: " + text;
    case core::HttpError::Kind::Status:
      if (http->status == 404) return "the update server has no such file (404): " + text;
      return text;
    default: return text;  // a time-out's text says "timed out" itself
  }
}

Expected<std::optional<desktop::UpdateOffer>, std::string> check_endpoint(const desktop::UpdaterConfig& config,
                                                                         const std::string& endpoint,
                                                                         std::string_view current_version,
                                                                         std::chrono::milliseconds timeout,
                                                                         const core::HttpSettings& http) {
  auto client = core::HttpClient::build(timeout, http);
  if (!client) return fail(network_failure_text(client.error()));
  auto body = client->get_body(endpoint, kMaxFeedBytes);
  if (!body) {
    // A feed that is too large is the server's fault, not the network's.
    if (const core::HttpError* http = body.error().http(); http && http->kind == core::HttpError::Kind::TooLarge)
      return fail("the update feed is larger than " + std::to_string(kMaxFeedBytes) + " bytes (" + endpoint + ")");
    return fail(network_failure_text(body.error()));
  }
  const UpdateFeed feed = TRY(parse_update_feed(*body));
  auto offer = TRY(offered_update(feed, current_version, kUpdatePlatform));
  if (offer) {
    // An offer whose package could never be accepted is no offer: its signature must be readable and by our key.
    auto signature = decode_feed_signature(offer->signature);
    if (!signature) return fail("the offered package cannot be accepted: " + signature.error());
    TRY(check_signer(config.public_key, *signature));
  }
  return offer;
}

// Downloads `url` into the new file `target`, reporting the progress. The package is refused once it would pass
// `options.max_package_bytes` or leave less than `options.keep_free_bytes` free where it is written: from its
// stated length before a byte of it is written, else before the piece that would do it.
UpdateText download(const std::string& url, const std::filesystem::path& target, const ReleaseUpdaterOptions& options,
                    const desktop::UpdateProgress& progress) {
  auto client = core::HttpClient::build(options.download_timeout, options.http);
  if (!client) return fail(network_failure_text(client.error()));
  auto file = os::create_new(target);
  if (!file) return fail("the package cannot be written (" + file.error().text + ")");
  // The download's own refusal of the answer; it ends the transfer and is the text of the failure.
  std::optional<std::string> refused;
  std::uint64_t written = 0;
  // Refuses a package that would reach `size` bytes; true when it may.
  const auto may_reach = [&](std::uint64_t size) {
    if (size > options.max_package_bytes) {
      refused =
          "the update package is larger than " + std::to_string(options.max_package_bytes) + " bytes (" + url + ")";
      return false;
    }
    auto free = os::available_space(target.parent_path());
    if (!free) {
      refused = "the package cannot be written (" + free.error().text + ")";
      return false;
    }
    // No figures in the text: the page reads an update failure by words in it, and a count of bytes may hold "404".
    if (size - written > *free || *free - (size - written) < options.keep_free_bytes) {
      refused = "not enough free space to download the update package: it would leave the disk nearly full";
      return false;
    }
    return true;
  };
  const core::AnswerHandler on_answer = [&](const core::HttpAnswer& answer) -> core::Result<core::BodyChoice> {
    if (answer.status != 200) {
      refused = "the update server answered " + std::to_string(answer.status) + " " +
                std::string(core::http_reason_phrase(answer.status)) + " for the package (" + url + ")";
      return core::BodyChoice::Skip;
    }
    if (answer.content_length && !may_reach(*answer.content_length)) return core::BodyChoice::Skip;
    if (progress.start) progress.start(answer.content_length);
    return core::BodyChoice::Read;
  };
  std::optional<std::string> write_failure;
  const core::ChunkHandler on_chunk = [&](std::string_view piece) -> core::Result<void> {
    if (!may_reach(written + piece.size())) return fail(core::CoreError::download_failed(*refused));
    if (auto done = file->write_all(piece.data(), piece.size()); !done) {
      write_failure = done.error().text;
      return fail(std::move(done).error());
    }
    written += piece.size();
    if (progress.chunk) progress.chunk(piece.size());
    return {};
  };
  auto streamed = client->stream_answer(url, {}, on_answer, on_chunk);
  if (refused) return fail(*refused);
  if (write_failure) return fail("the package cannot be written (" + *write_failure + ")");
  if (!streamed) return fail(network_failure_text(streamed.error()));
  if (auto closed = file->close(); !closed) return fail("the package cannot be written (" + closed.error().text + ")");
  if (progress.finish) progress.finish();
  return {};
}

}  // namespace

desktop::UpdaterBackend release_updater(ReleaseUpdaterOptions options) {
  desktop::UpdaterBackend backend;
  backend.check = [http = options.http](const desktop::UpdaterConfig& config, std::string_view current_version,
                                        std::chrono::milliseconds timeout)
      -> Expected<std::optional<desktop::UpdateOffer>, std::string> {
    std::string last_failure = "no update endpoint is configured";
    for (const std::string& endpoint : config.endpoints) {
      auto offer = check_endpoint(config, endpoint, current_version, timeout, http);
      if (offer) return offer;
      last_failure = offer.error();
    }
    return fail("update check failed: " + last_failure);
  };
  backend.download_and_install = [options](const desktop::UpdaterConfig& config, const desktop::UpdateOffer& offer,
                                           const desktop::UpdateProgress& progress) -> UpdateText {
    auto installation = find_installation(options.program);
    if (!installation) return fail("update not installed: " + installation.error());
    auto signature = decode_feed_signature(offer.signature);
    if (!signature) return fail("update refused: " + signature.error());
    if (auto signer = check_signer(config.public_key, *signature); !signer) return fail("update refused: " + signer.error());

    // Held until this returns, so that no other update takes it for a leftover.
    auto staging = create_staging(*installation);
    if (!staging) return fail("update not installed: " + staging.error());
    const std::filesystem::path package = staging->path / "package.tar.gz";
    if (auto fetched = download(offer.url, package, options, progress); !fetched) {
      (void)os::remove_dir_all(staging->path);
      return fail("update download failed: " + fetched.error());
    }
    if (auto verified = verify_minisign(config.public_key, *signature, package); !verified) {
      (void)os::remove_dir_all(staging->path);
      return fail("update refused: " + verified.error());
    }
    if (auto installed = install_release(*installation, package, staging->path); !installed)
      return fail("update not installed: " + installed.error());
    return {};
  };
  return backend;
}

}  // namespace castwell::shell
