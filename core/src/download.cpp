#include "castwell/core/download.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "castwell/core/sha256.hpp"
#include "castwell/os/fs.hpp"
#include "castwell/os/hex.hpp"
#include "castwell/os/unicode_text.hpp"

namespace castwell::core {

namespace {

constexpr size_t kBufferSize = 65536;

// Progress reports never fail the download and nothing the callback throws leaves this function.
void report(const DownloadProgress& progress, uint64_t done, uint64_t total) noexcept {
  if (!progress) return;
  try {
    progress(done, total);
  } catch (...) {
  }
}

std::optional<uint64_t> size_on_disk(const std::filesystem::path& path) {
  auto meta = os::metadata(path);
  if (!meta) return std::nullopt;
  return meta->size;
}

// Removes a partial file whose content can never become the package, so that the next call starts afresh
// instead of asking for a range past the package's end.
void discard_part(const std::filesystem::path& part) { (void)os::remove_file(part); }

// What ends the download at once instead of another attempt: the partial file could not be written (a full disk
// stays full for the next attempt, and would for every later install with the partial file kept), or the source
// sent more than the package's size (a body without end would otherwise fill the disk).
using FinalError = std::optional<CoreError>;

// Writes a piece of the package to the partial file and counts it. A piece that would take the file past the
// expected size is not written; a failed write names the folder. Either discards the partial file.
Result<void> write_piece(os::File& out, const std::filesystem::path& part, std::string_view piece, uint64_t& total,
                         uint64_t expected_size, FinalError& final_error) {
  if (piece.size() > expected_size - std::min(total, expected_size)) {
    (void)out.close();
    discard_part(part);
    final_error = CoreError::verification_failed("size mismatch: expected " + std::to_string(expected_size) +
                                                  ", got " + std::to_string(total + piece.size()));
    return fail(*final_error);
  }
  if (auto written = out.write_all(piece.data(), piece.size()); !written) {
    (void)out.close();
    discard_part(part);
    os::IoError failure = std::move(written).error();
    failure.text = "cannot write the package in " + part.parent_path().string() + ": " + failure.text;
    final_error = CoreError::download_failed(failure.text);
    return fail(std::move(failure));
  }
  total += piece.size();
  return {};
}

// Closes the finished partial file; a failure is a failed write.
Result<void> close_part(os::File& out, const std::filesystem::path& part, FinalError& final_error) {
  if (auto closed = out.close(); !closed) {
    discard_part(part);
    os::IoError failure = std::move(closed).error();
    failure.text = "cannot write the package in " + part.parent_path().string() + ": " + failure.text;
    final_error = CoreError::download_failed(failure.text);
    return fail(std::move(failure));
  }
  return {};
}

// An attempt's result: the digest of the partial file, taken while its bytes were written by a thread that reads the
// file behind the writer (the part already on disk first, when the attempt resumed it); none when the attempt did not
// write the file.
using AttemptDigest = std::optional<std::string>;

// The follower's digest of the written file. A file it could not read back gives none: the finished file is then
// hashed once more after the attempts, and that read's failure is the download's, unchanged.
AttemptDigest followed_digest(FileDigestFollower& follower) {
  auto digest = follower.finish();
  if (!digest) return std::nullopt;
  return std::move(*digest);
}

Result<AttemptDigest> copy_local(const std::filesystem::path& source, const std::filesystem::path& part,
                                 uint64_t expected_size, const DownloadProgress& progress, FinalError& final_error) {
  auto source_meta = os::metadata(source);
  if (!source_meta || !source_meta->is_file())
    return fail(CoreError::not_found("download source does not exist: " + source.string()));
  const uint64_t source_size = source_meta->size;

  uint64_t offset = size_on_disk(part).value_or(0);
  if (offset > source_size) {
    auto emptied = TRY(os::open_write(part));
    TRY(emptied.close());
    offset = 0;
  }
  os::File in = TRY(os::open_read(source));
  TRY(in.seek(offset));
  os::File out = TRY(os::open_append(part, true));
  FileDigestFollower digest = TRY(FileDigestFollower::start(part, offset));
  report(progress, offset, expected_size);

  std::vector<char> buffer(kBufferSize, 0);
  uint64_t total = offset;
  for (;;) {
    const size_t n = TRY(in.read(buffer.data(), buffer.size()));
    if (n == 0) break;
    TRY(write_piece(out, part, std::string_view(buffer.data(), n), total, expected_size, final_error));
    digest.written(total);
    report(progress, total, expected_size);
  }
  TRY(close_part(out, part, final_error));
  return followed_digest(digest);
}

Result<AttemptDigest> fetch_remote(const HttpClient& client, const std::string& url,
                                   const std::filesystem::path& part, uint64_t expected_size,
                                   const DownloadProgress& progress, FinalError& final_error) {
  if (!url.starts_with("https://")) return fail(CoreError::unsupported_url(url));
  const uint64_t offset = size_on_disk(part).value_or(0);
  HttpHeaders headers;
  if (offset > 0) headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");

  os::File out;
  std::optional<FileDigestFollower> digest;
  uint64_t total = 0;
  const StatusHandler on_status = [&](uint16_t status) -> Result<BodyChoice> {
    if (status == 206 && offset > 0) {
      // The server continues where the partial file ends.
      out = TRY(os::open_append(part, false));
      total = offset;
    } else if (status >= 200 && status <= 299) {
      // The whole package from its first byte (also a 200 answer to a range request).
      out = TRY(os::open_write(part));
      total = 0;
    } else {
      // The partial file is longer than what the server has now: every retry would ask for the same range, so
      // it goes and the next attempt starts from the first byte.
      if (status == 416 && offset > 0) discard_part(part);
      return fail(CoreError::download_failed("HTTP " + std::to_string(status) + " " +
                                             std::string(http_reason_phrase(status)) + " from " + url));
    }
    digest = TRY(FileDigestFollower::start(part, total));
    report(progress, total, expected_size);
    return BodyChoice::Read;
  };
  const ChunkHandler on_chunk = [&](std::string_view piece) -> Result<void> {
    TRY(write_piece(out, part, piece, total, expected_size, final_error));
    digest->written(total);
    report(progress, total, expected_size);
    return {};
  };
  auto status = client.stream(url, headers, on_status, on_chunk);
  if (final_error) return fail(*final_error);
  if (!status) {
    CoreError error = std::move(status).error();
    // Reading the body (a dropped connection, a stall beyond the timeout) fails like reading a file.
    if (const HttpError* h = error.http(); h && h->kind == HttpError::Kind::Body)
      return fail(os::IoError::other(h->text));
    return fail(std::move(error));
  }
  if (!out.is_open() || !digest) return AttemptDigest();
  TRY(close_part(out, part, final_error));
  return followed_digest(*digest);
}

// ---- one download of a destination at a time
//
// Two downloads of one destination (a second running program that starts the same item) would share the partial
// file: each empties, appends to and renames what the other writes, and both fail. A download therefore holds an
// exclusive lock on a file beside the destination ("<destination>.lock") from before it looks at the partial file
// until it has renamed it onto the destination, and a second download that finds the lock held stops at once. The
// lock belongs to the open file (flock), so two downloads in one process keep apart as two processes do.
//
// The lock file goes when its download ends (os::LockFile).

// A destination that already holds the package, as its digest proves: the outcome that uses it as it is. `checked`
// is the file found at the destination the last time, when its size was right but its digest was not: the same file
// is not read again.
std::optional<DownloadOutcome> reuse_destination(const DownloadRequest& request, const DownloadProgress& progress,
                                                 std::optional<os::Metadata>& checked) {
  const uint64_t expected = request.expected_size;
  auto meta = os::metadata(request.destination);
  if (!meta || !meta->is_file() || meta->size != expected) return std::nullopt;
  if (checked && checked->same_file(*meta)) return std::nullopt;
  auto digest = sha256_file(request.destination);
  if (!digest || !digest_matches(request.sha256, *digest)) {
    checked = *meta;
    return std::nullopt;
  }
  report(progress, expected, expected);
  return DownloadOutcome{std::move(*digest), request.destination, expected, false};
}

Result<AttemptDigest> attempt(const HttpClient& client, const DownloadRequest& request,
                              const std::filesystem::path& part, const DownloadProgress& progress,
                              FinalError& final_error) {
  if (auto local = resolve_local_source(request.url))
    return copy_local(*local, part, request.expected_size, progress, final_error);
  return fetch_remote(client, request.url, part, request.expected_size, progress, final_error);
}

}  // namespace

Result<HttpClient> http_client(const HttpSettings& http) { return HttpClient::build(kDownloadTimeout, http); }

DownloadRequest new_download_request(std::string url, std::filesystem::path destination, std::string sha256,
                                     uint64_t expected_size) {
  return DownloadRequest{std::move(url), std::move(destination), std::move(sha256), expected_size, 2};
}

std::filesystem::path part_path(const std::filesystem::path& destination) {
  std::filesystem::path part = destination;
  part += ".part";
  return part;
}

std::optional<std::filesystem::path> resolve_local_source(std::string_view location) {
  const std::filesystem::path plain(location);
  if (!location.empty()) {
    if (auto meta = os::metadata(plain); meta && meta->is_file()) return plain;
  }
  if (!location.starts_with("file://")) return std::nullopt;
  std::string_view rest = location.substr(7);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;  // no network paths here
  std::string decoded;
  for (size_t i = slash; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && os::is_hex_digit(rest[i + 1]) && os::is_hex_digit(rest[i + 2])) {
      decoded.push_back(static_cast<char>(os::hex_digit_value(rest[i + 1]) * 16 + os::hex_digit_value(rest[i + 2])));
      i += 2;
    } else {
      decoded.push_back(rest[i]);
    }
  }
  if (!os::is_valid_utf8(decoded) || decoded.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(decoded);
}

Result<DownloadOutcome> download_package(const HttpClient& client, const DownloadRequest& request,
                                         const DownloadProgress& progress) {
  const uint64_t expected = request.expected_size;
  if (expected == 0) return fail(CoreError::verification_failed("expected package size must be greater than zero"));
  if (request.destination.empty()) return fail(CoreError::download_failed("destination cannot be empty"));
  const std::filesystem::path& destination = request.destination;

  // A destination that already holds the package is used as it is.
  std::optional<os::Metadata> checked;
  if (auto reused = reuse_destination(request, progress, checked)) return std::move(*reused);

  if (destination.has_parent_path()) TRY(os::create_dir_all(destination.parent_path()));
  std::filesystem::path lock_path = destination;
  lock_path += ".lock";
  auto lock = TRY(os::LockFile::take(std::move(lock_path)));
  if (!lock) {
    return fail(CoreError::download_failed("package is already being downloaded by another running instance: " +
                                           destination.string()));
  }
  // The download that held the lock until now may have put the package in place after the look above.
  if (auto reused = reuse_destination(request, progress, checked)) return std::move(*reused);

  const std::filesystem::path part = part_path(destination);
  const bool resumed = os::symlink_metadata(part).has_value();

  // A partial file that already holds the whole size either is the package (a transfer that verified but could not
  // be renamed) or never will be: resuming it would ask for a range past the end on every attempt.
  std::optional<std::string> verified;  // the digest of a partial file that is already the package
  if (auto size = size_on_disk(part); size && *size >= expected) {
    auto digest = *size == expected ? sha256_file(part) : Result<std::string>(std::string());
    if (digest && digest_matches(request.sha256, *digest)) {
      verified = std::move(*digest);
      report(progress, expected, expected);
    } else {
      discard_part(part);
    }
  }

  if (!verified) {
    std::optional<CoreError> last_error;
    bool done = false;
    AttemptDigest written;  // the digest of the finished partial file, when the last attempt wrote it
    for (unsigned n = 0; n <= request.retries && !done; ++n) {
      FinalError final_error;
      auto result = attempt(client, request, part, progress, final_error);
      if (final_error) return fail(std::move(*final_error));
      if (result) {
        done = true;
        written = std::move(*result);
      } else {
        last_error = std::move(result).error();
      }
    }
    if (!done) return fail(CoreError::download_failed(to_string(*last_error)));

    const os::Metadata meta = TRY(os::metadata(part));
    if (meta.size != expected) {
      // A shorter file is kept for the next call to resume; a longer one can never become the package.
      if (meta.size > expected) discard_part(part);
      return fail(CoreError::verification_failed("size mismatch: expected " + std::to_string(expected) + ", got " +
                                                 std::to_string(meta.size)));
    }
    // The digest taken while the bytes were written saves reading the whole package again.
    std::string digest = written ? std::move(*written) : TRY(sha256_file(part));
    if (!digest_matches(request.sha256, digest)) {
      discard_part(part);
      return fail(CoreError::verification_failed("SHA-256 mismatch: expected " + request.sha256 + ", got " + digest));
    }
    verified = std::move(digest);
  }

  if (auto dest_meta = os::metadata(destination); dest_meta && dest_meta->is_dir())
    return fail(CoreError::download_failed("destination is a directory: " + destination.string()));
  // Nothing is synced: a package is used again only when its size and SHA-256 match, and the install checks it
  // once more, so one that a power cut left short or damaged is downloaded again. A sync here would make the
  // download wait for the whole package to reach the storage device, a fifth of its time.
  // rename replaces whatever file or link is at the destination in one step.
  TRY(os::rename(part, destination));
  return DownloadOutcome{std::move(*verified), destination, expected, resumed};
}

}  // namespace castwell::core
