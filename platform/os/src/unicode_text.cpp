/*
 * Converts text between UTF-8 and UTF-16, replacing invalid input with U+FFFD, and provides
 * validity checks, case folding and white-space trimming. UTF-8 is decoded through utf8_sequence
 * and utf8_code_point. UTF-16 is walked by for_each_utf16, which passes each code point along with
 * a validity flag. Folding uses ICU's u_foldCase beyond ASCII, and input units that are not valid
 * are carried over unchanged rather than replaced.
 */
#include "castwell/os/unicode_text.hpp"

#include <unicode/uchar.h>

#include <cstdint>

namespace castwell::os {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf16(std::u16string& out, char32_t c) {
  // Code points below 0x10000 take one unit. Higher ones become a surrogate pair: U+1F600 gives
  // 0xD83D 0xDE00.
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

// The code point of the UTF-8 sequence at `pos` and its length, or length 0 when the sequence there is invalid.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};

Decoded decode_utf8(std::string_view s, std::size_t pos) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const Utf8Sequence seq = utf8_sequence(bytes, s.size() - pos);
  // A length of 0 is how callers recognise an invalid sequence.
  if (!seq.valid) return {0, 0};
  return {utf8_code_point(bytes, seq.length), seq.length};
}

bool is_high_surrogate(char16_t u) noexcept { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) noexcept { return u >= 0xDC00 && u <= 0xDFFF; }

// Calls `visit(code_point, is_valid)` for each code point; an unpaired surrogate is passed as itself, invalid.
template <class Visit>
void for_each_utf16(std::u16string_view s, Visit visit) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t u = s[i];
    if (is_high_surrogate(u) && i + 1 < s.size() && is_low_surrogate(s[i + 1])) {
      // For example, 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      visit(static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00)), true);
      ++i;
    } else {
      // A lone surrogate is passed as its own value with valid false, and each caller decides
      // whether to replace or keep it.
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
  // Unpaired surrogates become U+FFFD.
  for_each_utf16(text, [&](char32_t c, bool valid) { append_utf8(out, valid ? c : kReplacement); });
  return out;
}

std::u16string utf8_to_utf16_lossy(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_utf8(text, pos);
    append_utf16(out, d.length ? d.code_point : kReplacement);
    // A bad byte is replaced and skipped alone, so the next byte is tried as a fresh start.
    pos += d.length ? d.length : 1;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Sequence seq = utf8_sequence(bytes + pos, text.size() - pos);
    if (!seq.valid) return false;
    pos += seq.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Sequence seq = utf8_sequence(data + pos, bytes.size() - pos);
    // Unlike utf8_to_utf16_lossy, the step after an invalid sequence is whatever length
    // utf8_sequence reports.
    if (seq.valid) out.append(bytes.data() + pos, seq.length);
    else out.append("\xEF\xBF\xBD");
    pos += seq.length;
  }
  return out;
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
    // Lone surrogates are copied unchanged instead of being folded or replaced.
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
      // Bytes that are not valid UTF-8 are copied unchanged, one at a time.
      out += text[pos++];
      continue;
    }
    append_utf8(out, fold(d.code_point));
    pos += d.length;
  }
  return out;
}

// Only A-Z are folded, so non-ASCII bytes must match exactly.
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
    // The scan stops at the first invalid sequence or the first code point that is not white
    // space.
    if (d.length == 0 || !u_isUWhiteSpace(static_cast<UChar32>(d.code_point))) break;
    begin += d.length;
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    // Step back to the start of the last sequence: at most four bytes, continuation bytes skipped.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
    const Decoded d = decode_utf8(utf8, start);
    // The decoded sequence must end exactly at end. Otherwise the tail is invalid or not a whole
    // sequence, so trimming stops and those bytes are kept.
    if (d.length != end - start || !u_isUWhiteSpace(static_cast<UChar32>(d.code_point))) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

}  // namespace castwell::os
