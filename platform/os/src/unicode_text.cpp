#include "castwell/os/unicode_text.hpp"

#include <unicode/uchar.h>

#include <cstdint>

namespace castwell::os {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

// Decodes one UTF-8 sequence at `pos`; returns its code point and length, or length 0 when it is invalid.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};

Decoded decode_utf8(std::string_view s, std::size_t pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t c;
  char32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07, minimum = 0x10000;
  } else {
    return {0, 0};
  }
  if (pos + length > s.size()) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (b & 0x3F);
  }
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
  return {c, length};
}

bool is_high_surrogate(char16_t u) noexcept { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) noexcept { return u >= 0xDC00 && u <= 0xDFFF; }

// Calls `visit(code_point, is_valid)` for each code point; an unpaired surrogate is passed as itself, invalid.
template <class Visit>
void for_each_utf16(std::u16string_view s, Visit visit) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t u = s[i];
    if (is_high_surrogate(u) && i + 1 < s.size() && is_low_surrogate(s[i + 1])) {
      visit(static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00)), true);
      ++i;
    } else {
      visit(static_cast<char32_t>(u), !is_high_surrogate(u) && !is_low_surrogate(u));
    }
  }
}

char32_t fold(char32_t c) noexcept {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;  // the common case, without a table lookup
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

}  // namespace

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_utf16(text, [&](char32_t c, bool valid) { append_utf8(out, valid ? c : kReplacement); });
  return out;
}

std::u16string utf8_to_utf16_lossy(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_utf8(text, pos);
    append_utf16(out, d.length ? d.code_point : kReplacement);
    pos += d.length ? d.length : 1;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_utf8(text, pos);
    if (d.length == 0) return false;
    pos += d.length;
  }
  return true;
}

bool is_valid_utf16(std::u16string_view text) noexcept {
  bool valid = true;
  for_each_utf16(text, [&](char32_t, bool ok) { valid = valid && ok; });
  return valid;
}

std::u16string fold_case(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for_each_utf16(text, [&](char32_t c, bool valid) {
    if (valid)
      append_utf16(out, fold(c));
    else
      out += static_cast<char16_t>(c);
  });
  return out;
}

std::string fold_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_utf8(text, pos);
    if (d.length == 0) {
      out += text[pos++];
      continue;
    }
    append_utf8(out, fold(d.code_point));
    pos += d.length;
  }
  return out;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_unicode_white_space(std::string_view utf8) noexcept {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    const Decoded d = decode_utf8(utf8, begin);
    if (d.length == 0 || !u_isUWhiteSpace(static_cast<UChar32>(d.code_point))) break;
    begin += d.length;
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    // Step back to the start of the last sequence: at most four bytes, continuation bytes skipped.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
    const Decoded d = decode_utf8(utf8, start);
    if (d.length != end - start || !u_isUWhiteSpace(static_cast<UChar32>(d.code_point))) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

}  // namespace castwell::os
