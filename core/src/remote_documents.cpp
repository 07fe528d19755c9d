/*
 * Loads catalogs and installer release records from a local file or an HTTPS body, each capped at
 * the catalog size limit. Each path reads text, parses it and then validates it before returning.
 * A remote parse failure becomes a decode error naming the URL. A release needs a windows artifact
 * and the exact manifest schema. The manifest's version and the artifact's fields are then copied
 * into a LatestRelease, which is validated as a whole.
 */
#include "castwell/core/remote_documents.hpp"

#include <cerrno>

#include "castwell/core/catalog_json.hpp"
#include "castwell/core/catalog_rules.hpp"
#include "castwell/core/json.hpp"
#include "castwell/core/manifest_json.hpp"
#include "castwell/os/fs.hpp"

namespace castwell::core {

namespace {

// The file's whole text, or EFBIG ("File too large") for one longer than `max_bytes`: refused from its size before
// a byte is read, and otherwise once a read passes the bound (a file that grows meanwhile, a device or pipe that
// states no size), so no more than `max_bytes` is ever held.
Result<std::string> read_text_file(const std::filesystem::path& path, uint64_t max_bytes) {
  os::File file = TRY(os::open_read(path));
  const os::Metadata meta = TRY(file.metadata());
  if (meta.size > max_bytes) return fail(os::IoError::from_code(EFBIG));
  std::string text;
  // The size has already passed the bound, so the reservation can never exceed max_bytes.
  text.reserve(static_cast<size_t>(meta.size));
  char buffer[65536];
  for (;;) {
    const size_t n = TRY(file.read(buffer, sizeof buffer));
    if (n == 0) break;
    // Written as a subtraction so the test cannot overflow: text.size() never passes max_bytes
    // here. For example, with a bound of 100 and 90 bytes held, a read of 20 fails.
    if (n > max_bytes - text.size()) return fail(os::IoError::from_code(EFBIG));
    text.append(buffer, n);
  }
  if (!is_valid_utf8(text)) return fail(os::IoError::other("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

Result<Catalog> load_catalog_file(const std::filesystem::path& path) {
  const std::string text = TRY(read_text_file(path, kMaxCatalogDocumentBytes));
  Catalog catalog = TRY(parse_catalog_str(text));
  TRY(validate_catalog(catalog));
  return catalog;
}

Result<Catalog> fetch_catalog(const RemoteSource& source) {
  const std::string body = TRY(source.client.get_body(source.url, kMaxCatalogDocumentBytes));
  auto catalog = parse_catalog_bytes(std::string_view(body));
  // Parse errors from a remote body are reported against the URL, unlike the file loader, which
  // passes the parser's error through unchanged.
  if (!catalog) return fail(http_decode_error(source.url, catalog.error().text()));
  TRY(validate_catalog(*catalog));
  return std::move(*catalog);
}

Result<LatestRelease> fetch_latest_release(const RemoteSource& source) {
  const std::string body = TRY(source.client.get_body(source.url, kMaxCatalogDocumentBytes));
  auto manifest = read_latest_manifest(std::string_view(body));
  if (!manifest) return fail(http_decode_error(source.url, manifest.error().text()));
  // The body parsed, but with no windows entry there is nothing to install, so this is a catalog
  // error rather than a decode error.
  if (!manifest->windows) return fail(CoreError::invalid_catalog("installer manifest has no windows artifact"));
  return release_from_manifest(source.url, *manifest, *manifest->windows);
}

Result<LatestRelease> release_from_manifest(std::string_view location, const LatestManifest& manifest,
                                            const LatestArtifact& artifact) {
  if (manifest.schema != kInstallerManifestSchema)
    return fail(CoreError::invalid_catalog("unsupported installer manifest schema '" + manifest.schema + "'"));
  LatestRelease release;
  release.manifest_url = std::string(location);
  release.version = manifest.version;
  release.download_url = artifact.download_url;
  release.preview_url = artifact.preview_url;
  release.sha256 = artifact.sha256;
  release.size_bytes = artifact.size_bytes;
  TRY(validate_latest_release(release));
  return release;
}

}  // namespace castwell::core
