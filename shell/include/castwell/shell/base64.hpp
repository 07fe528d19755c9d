#pragma once
// Standard base64 (RFC 4648 alphabet with '+' and '/'), strict in what it reads.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace castwell::shell {

// The padded standard form of `bytes`.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// The bytes of a standard base64 text. Padding is optional, but where it stands it must be complete; any character
// outside the alphabet, a length that cannot be base64 or non-zero bits left over in the last character give nothing.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace castwell::shell
