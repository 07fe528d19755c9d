/*
 * Wraps POSIX calls for files, folders, syncing and locking in IoResult, taking errno as the
 * error. Most public operations first ask detail::injected_error with their FsOp and path, and
 * return that error without touching the disk; seek, File::metadata, try_lock, close and
 * start_writeback do not. Interrupted calls are retried on EINTR. Tree removal works through
 * openat and unlinkat relative to open folders. sync_all spreads syncing over threads that claim
 * indices from one counter. LockFile pairs flock with a check that the path still names the locked
 * file.
 */
#include "castwell/os/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "castwell/os/fault.hpp"

namespace castwell::os {

namespace fs = std::filesystem;

namespace {

IoError injected(int code) { return IoError::from_code(code); }

Metadata from_stat(const struct stat& st) {
  Metadata m;
  if (S_ISREG(st.st_mode))
    m.type = FileType::Regular;
  else if (S_ISDIR(st.st_mode))
    m.type = FileType::Directory;
  else if (S_ISLNK(st.st_mode))
    m.type = FileType::Symlink;
  else
    m.type = FileType::Other;
  // A negative st_size is clamped to 0. stat follows links, so Symlink only comes from lstat or
  // fstat of a link.
  m.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  m.mode = static_cast<uint32_t>(st.st_mode);
  m.device = static_cast<uint64_t>(st.st_dev);
  m.inode = static_cast<uint64_t>(st.st_ino);
  return m;
}

// Closes a directory stream when it goes away.
struct DirCloser {
  // closedir also closes the descriptor that fdopendir took over, so one DirCloser releases both.
  DIR* dir;
  ~DirCloser() {
    if (dir) ::closedir(dir);
  }
};

// Calls `visit` with each entry name of an open folder, "." and ".." left out; stops at the first failure.
template <class Visit>
IoResult<void> for_each_entry(DIR* dir, Visit&& visit) {
  for (;;) {
    // readdir returns null both at the end and on error; only a reset errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return fail(IoError::last());
      return {};
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    auto visited = visit(*entry);
    if (!visited) return visited;
  }
}

// Deletes the entry `name` of the open folder `parent_fd`: a folder (never a link to one) with everything in it,
// anything else as itself. `shown` is the entry's full path, for the fault seam.
IoResult<void> remove_tree_at(int parent_fd, const char* name, const fs::path& shown) {
  if (int e = detail::injected_error(FsOp::RemoveDir, shown)) return fail(injected(e));
  // With O_NOFOLLOW a link fails with ELOOP instead of being entered, even when it points at a
  // folder.
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int open_error = errno;
    // ENOTDIR: a file; ELOOP: a link (O_NOFOLLOW refuses it). Either is deleted as itself.
    if (open_error == ENOTDIR || open_error == ELOOP) {
      if (::unlinkat(parent_fd, name, 0) != 0) return fail(IoError::last());
      return {};
    }
    return fail(IoError::from_code(open_error));
  }
  // fdopendir takes ownership of `fd` only on success; on failure it must be closed here.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int e = errno;
    ::close(fd);
    return fail(IoError::from_code(e));
  }
  // `fd` stays open until `closer` runs, so the unlinkat calls below can use it as their base.
  DirCloser closer{dir};
  TRY(for_each_entry(dir, [&](const dirent& entry) -> IoResult<void> {
    const fs::path child_shown = shown / entry.d_name;
    // DT_UNKNOWN comes from file systems that do not fill d_type; the recursive call sorts it out,
    // unlinking on ENOTDIR. Links report DT_LNK and are unlinked as themselves.
    if (entry.d_type == DT_DIR || entry.d_type == DT_UNKNOWN) return remove_tree_at(fd, entry.d_name, child_shown);
    if (int e = detail::injected_error(FsOp::RemoveDir, child_shown)) return fail(injected(e));
    if (::unlinkat(fd, entry.d_name, 0) != 0) return fail(IoError::last());
    return {};
  }));
  // The folder is empty by now, so AT_REMOVEDIR can delete it from its parent.
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) return fail(IoError::last());
  return {};
}

}  // namespace

IoResult<Metadata> metadata(const fs::path& path) {
  if (int e = detail::injected_error(FsOp::Metadata, path)) return fail(injected(e));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(IoError::last());
  return from_stat(st);
}

IoResult<Metadata> symlink_metadata(const fs::path& path) {
  if (int e = detail::injected_error(FsOp::Metadata, path)) return fail(injected(e));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(IoError::last());
  return from_stat(st);
}

// Any failure reads as false, including permission errors, an injected fault and a dangling link
// (stat follows it).
bool exists(const fs::path& path) { return metadata(path).has_value(); }

IoResult<std::vector<fs::path>> list_dir(const fs::path& path) {
  if (int e = detail::injected_error(FsOp::ListDir, path)) return fail(injected(e));
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return fail(IoError::last());
  DirCloser closer{dir};
  std::vector<fs::path> entries;
  TRY(for_each_entry(dir, [&](const dirent& entry) -> IoResult<void> {
    // Entries are joined to `path` and come back in readdir order, unsorted.
    entries.push_back(path / entry.d_name);
    return {};
  }));
  return entries;
}

IoResult<void> create_dir(const fs::path& path) {
  if (int e = detail::injected_error(FsOp::CreateDir, path)) return fail(injected(e));
  // 0777 is narrowed by the process umask.
  if (::mkdir(path.c_str(), 0777) != 0) return fail(IoError::last());
  return {};
}

// Each level of the recursion passes through the seam with its own path. If a folder already
// exists, the call succeeds; if a file sits at that name, it fails with EEXIST.
IoResult<void> create_dir_all(const fs::path& given) {
  if (int e = detail::injected_error(FsOp::CreateDir, given)) return fail(injected(e));
  // A trailing separator names the same folder.
  const fs::path path = given.has_filename() || !given.has_parent_path() ? given : given.parent_path();
  if (path.empty()) return fail(IoError::from_code(ENOENT));
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int e = errno;
  if (e == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(IoError::from_code(EEXIST));
  }
  if (e != ENOENT) return fail(IoError::from_code(e));
  // A parent is missing: make the chain, then this folder.
  const fs::path parent = path.parent_path();
  // The recursion stops at a root or at the first name of a relative path, reporting the original
  // ENOENT.
  if (parent.empty() || parent == path) return fail(IoError::from_code(e));
  auto made = create_dir_all(parent);
  if (!made) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  e = errno;
  // EEXIST here means another process made the folder after the parents were created; it still
  // counts as success if it is a folder.
  if (e == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  return fail(IoError::from_code(e));
}

// Example: with "/a" present and "/a/b/c" asked, `missing` is ["/a/b/c", "/a/b"] and `existing` is
// "/a". "/a" is synced for "b", then "/a/b" for "c"; the new empty "/a/b/c" holds no new name.
IoResult<void> create_dir_all_synced(const fs::path& given) {
  const fs::path path = given.has_filename() || !given.has_parent_path() ? given : given.parent_path();
  // The folders that are missing now, nearest first, and the one above them that is there.
  std::vector<fs::path> missing;
  fs::path existing = path;
  while (!existing.empty()) {
    struct stat st {};
    if (::stat(existing.c_str(), &st) == 0) break;
    if (errno != ENOENT) break;  // create_dir_all reports it
    missing.push_back(existing);
    const fs::path parent = existing.parent_path();
    // A relative path runs out to an empty `existing`, which sync_folder reads as ".".
    if (parent == existing) break;
    existing = parent;
  }
  TRY(create_dir_all(given));
  if (missing.empty()) return {};
  // The new names live in their parents: the folder that was there, then every new one but the deepest.
  TRY(sync_folder(existing));
  // i runs from missing.size()-1 down to 1, skipping missing[0], the deepest folder.
  for (size_t i = missing.size(); i-- > 1;) TRY(sync_folder(missing[i]));
  return {};
}

// The moved-from object gets fd -1, so its destructor and close() do nothing.
File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// A single read: it may return fewer bytes than asked, and 0 at end of file.
IoResult<size_t> File::read(void* buffer, size_t size) {
  if (int e = detail::injected_error(FsOp::Read, path_)) return fail(injected(e));
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(IoError::last());
  }
}

IoResult<void> File::write_all(const void* data, size_t size) {
  if (int e = detail::injected_error(FsOp::Write, path_)) return fail(injected(e));
  const char* p = static_cast<const char*>(data);
  // write may accept only part of the buffer, so the loop resumes after the bytes already written.
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last());
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

IoResult<uint64_t> File::seek(uint64_t offset) {
  const off_t at = ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
  if (at < 0) return fail(IoError::last());
  return static_cast<uint64_t>(at);
}

IoResult<Metadata> File::metadata() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(IoError::last());
  return from_stat(st);
}

IoResult<void> File::sync() {
  if (int e = detail::injected_error(FsOp::Sync, path_)) return fail(injected(e));
  for (;;) {
    // fdatasync flushes the data and the metadata needed to read it back, not timestamps.
    if (::fdatasync(fd_) == 0) return {};
    if (errno != EINTR) return fail(IoError::last());
  }
}

void File::start_writeback(uint64_t offset, uint64_t length) noexcept {
  // It only starts writeback without waiting, and ignores errors, so it gives no durability;
  // File::sync does.
  if (fd_ < 0) return;
  (void)::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

IoResult<bool> File::try_lock() {
  for (;;) {
    // Exclusive and non-blocking; false means another open file description holds the lock.
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return fail(IoError::last());
  }
}

IoResult<void> File::close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // The descriptor is cleared first, so a failing close is never repeated by the destructor. EINTR
  // is taken as closed because Linux releases the fd even then.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return fail(IoError::last());
  return {};
}

IoResult<File> open_file(const fs::path& path, int flags, int mode) {
  if (int e = detail::injected_error(FsOp::Open, path)) return fail(injected(e));
  for (;;) {
    // O_CLOEXEC is always added, so child processes never inherit the descriptor.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return File(fd, path);
    if (errno != EINTR) return fail(IoError::last());
  }
}

IoResult<File> open_read(const fs::path& path) { return open_file(path, O_RDONLY, 0); }

IoResult<File> open_write(const fs::path& path, LinkPolicy links) {
  // With LinkPolicy::Refuse, a link as the last name fails with ELOOP instead of the file it
  // points at being truncated.
  const int nofollow = links == LinkPolicy::Refuse ? O_NOFOLLOW : 0;
  return open_file(path, O_WRONLY | O_CREAT | O_TRUNC | nofollow, 0666);
}

// O_EXCL fails with EEXIST when anything, even a dangling link, already has that name.
IoResult<File> create_new(const fs::path& path) { return open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0666); }

IoResult<File> open_append(const fs::path& path, bool create) {
  return open_file(path, O_WRONLY | O_APPEND | (create ? O_CREAT : 0), 0666);
}

IoResult<void> write_file(const fs::path& path, std::string_view contents, Durability durability) {
  // The file is truncated and rewritten in place, so a failure midway leaves it truncated or
  // partly written; the error of close is returned too.
  File file = TRY(open_write(path));
  TRY(file.write_all(contents.data(), contents.size()));
  if (durability == Durability::Synced) TRY(file.sync());
  return file.close();
}

namespace {

// Opens the path read-only and syncs it: a folder's entries (fsync), or a file's data (fdatasync). No seam.
IoResult<void> open_and_sync(const char* path, bool folder) {
  int fd = -1;
  // O_DIRECTORY makes a folder sync fail with ENOTDIR when the path is not a folder.
  while ((fd = ::open(path, O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0))) < 0) {
    if (errno != EINTR) return fail(IoError::last());
  }
  int result = 0;
  while ((result = folder ? ::fsync(fd) : ::fdatasync(fd)) != 0 && errno == EINTR) {
  }
  const int error = result == 0 ? 0 : errno;
  ::close(fd);
  // A file system that cannot sync a folder (EINVAL) keeps its entries by other means.
  if (error != 0 && !(folder && error == EINVAL)) return fail(IoError::from_code(error));
  return {};
}

}  // namespace

IoResult<void> sync_file(const fs::path& path) {
  if (int e = detail::injected_error(FsOp::Open, path)) return fail(injected(e));
  if (int e = detail::injected_error(FsOp::Sync, path)) return fail(injected(e));
  return open_and_sync(path.c_str(), false);
}

IoResult<void> sync_folder(const fs::path& given) {
  const fs::path path = given.empty() ? fs::path(".") : given;
  if (int e = detail::injected_error(FsOp::Sync, path)) return fail(injected(e));
  return open_and_sync(path.c_str(), true);
}

namespace {

// Example: 100 paths use 100/8 = 12 threads, the caller included; 5 paths use 1; 1000 paths would
// use 125, capped at 32.
constexpr size_t kMaxSyncWaiters = 32;
constexpr size_t kSyncsPerWaiter = 8;  // fewer paths than this for each thread are synced by fewer threads

// Syncs one path of sync_all, joined in `buffer` (PATH_MAX bytes), without allocating unless it fails or the fault
// seam is armed.
IoResult<void> sync_joined(const SyncTarget& target, char* buffer) {
  // Example: base "/d" and name "f" give "/d/f" (length 4); an empty name syncs the base as it is.
  const bool slash = !target.name.empty() && !target.base.empty() && target.base.back() != '/';
  const size_t length = target.base.size() + (slash ? 1 : 0) + target.name.size();
  // PATH_MAX must also hold the terminating NUL, hence >=.
  if (length >= PATH_MAX) return fail(IoError::from_code(ENAMETOOLONG));
  target.base.copy(buffer, target.base.size());
  if (slash) buffer[target.base.size()] = '/';
  target.name.copy(buffer + length - target.name.size(), target.name.size());
  buffer[length] = '\0';
  // With any rule or trace live, the path goes through sync_folder or sync_file so the seam sees
  // it.
  if (detail::armed_rules.load(std::memory_order_relaxed) != 0)  // a path is made only for the seam
    return target.folder ? sync_folder(fs::path(buffer)) : sync_file(fs::path(buffer));
  return open_and_sync(buffer, target.folder);
}

}  // namespace

// `target` is called from every worker thread at the same time. After a failure, no new index is
// claimed, but syncs already running finish; the failure reported is the one with the lowest
// index.
IoResult<void> sync_all(size_t count, const std::function<SyncTarget(size_t)>& target) {
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::optional<std::pair<size_t, IoError>> failure;  // the path's position, and why
  auto work = [&]() noexcept {
    try {
      // Each thread has its own PATH_MAX buffer on its stack.
      char buffer[PATH_MAX];
      for (;;) {
        if (stop.load(std::memory_order_relaxed)) return;
        const size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= count) return;
        auto synced = sync_joined(target(i), buffer);
        if (synced) continue;
        std::lock_guard lock(mutex);
        stop.store(true, std::memory_order_relaxed);
        if (!failure || i < failure->first) failure.emplace(i, std::move(synced).error());
      }
    } catch (...) {
      // The path this thread held is not synced: the call fails.
      std::lock_guard lock(mutex);
      stop.store(true, std::memory_order_relaxed);
      // Position `count` sorts after every real index, so any failure with an index replaces this
      // one.
      if (!failure) failure.emplace(count, IoError::other("a path could not be synced"));
    }
  };
  const size_t waiters = std::min(kMaxSyncWaiters, std::max<size_t>(1, count / kSyncsPerWaiter));
  std::vector<std::thread> threads;
  threads.reserve(waiters);
  // waiters-1 extra threads; the calling thread is the last worker. If a thread cannot be started,
  // the ones already running share the work.
  for (size_t n = 1; n < waiters; ++n) {
    try {
      threads.emplace_back(work);
    } catch (...) {
      break;  // the threads there are, this one at least, sync them all
    }
  }
  work();
  for (std::thread& thread : threads) thread.join();
  if (failure) return fail(std::move(failure->second));
  return {};
}

// flock locks the open file, not the name. release() unlinks before closing, so a taker can lock
// an inode that no longer has the name. The identity check catches that and loops to open or
// create the current file; a lock held elsewhere gives none.
IoResult<std::optional<LockFile>> LockFile::take(fs::path path) {
  for (;;) {
    File file = TRY(open_append(path, true));
    if (!TRY(file.try_lock())) return std::optional<LockFile>();
    const Metadata held = TRY(file.metadata());
    auto named = metadata(path);
    if (named && named->same_file(held)) return std::optional<LockFile>(LockFile(std::move(path), std::move(file)));
    // A missing name (the holder just released) also loops; any other error of the check fails the
    // call.
    if (!named && !named.error().is_not_found()) return fail(std::move(named).error());
  }
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    // The lock held now is released, and its file deleted, before the other's is taken over.
    release();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
  }
  return *this;
}

void LockFile::release() noexcept {
  if (!file_.is_open()) return;
  (void)remove_file(path_);
  (void)file_.close();
}

IoResult<void> rename(const fs::path& from, const fs::path& to) {
  // The seam sees both paths; the call replaces an existing target.
  if (int e = detail::injected_error(FsOp::Rename, from, &to)) return fail(injected(e));
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(IoError::last());
  return {};
}

IoResult<void> rename_noreplace(const fs::path& from, const fs::path& to) {
  if (int e = detail::injected_error(FsOp::Rename, from, &to)) return fail(injected(e));
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int e = errno;
  // EINVAL/ENOSYS/ENOTSUP: the file system (or kernel) has no atomic form. Check the target, then rename.
  if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return fail(IoError::from_code(e));
  struct stat st {};
  // lstat, so a dangling link at the target also counts as taken.
  if (::lstat(to.c_str(), &st) == 0) return fail(IoError::from_code(EEXIST));
  if (errno != ENOENT) return fail(IoError::last());
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(IoError::last());
  return {};
}

IoResult<void> exchange(const fs::path& a, const fs::path& b) {
  if (int e = detail::injected_error(FsOp::Rename, a, &b)) return fail(injected(e));
  // Swaps the two names atomically; both must exist, and there is no fallback when the file system
  // lacks the flag.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return fail(IoError::last());
  return {};
}

IoResult<uint64_t> available_space(const fs::path& path) {
  if (int e = detail::injected_error(FsOp::Metadata, path)) return fail(injected(e));
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return fail(IoError::last());
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

IoResult<void> remove_file(const fs::path& path) {
  if (int e = detail::injected_error(FsOp::RemoveFile, path)) return fail(injected(e));
  // unlink removes files and links; a folder fails.
  if (::unlink(path.c_str()) != 0) return fail(IoError::last());
  return {};
}

IoResult<void> remove_dir_all(const fs::path& given) {
  // A trailing separator names the same folder.
  const fs::path path = given.has_filename() ? given : given.parent_path();
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return fail(IoError::from_code(EINVAL));
  // Every step works relative to an open folder, so a link swapped in mid-way is deleted as a link, never followed.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // Only the last name is protected against links; the parent path itself is followed as usual. A
  // link as the last name is unlinked as itself.
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return fail(IoError::last());
  auto removed = remove_tree_at(parent_fd, name.c_str(), path);
  ::close(parent_fd);
  return removed;
}

}  // namespace castwell::os
