#pragma once
// Hexadecimal digits: the value of a digit, and bytes written as lower-case digit pairs.

#include <span>
#include <string>

namespace castwell::os {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// The value of an ASCII hexadecimal digit in either case, or -1 for any other character.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_hex_digit(char c) noexcept { return hex_digit_value(c) >= 0; }

// Appends the byte as two lower-case digits.
inline void append_hex_byte(std::string& out, unsigned char byte) {
  const char digits[] = {kLowerHexDigits[byte >> 4], kLowerHexDigits[byte & 0xF]};
  out.append(digits, 2);
}

// The bytes as lower-case digits, two per byte.
inline std::string hex_lower(std::span<const unsigned char> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) append_hex_byte(text, byte);
  return text;
}

}  // namespace castwell::os
