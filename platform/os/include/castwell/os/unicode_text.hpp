#pragma once
// UTF-8 sequences, conversions between the UTF-16 text of the Windows side and the UTF-8 text of this program, and
// the few Unicode rules that Windows applies to names: case-insensitive comparison and white space.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace castwell::os {

// One UTF-8 sequence at the start of `bytes` (`size` >= 1 bytes): when it is valid (shortest form, no surrogates,
// at most U+10FFFF) its length; otherwise the length of its maximal invalid part (1 to 3 bytes), the part that one
// U+FFFD stands for when invalid text is replaced.
struct Utf8Sequence {
  std::size_t length;
  bool valid;
};

inline Utf8Sequence utf8_sequence(const unsigned char* bytes, std::size_t size) noexcept {
  const unsigned lead = bytes[0];
  if (lead < 0x80) return {1, true};
  std::size_t need;
  // The range of the second byte; later continuation bytes are always 0x80 to 0xBF. The narrower second ranges
  // rule out overlong forms (E0, F0), surrogates (ED) and code points beyond U+10FFFF (F4).
  unsigned lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= size) return {i, false};
    const unsigned b = bytes[i];
    if (b < lo || b > hi) return {i, false};
    lo = 0x80;
    hi = 0xBF;
  }
  return {need, true};
}

// The code point of a valid sequence of `length` bytes.
inline char32_t utf8_code_point(const unsigned char* bytes, std::size_t length) noexcept {
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = bytes[0] & kLeadBits[length];
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (bytes[i] & 0x3F);
  return c;
}

// Appends a code point (at most U+10FFFF, no surrogate) in UTF-8.
inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    const char s[] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(s, 2);
  } else if (c < 0x10000) {
    const char s[] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                      static_cast<char>(0x80 | (c & 0x3F))};
    out.append(s, 3);
  } else {
    const char s[] = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                      static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(s, 4);
  }
}

bool is_valid_utf8(std::string_view text) noexcept;
bool is_valid_utf16(std::u16string_view text) noexcept;

// `bytes` with every maximal invalid part replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// UTF-16 to UTF-8; every unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);
// UTF-8 to UTF-16; every byte that starts no valid UTF-8 sequence becomes U+FFFD.
std::u16string utf8_to_utf16_lossy(std::string_view text);

// The text with each code point case-folded, for comparing names the way Windows does. Unpaired surrogates (UTF-16)
// and invalid bytes (UTF-8) are kept as they are, so two different invalid names stay different.
std::u16string fold_case(std::u16string_view text);
std::string fold_case(std::string_view text);

// Equality ignoring the case of ASCII letters only (variable names, file extensions).
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) noexcept;

// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_white_space(std::string_view utf8) noexcept;

}  // namespace castwell::os
