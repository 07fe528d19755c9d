#include "castwell/core/remote_documents.hpp"

#include "castwell/core/catalog_json.hpp"
#include "castwell/core/catalog_rules.hpp"
#include "castwell/core/json.hpp"
#include "castwell/os/fs.hpp"

namespace castwell::core {

namespace {

Result<std::string> read_text_file(const std::filesystem::path& path) {
  os::File file = TRY(os::open_read(path));
  std::string text;
  char buffer[65536];
  for (;;) {
    const size_t n = TRY(file.read(buffer, sizeof buffer));
    if (n == 0) break;
    text.append(buffer, n);
  }
  if (!is_valid_utf8(text)) return fail(os::IoError::other("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

Result<Catalog> load_catalog_file(const std::filesystem::path& path) {
  const std::string text = TRY(read_text_file(path));
  Catalog catalog = TRY(parse_catalog_str(text));
  TRY(validate_catalog(catalog));
  return catalog;
}

Result<Catalog> fetch_catalog(const RemoteSource& source) {
  const std::string body = TRY(source.client.get_body(source.url));
  auto catalog = parse_catalog_bytes(std::string_view(body));
  if (!catalog) return fail(http_decode_error(source.url, catalog.error().text()));
  TRY(validate_catalog(*catalog));
  return std::move(*catalog);
}

}  // namespace castwell::core
