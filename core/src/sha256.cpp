#include "castwell/core/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>
#include <vector>

#include "castwell/os/hex.hpp"

namespace castwell::core {

namespace {

constexpr size_t kReadSize = 65536;
constexpr uint64_t kWholeFile = std::numeric_limits<uint64_t>::max();

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Adds up to `length` bytes of the file (all of it for kWholeFile) to `ctx`; the count of bytes added.
Result<uint64_t> digest_file(EVP_MD_CTX* ctx, const std::filesystem::path& path, uint64_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os::IoError::last());
  FdCloser closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<unsigned char> buffer(kReadSize);
  uint64_t done = 0;
  while (done < length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os::IoError::last());
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
  }
  return done;
}

std::string hex_digest(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  return os::hex_lower(std::span<const unsigned char>(digest, length));
}

}  // namespace

struct Sha256Stream::State {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
  bool ok = false;
  void start() { ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1; }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) { state_->start(); }
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(std::string_view bytes) noexcept {
  if (state_->ok) EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size());
}

Result<void> Sha256Stream::update_from_file(const std::filesystem::path& path, uint64_t length) {
  if (!state_->ok) return fail(os::IoError::other("cannot start a SHA-256 computation"));
  const uint64_t added = TRY(digest_file(state_->ctx.get(), path, length));
  if (added != length) return fail(os::IoError::other("the file is shorter than the part to digest"));
  return {};
}

std::string Sha256Stream::finish() {
  // A context that could not be made gives a text that matches no digest.
  std::string text = state_->ok ? hex_digest(state_->ctx.get()) : std::string();
  state_->start();
  return text;
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return fail(os::IoError::other("cannot start a SHA-256 computation"));
  TRY(digest_file(ctx.get(), path, kWholeFile));
  return hex_digest(ctx.get());
}

bool digest_matches(std::string_view expected, std::string_view computed) noexcept {
  if (expected.size() != computed.size()) return false;
  for (size_t i = 0; i < expected.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(expected[i]) != lower(computed[i])) return false;
  }
  return true;
}

}  // namespace castwell::core
