#pragma once
// The rules that every catalog, catalog item and resolved release must meet before the engine relies on it, and the
// copying of a resolved release into its item. Every operation is pure and stops at the first broken rule.
//
// Identifiers become folder names on Windows, so they are held to the Windows naming rules on every platform.
// `is_safe_name` answers the same question as a plain test, for any text that is about to become one path component
// (a version inside a download file name, say).

#include <string_view>

#include "castwell/core/catalog.hpp"
#include "castwell/core/error.hpp"

namespace castwell::core {

// Empty, or made only of Unicode White_Space characters (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). U+200B and U+FEFF are not white space. A text that is not
// valid UTF-8 is not blank.
bool is_blank(std::string_view text) noexcept;

// The first eight bytes are exactly "https://" (lower case; nothing else is looked at).
bool is_https_location(std::string_view text) noexcept;
// The first seven bytes are exactly "file://".
bool is_file_location(std::string_view text) noexcept;

// True when the text holds a character other than 0-9, a-f, A-F (every non-ASCII byte counts); false otherwise, the
// empty text included.
bool contains_non_hex_digit(std::string_view text) noexcept;
// Exactly 64 bytes, each an ASCII hexadecimal digit in either case.
bool is_sha256_text(std::string_view text) noexcept;

// True when the text can stand as one file or folder name on Windows and elsewhere: not empty, not "." or "..", its
// stem before the first full stop no Windows device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, ASCII letters in
// any case), no last character that is a space or a full stop, and every character Unicode Alphabetic, of a numeric
// category (Nd, Nl, No), or one of ".", "-", "_". A text that is not valid UTF-8 is refused.
bool is_safe_name(std::string_view text) noexcept;

// `is_safe_name`, failing with InvalidIdentifier whose message is the whole text, unchanged.
Result<void> validate_identifier(std::string_view text);

// The release's version, locations, digest and size, in that order (InvalidCatalog or UnsupportedUrl).
Result<void> validate_latest_release(const LatestRelease& release);

// The item's identifiers, name, version, the pairing of kind, host and format, the year limits, its locations, its
// release and its delivery, in that order (InvalidIdentifier, InvalidCatalog or UnsupportedUrl).
Result<void> validate_catalog_item(const CatalogItem& item);

// The schema version, then each preview location, then each item's own rules followed by the test for a repeated id.
Result<void> validate_catalog(const Catalog& catalog);

// Copies the item's resolved latest release into its version, download location, digest, size and (when the release
// has one) preview location. Every check runs before anything is copied: on failure the item is unchanged.
Result<void> apply_latest_release(CatalogItem& item);

}  // namespace castwell::core
