#pragma once
// Conversions between the UTF-16 text of the Windows side and the UTF-8 text of this program, and the few Unicode
// rules that Windows applies to names: case-insensitive comparison and white space.

#include <optional>
#include <string>
#include <string_view>

namespace castwell::os {

// UTF-16 to UTF-8; every unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);
// UTF-8 to UTF-16; every byte sequence that is not valid UTF-8 becomes U+FFFD.
std::u16string utf8_to_utf16_lossy(std::string_view text);

bool is_valid_utf8(std::string_view text) noexcept;
bool is_valid_utf16(std::u16string_view text) noexcept;

// The text with each code point case-folded, for comparing names the way Windows does. Unpaired surrogates (UTF-16)
// and invalid bytes (UTF-8) are kept as they are, so two different invalid names stay different.
std::u16string fold_case(std::u16string_view text);
std::string fold_case(std::string_view text);

// Equality ignoring the case of ASCII letters only (variable names, file extensions).
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) noexcept;

// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_white_space(std::string_view utf8) noexcept;

}  // namespace castwell::os
