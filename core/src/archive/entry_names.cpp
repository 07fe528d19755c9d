// Entry names as text.
//
// A zip entry's name is stored as bytes, and archivers disagree on what the bytes are. An entry whose general-purpose
// bit 11 is set holds UTF-8 (libzip refuses to open an archive where such a name is not UTF-8; unpack() refuses it
// first, showing the name). Where an Info-ZIP Unicode Path field (0x7075, version 1) carries the CRC-32 of the stored
// name, libzip gives the field's UTF-8 name in place of the stored one; a field whose CRC does not match was written
// for another name and is ignored. Without either, macOS and the Unix archivers store UTF-8 unmarked, and the
// archivers of Windows (its compressed folders, and most others unless told otherwise) store the system's code page:
// on the Chinese Windows that most of these packages come from, code page 936 (GBK), of which GB18030 is the
// superset. So a name that is valid UTF-8 is UTF-8, and any other is read in that code page (the build setting
// archiveNameCodePage). Each entry is decided on its own: one archive can hold all three kinds, as 7-Zip writes a
// name in the code page when the code page can hold it and in flagged UTF-8 when it cannot.
//
// The name is decoded before anything judges it: in GBK the second byte of a character can be 0x5C, the backslash,
// which is a separator only where it stands alone.

#include <unicode/ucnv.h>

#include "castwell/os/unicode_text.hpp"
#include "internal.hpp"

#ifndef CASTWELL_ARCHIVE_NAME_CODE_PAGE
#error "CASTWELL_ARCHIVE_NAME_CODE_PAGE is set by the build from config/product.json"
#endif

namespace castwell::core::archive_internal {

std::string escaped_bytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() + 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\' || byte == '"') {
      text.push_back('\\');
      text.push_back(c);
    } else if (byte >= 0x20 && byte < 0x7F) {
      text.push_back(c);
    } else {
      text.append("\\x");
      text.push_back(kHex[byte >> 4]);
      text.push_back(kHex[byte & 0xF]);
    }
  }
  return text;
}

ZipError misflagged_name(std::string_view stored) {
  return ZipError{ZIP_ER_INCONS,
                  "an entry's name is marked as UTF-8 but is not UTF-8: \"" + escaped_bytes(stored) + "\""};
}

std::string_view legacy_name_code_page() noexcept { return CASTWELL_ARCHIVE_NAME_CODE_PAGE; }

EntryNames::~EntryNames() {
  if (converter_) ucnv_close(converter_);
}

Result<std::string> EntryNames::text(std::string_view stored) {
  if (os::is_valid_utf8(stored)) return std::string(stored);
  if (!converter_) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(CASTWELL_ARCHIVE_NAME_CODE_PAGE, &status);
    if (U_FAILURE(status)) {
      return fail(ZipError{ZIP_ER_INTERNAL, "the code page " + std::string(legacy_name_code_page()) +
                                                " of entry names cannot be opened: " + u_errorName(status)});
    }
    // A byte sequence that the code page does not define stops the conversion instead of becoming U+FFFD.
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    converter_ = converter;
  }
  // No character of the code page takes more UTF-16 units than it takes bytes.
  wide_.resize(stored.size() + 1);
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = ucnv_toUChars(converter_, wide_.data(), static_cast<int32_t>(wide_.size()), stored.data(),
                                       static_cast<int32_t>(stored.size()), &status);
  if (U_FAILURE(status)) {
    return fail(ZipError{ZIP_ER_INCONS, "an entry's name is neither UTF-8 nor " + std::string(legacy_name_code_page()) +
                                            ": \"" + escaped_bytes(stored) + "\""});
  }
  return os::utf16_to_utf8_lossy(std::u16string_view(wide_.data(), static_cast<size_t>(length)));
}

}  // namespace castwell::core::archive_internal
