#pragma once
// SHA-256 of files, and the comparison of an expected digest with a computed one.

#include <filesystem>
#include <string>
#include <string_view>

#include "castwell/core/error.hpp"

namespace castwell::core {

// The file's SHA-256 as 64 lower-case hexadecimal digits, read in pieces of 64 KiB; an open or read failure is Io.
Result<std::string> sha256_file(const std::filesystem::path& path);

// An expected digest matches a computed one when both have the same length and equal letters, ASCII case ignored.
bool digest_matches(std::string_view expected, std::string_view computed) noexcept;

}  // namespace castwell::core
