#pragma once
// Standard base64 (RFC 4648 alphabet), as the page bridge and key settings use it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castwell::desktop {

// Decodes standard base64; padding is optional. Nothing for any other character or a dangling bit group.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
std::string base64_encode(const std::vector<std::uint8_t>& bytes);

}  // namespace castwell::desktop
