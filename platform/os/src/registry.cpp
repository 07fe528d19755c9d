/*
 * Converts between RegValue byte data and text. String values are stored as little-endian UTF-16
 * units with a terminating NUL unit.
 */
#include "castwell/os/registry.hpp"

#include "castwell/os/unicode_text.hpp"

namespace castwell::os {

std::optional<std::string> registry_string_text(const RegValue& value) {
  const auto type = static_cast<RegValueType>(value.type);
  // Any other type number yields none.
  if (type != RegValueType::Sz && type != RegValueType::ExpandSz && type != RegValueType::MultiSz) return std::nullopt;
  std::u16string units;
  units.reserve(value.data.size() / 2);
  // An odd last byte is ignored. Bytes 41 00 42 00 00 00 give "AB" once the trailing NUL units are
  // trimmed.
  for (std::size_t i = 0; i + 1 < value.data.size(); i += 2)
    units += static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  // The inner NULs of a MultiSz become newlines, so A, NUL, B, NUL, NUL reads as "A\nB".
  if (type == RegValueType::MultiSz)
    for (char16_t& unit : units)
      if (unit == u'\0') unit = u'\n';
  return utf16_to_utf8_lossy(units);
}

RegValue registry_string_value(RegValueType type, std::u16string_view text) {
  RegValue value{static_cast<uint32_t>(type), {}};
  value.data.reserve((text.size() + 1) * 2);
  for (char16_t unit : text) {
    value.data.push_back(static_cast<unsigned char>(unit & 0xFF));
    value.data.push_back(static_cast<unsigned char>(unit >> 8));
  }
  value.data.push_back(0);
  value.data.push_back(0);
  return value;
}

}  // namespace castwell::os
