/*
 * Computes SHA-256 digests as lowercase hex through OpenSSL's EVP interface: of a whole file, of a
 * leading part of a file fed into a running Sha256Stream, or of a file while it is still being
 * written. FileDigestFollower shares a heap State with a background thread. The writer reports
 * sizes through written(), and the thread hashes up to each reported size. finish() marks the end,
 * joins the thread and hashes any remainder itself. A follower dropped without finish() is stopped
 * and joined by its destructor.
 */
#include "castwell/core/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "castwell/os/fs.hpp"
#include "castwell/os/hex.hpp"

namespace castwell::core {

namespace {

constexpr size_t kReadSize = 65536;
// As a length, this means reading until end of file.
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
    // Each read asks for at most one buffer and never goes past length. A file shorter than length
    // ends at a zero read and returns fewer bytes.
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
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  bool ok = false;
  // When creation or initialisation fails, ok stays false: update() then does nothing and finish()
  // gives an empty text.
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
  // For example, a length of 1000 on a 600-byte file adds 600 bytes and fails here.
  if (added != length) return fail(os::IoError::other("the file is shorter than the part to digest"));
  return {};
}

std::string Sha256Stream::finish() {
  // A context that could not be made gives a text that matches no digest.
  std::string text = state_->ok ? hex_digest(state_->ctx.get()) : std::string();
  // Restarting after the final step lets the same stream digest its next input from scratch.
  state_->start();
  return text;
}

// ---- following a file as it is written

struct FileDigestFollower::State {
  // The follower reads in pieces of this size, and is woken when at least this much more has been written.
  static constexpr uint64_t kPiece = 256 * 1024;

  os::File file;
  Sha256Stream digest;
  std::vector<char> buffer;
  uint64_t hashed = 0;  // read and hashed so far; the follower's own

  std::mutex mutex;
  std::condition_variable wake;
  uint64_t available = 0;   // reported as written
  uint64_t woken_at = 0;    // what was available when the follower was last woken
  bool waiting = false;     // the follower waits for more
  bool done = false;        // nothing more will be reported
  bool stop = false;        // the result is not wanted
  std::optional<os::IoError> failure;
  std::thread thread;

  // Reads and hashes the file up to `target`; false on a failure (kept in `failure`).
  bool read_to(uint64_t target) {
    while (hashed < target) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), target - hashed));
      auto n = file.read(buffer.data(), want);
      // A zero read before the target means the file holds less than was reported as written.
      if (!n || *n == 0) {
        std::lock_guard lock(mutex);
        failure = n ? os::IoError::other("the file is shorter than what was written to it") : std::move(n).error();
        return false;
      }
      digest.update(std::string_view(buffer.data(), *n));
      hashed += *n;
    }
    return true;
  }

  void follow() noexcept {
    for (;;) {
      uint64_t target = 0;
      {
        std::unique_lock lock(mutex);
        waiting = true;
        // written() notifies only after a full piece more, so smaller growth is picked up when
        // finish() sets done.
        wake.wait(lock, [&] { return stop || done || available > hashed; });
        waiting = false;
        woken_at = available;
        // A stop request returns at once. Done returns only when everything reported is hashed;
        // otherwise one last read to available runs first.
        if (stop || (done && available == hashed)) return;
        target = available;
      }
      if (!read_to(target)) return;
    }
  }
};

FileDigestFollower::FileDigestFollower(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
FileDigestFollower::FileDigestFollower(FileDigestFollower&&) noexcept = default;
FileDigestFollower& FileDigestFollower::operator=(FileDigestFollower&&) noexcept = default;

FileDigestFollower::~FileDigestFollower() {
  // A moved-from follower, one whose thread never started, or one already joined by finish() has
  // nothing to stop.
  if (!state_ || !state_->thread.joinable()) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake.notify_one();
  state_->thread.join();
}

Result<FileDigestFollower> FileDigestFollower::start(const std::filesystem::path& path, uint64_t written) {
  auto state = std::make_unique<State>();
  state->file = TRY(os::open_read(path));
  state->buffer.resize(State::kPiece);
  state->available = written;
  // The thread holds the raw State pointer. State lives on the heap, so moving the follower moves
  // only the unique_ptr and the pointer stays valid.
  State* shared = state.get();
  try {
    state->thread = std::thread([shared] { shared->follow(); });
  } catch (...) {
    // No thread: finish() reads what is left on the caller's thread.
  }
  return FileDigestFollower(std::move(state));
}

void FileDigestFollower::written(uint64_t total) noexcept {
  State& s = *state_;
  bool wake = false;
  {
    std::lock_guard lock(s.mutex);
    s.available = std::max(s.available, total);
    // A smaller total never lowers available. The follower is woken only while it waits, and only
    // after kPiece more than at its last wake: woken at 0, a report of 200 KiB does not wake it,
    // but 256 KiB does.
    wake = s.waiting && s.available - s.woken_at >= State::kPiece;
  }
  if (wake) s.wake.notify_one();
}

Result<std::string> FileDigestFollower::finish() {
  State& s = *state_;
  uint64_t target = 0;
  {
    std::lock_guard lock(s.mutex);
    s.done = true;
    target = s.available;
  }
  if (s.thread.joinable()) {
    s.wake.notify_one();
    s.thread.join();
  }
  // Hashes what the thread did not reach, or the whole reported size when no thread ran. This is
  // skipped after a failure on the thread.
  if (!s.failure && s.hashed < target) (void)s.read_to(target);
  if (s.failure) return fail(std::move(*s.failure));
  return s.digest.finish();
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return fail(os::IoError::other("cannot start a SHA-256 computation"));
  TRY(digest_file(ctx.get(), path, kWholeFile));
  return hex_digest(ctx.get());
}

bool digest_matches(std::string_view expected, std::string_view computed) noexcept {
  // After the lengths match, ASCII capitals are folded to lowercase, so an uppercase expected hex
  // matches the computed lowercase text.
  if (expected.size() != computed.size()) return false;
  for (size_t i = 0; i < expected.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(expected[i]) != lower(computed[i])) return false;
  }
  return true;
}

}  // namespace castwell::core
