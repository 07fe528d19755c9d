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

// The SHA-256 of a file taken while the file is written, by a thread of its own that reads the file from its first
// byte up to what the writer reports as written. The writer's thread only reports; the digest stays that of the
// bytes on disk, including those that were there before the writer began (a resumed download).
class FileDigestFollower {
 public:
  // Follows the file at `path`, which holds `written` bytes now; Io when it cannot be opened for reading. When no
  // thread can be started, finish() reads the file on the calling thread instead.
  static Result<FileDigestFollower> start(const std::filesystem::path& path, uint64_t written);
  FileDigestFollower(FileDigestFollower&&) noexcept;
  FileDigestFollower& operator=(FileDigestFollower&&) noexcept;
  // Stops following (without waiting for what is left) when finish() was not called.
  ~FileDigestFollower();

  // The file now holds `total` bytes from its first (never fewer than reported before).
  void written(uint64_t total) noexcept;
  // Waits until every reported byte has been read and gives the digest of them, as 64 lower-case hexadecimal
  // digits; Io when the file could not be read that far.
  Result<std::string> finish();

 private:
  struct State;
  explicit FileDigestFollower(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// The file's SHA-256 as 64 lower-case hexadecimal digits, read in pieces of 64 KiB; an open or read failure is Io.
Result<std::string> sha256_file(const std::filesystem::path& path);

// An expected digest matches a computed one when both have the same length and equal letters, ASCII case ignored.
bool digest_matches(std::string_view expected, std::string_view computed) noexcept;

}  // namespace castwell::core
