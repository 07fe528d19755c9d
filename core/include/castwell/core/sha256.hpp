#pragma once
// SHA-256 of files and of streams of bytes, and the comparison of an expected digest with a computed one.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "castwell/core/error.hpp"

namespace castwell::core {

// A SHA-256 computed over bytes given piece by piece (a download as it is written, say).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  void update(std::string_view bytes) noexcept;
  // Adds the first `length` bytes of the file, read in pieces of 64 KiB; an open or read failure (or a file shorter
  // than `length`) is Io.
  Result<void> update_from_file(const std::filesystem::path& path, uint64_t length);
  // The digest of everything given so far, as 64 lower-case hexadecimal digits. The stream starts afresh after it.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The file's SHA-256 as 64 lower-case hexadecimal digits, read in pieces of 64 KiB; an open or read failure is Io.
Result<std::string> sha256_file(const std::filesystem::path& path);

// An expected digest matches a computed one when both have the same length and equal letters, ASCII case ignored.
bool digest_matches(std::string_view expected, std::string_view computed) noexcept;

}  // namespace castwell::core
