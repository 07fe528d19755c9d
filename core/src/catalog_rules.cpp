/*
 * Checks parsed catalog data before it is used, returning the first broken rule as a CoreError.
 * Text tests (blank, https or file prefix, 64-digit hex digest, safe file name) feed
 * validate_latest_release and validate_catalog_item. validate_catalog checks the schema version,
 * the preview URL map, each item and duplicate ids. apply_latest_release checks an item's resolved
 * release, then copies its version, location, digest and size into the item.
 */
#include "castwell/core/catalog_rules.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "castwell/core/hosts.hpp"
#include "castwell/os/hex.hpp"

namespace castwell::core {
namespace {

// Calls `visit` with each code point of a UTF-8 text; returns false as soon as `visit` does, or at an ill-formed
// sequence (so an ill-formed text never satisfies an "every character" test).
template <class Visit>
bool every_code_point(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    // U8_NEXT moves i past one sequence and yields a negative c for an ill-formed one.
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !visit(c)) return false;
  }
  return true;
}

bool is_white_space(UChar32 c) {
  // A fixed list checked by value: tab through carriage return, space, next line, no-break space
  // and several separators above 0x1000.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Besides full stop, hyphen and underscore, only alphabetic characters and number categories pass,
// so space, slash, colon and control characters are refused.
bool is_identifier_char(UChar32 c) {
  if (c == '.' || c == '-' || c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// Compared after ASCII upper-casing. "com3" becomes "COM3", four long with a digit 1 to 9, so it
// matches. "COM0" and "COM10" do not.
bool is_device_name(std::string_view stem) {
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  std::string upper(stem);
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  for (auto name : plain)
    if (upper == name) return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

std::string in_quotes(std::string_view id) { return "'" + std::string(id) + "'"; }

Unexpected<CoreError> catalog_fault(std::string message) { return fail(CoreError::invalid_catalog(std::move(message))); }

// Where an item's rules name it: "item 'id' <what>".
Unexpected<CoreError> item_fault(const CatalogItem& item, std::string_view what) {
  return catalog_fault("item " + in_quotes(item.id) + " " + std::string(what));
}

// The item's year limits for one host: an upper limit neither below the lower one nor below the host's floor.
Result<void> validate_years(const CatalogItem& item, const HostRow& host) {
  // The host row's member pointers pick which optional fields of the item hold that host's year
  // limits.
  const std::optional<uint16_t>& min = item.*host.min_year.member;
  const std::optional<uint16_t>& max = item.*host.max_year.member;
  // Without an upper limit nothing is checked, not even a lone lower limit.
  if (!max) return {};
  if (min && *max < *min) return item_fault(item, "has max " + std::string(host.name) + " year below min year");
  // For example, a floor of 2020 and a max of 2019 gives "is only compatible with <host> before
  // 2020".
  if (*max < host.floor)
    return item_fault(item, "is only compatible with " + std::string(host.name) + " before " +
                                std::to_string(host.floor));
  return {};
}

// The pairing of kind, host and format that the format's row allows.
bool format_suits(const CatalogItem& item) {
  const PackageFormatRow& format = enum_row(item.format);
  // Assets skip the host test; plugins need both their kind and their host listed in the format's
  // row.
  return format.kinds.contains(item.kind) && (item.kind == PackageKind::Asset || format.hosts.contains(item.host));
}

// The text forms of the formats an asset may use, as the refusal names them ("zip_asset").
std::string asset_formats() {
  std::string texts;
  // Follows the enum row order. With two asset formats A and B the result is "A or B".
  for (const PackageFormatRow& format : kEnumRows<PackageFormat>) {
    if (!format.kinds.contains(PackageKind::Asset)) continue;
    if (!texts.empty()) texts += " or ";
    texts += format.text;
  }
  return texts;
}

Result<void> require_https(std::string_view location) {
  if (!is_https_location(location)) return fail(CoreError::unsupported_url(std::string(location)));
  return {};
}

Result<void> require_package_location(std::string_view location) {
  if (!is_https_location(location) && !is_file_location(location))
    return fail(CoreError::unsupported_url(std::string(location)));
  return {};
}

}  // namespace

// Empty text counts as blank. Ill-formed UTF-8 does not, since the walk stops with false.
bool is_blank(std::string_view text) noexcept { return every_code_point(text, is_white_space); }

bool is_https_location(std::string_view text) noexcept { return text.starts_with("https://"); }

bool is_file_location(std::string_view text) noexcept { return text.starts_with("file://"); }

bool contains_non_hex_digit(std::string_view text) noexcept {
  return std::any_of(text.begin(), text.end(), [](char ch) { return !os::is_hex_digit(ch); });
}

// Exactly 64 characters, each accepted by os::is_hex_digit.
bool is_sha256_text(std::string_view text) noexcept { return text.size() == 64 && !contains_non_hex_digit(text); }

bool is_safe_name(std::string_view text) noexcept {
  if (text.empty() || text == "." || text == "..") return false;
  // The stem ends at the first full stop, or is the whole text when there is none, so "nul.txt" is
  // refused like "NUL".
  if (is_device_name(text.substr(0, text.find('.')))) return false;
  // Space and full stop are ASCII, and no byte of a multi-byte UTF-8 sequence is ASCII, so the last byte decides.
  if (text.back() == ' ' || text.back() == '.') return false;
  return every_code_point(text, is_identifier_char);
}

Result<void> validate_identifier(std::string_view text) {
  if (!is_safe_name(text)) return fail(CoreError::invalid_identifier(std::string(text)));
  return {};
}

Result<void> validate_latest_release(const LatestRelease& release) {
  // Each optional field is checked only when present. The manifest and preview must be https,
  // while the download may also be a file location.
  if (is_blank(release.version)) return catalog_fault("latest release has an empty version");
  TRY(require_https(release.manifest_url));
  TRY(require_package_location(release.download_url));
  if (release.preview_url) TRY(require_https(*release.preview_url));
  if (release.sha256 && !is_sha256_text(*release.sha256)) return catalog_fault("latest release has an invalid SHA-256");
  // A present size of zero is refused.
  if (release.size_bytes && *release.size_bytes == 0) return catalog_fault("latest release has an empty package size");
  return {};
}

Result<void> validate_catalog_item(const CatalogItem& item) {
  // Checks run in this order and the first failure is returned, so an item with a bad id reports
  // only that.
  TRY(validate_identifier(item.id));
  TRY(validate_identifier(item.install_name));
  if (item.legacy_install_name) {
    TRY(validate_identifier(*item.legacy_install_name));
    // A legacy name must differ from the current one.
    if (*item.legacy_install_name == item.install_name)
      return item_fault(item, "has the same current and legacy install name");
  }
  if (is_blank(item.name)) return item_fault(item, "has an empty name");
  if (is_blank(item.version)) return item_fault(item, "has an empty version");

  if (!format_suits(item)) {
    if (item.kind == PackageKind::Asset)
      return catalog_fault("asset " + in_quotes(item.id) + " must use " + asset_formats());
    return catalog_fault(std::string(to_text(item.host)) + " plugin " + in_quotes(item.id) +
                         " uses an incompatible package format");
  }

  // Every host's limits are checked, not only those of item.host.
  for (const HostRow& host : kEnumRows<PluginHost>) TRY(validate_years(item, host));

  if (item.latest_manifest_url) TRY(require_https(*item.latest_manifest_url));
  if (item.preview_url) TRY(require_https(*item.preview_url));
  if (item.latest_release) TRY(validate_latest_release(*item.latest_release));

  if (item.delivery == DeliveryMode::External) {
    if (item.kind == PackageKind::Plugin) return catalog_fault("external item " + in_quotes(item.id) + " must be an asset");
    if (!item.external_url || is_blank(*item.external_url))
      return catalog_fault("external item " + in_quotes(item.id) + " has no external URL");
    // A link item is never downloaded: its download location, digest and size are not examined.
    return require_https(*item.external_url);
  }

  // Direct items need a nonzero size, a well-formed digest and an https or file download location.
  if (item.external_url) return catalog_fault("direct item " + in_quotes(item.id) + " must not define an external URL");
  if (item.size_bytes == 0) return item_fault(item, "has an empty package size");
  if (!is_sha256_text(item.sha256)) return item_fault(item, "has an invalid SHA-256");
  return require_package_location(item.download_url);
}

Result<void> validate_catalog(const Catalog& catalog) {
  // Only schema version 1 is accepted.
  if (catalog.schema_version != 1)
    return catalog_fault("unsupported schema version " + std::to_string(catalog.schema_version));
  for (const auto& [key, location] : catalog.preview_urls) {
    TRY(validate_identifier(key));
    TRY(require_https(location));
  }
  // The views point at ids owned by catalog.items, which outlive the loop.
  std::set<std::string_view> seen;
  for (const auto& item : catalog.items) {
    // Each item is validated before its id is checked for repeats, so an invalid duplicate reports
    // its own fault.
    TRY(validate_catalog_item(item));
    if (!seen.insert(item.id).second) return catalog_fault("duplicate item id " + in_quotes(item.id));
  }
  return {};
}

Result<void> apply_latest_release(CatalogItem& item) {
  if (item.delivery == DeliveryMode::External)
    return catalog_fault("external item " + in_quotes(item.id) + " cannot resolve a direct download release");
  if (!item.latest_release) return item_fault(item, "has no resolved latest release");
  const LatestRelease& release = *item.latest_release;
  TRY(validate_latest_release(release));
  // The release passes validation with digest and size absent. Applying it needs both, refused as
  // a verification failure.
  if (!release.sha256)
    return fail(CoreError::verification_failed("latest release for " + in_quotes(item.id) + " does not provide SHA-256"));
  if (!release.size_bytes)
    return fail(
        CoreError::verification_failed("latest release for " + in_quotes(item.id) + " does not provide package size"));

  // Fields change only after every check passes, so a failure leaves the item as it was. A release
  // without a preview keeps the item's own.
  item.version = release.version;
  item.download_url = release.download_url;
  if (release.preview_url) item.preview_url = release.preview_url;
  item.sha256 = *release.sha256;
  item.size_bytes = *release.size_bytes;
  return {};
}

}  // namespace castwell::core
