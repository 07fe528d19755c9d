#pragma once
// The file-system operations the engine uses, each returning its value or the OS failure as an IoError.
// Every operation passes through the fault-injection seam of fault.hpp, which tests use to make a chosen
// operation fail; when no fault is armed that costs one relaxed atomic load.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "castwell/os/io_error.hpp"

namespace castwell::os {

enum class FileType : uint8_t { Regular, Directory, Symlink, Other };

struct Metadata {
  FileType type = FileType::Other;
  uint64_t size = 0;  // length in bytes of a regular file
  uint32_t mode = 0;  // the permission bits and file-type bits (st_mode)
  uint64_t device = 0;  // the file system that holds the file (st_dev)
  uint64_t inode = 0;   // the file on that file system (st_ino)

  bool is_file() const noexcept { return type == FileType::Regular; }
  bool is_dir() const noexcept { return type == FileType::Directory; }
  bool is_symlink() const noexcept { return type == FileType::Symlink; }
  // True when both describe one file (two names of it, or a name and an open file), whatever its content.
  bool same_file(const Metadata& other) const noexcept { return device == other.device && inode == other.inode; }
};

// Metadata with symbolic links followed (a dangling link fails with ENOENT).
IoResult<Metadata> metadata(const std::filesystem::path& path);
// Metadata of the path itself: a link is reported as a link.
IoResult<Metadata> symlink_metadata(const std::filesystem::path& path);
// True when the path's metadata can be read with links followed; a dangling link does not exist.
bool exists(const std::filesystem::path& path);

// The full paths of a folder's entries, "." and ".." left out, in the order the file system lists them.
IoResult<std::vector<std::filesystem::path>> list_dir(const std::filesystem::path& path);

// Creates one folder; fails with EEXIST when anything has the name, and ENOENT when its parent is missing.
IoResult<void> create_dir(const std::filesystem::path& path);
// Creates the folder and every missing parent; a folder already there is fine, a file in the way is ENOTDIR/EEXIST.
IoResult<void> create_dir_all(const std::filesystem::path& path);
// create_dir_all, and then what it created is on the storage device: every folder that got a new folder in it (the
// nearest one that was there already, and each new one but the last) is synced. Nothing is synced when the folder
// was there already.
IoResult<void> create_dir_all_synced(const std::filesystem::path& path);

// Whether what a call writes must be on the storage device when it returns (Synced), or may still be only in the
// page cache, to be written back by the system later (Cached): lost if the power goes before that.
enum class Durability : uint8_t { Cached, Synced };

// An open file. Closes itself when it goes away; close() reports the failure of closing.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  const std::filesystem::path& path() const noexcept { return path_; }

  // Reads at most `size` bytes; 0 at the end of the file.
  IoResult<size_t> read(void* buffer, size_t size);
  // Writes all `size` bytes, retrying short writes.
  IoResult<void> write_all(const void* data, size_t size);
  // Moves the position to `offset` bytes from the start; returns the new position.
  IoResult<uint64_t> seek(uint64_t offset);
  // The file's metadata (fstat).
  IoResult<Metadata> metadata() const;
  // Flushes what was written to the storage device (fdatasync): the data and what is needed to read it back (the
  // size, where the blocks are), not the file's name in its folder (sync_folder).
  IoResult<void> sync();
  // Starts writing back what was written to the range (`length` 0: up to the end) without waiting for it
  // (sync_file_range with SYNC_FILE_RANGE_WRITE), so that a later sync() finds little left to wait for. Best effort:
  // where the system cannot, nothing happens, and sync() still does all the work.
  void start_writeback(uint64_t offset = 0, uint64_t length = 0) noexcept;
  // Takes an exclusive advisory lock on the file without waiting (flock): true when taken, false when another open
  // file holds it (in this process or another). The lock goes with the last descriptor of this open file.
  IoResult<bool> try_lock();
  // Closes the file; a second call does nothing.
  IoResult<void> close();

 private:
  friend IoResult<File> open_file(const std::filesystem::path&, int, int);
  File(int fd, std::filesystem::path path) noexcept : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// How open_write treats a symbolic link at the path itself.
enum class LinkPolicy : uint8_t { Follow, Refuse };

// Opens an existing file for reading.
IoResult<File> open_read(const std::filesystem::path& path);
// Opens for writing, creating the file or truncating it. With LinkPolicy::Refuse a link at the path fails (ELOOP)
// instead of writing wherever it points.
IoResult<File> open_write(const std::filesystem::path& path, LinkPolicy links = LinkPolicy::Follow);
// Creates a new file for writing; fails with EEXIST when anything, a dangling link included, has that name.
IoResult<File> create_new(const std::filesystem::path& path);
// Opens for appending at the end; with `create` a missing file is created, otherwise it fails with ENOENT.
IoResult<File> open_append(const std::filesystem::path& path, bool create);
// Writes `contents` to the path, creating or truncating it; with Durability::Synced the data is on the storage
// device before the file is closed (its name in the folder is not: sync_folder).
IoResult<void> write_file(const std::filesystem::path& path, std::string_view contents,
                          Durability durability = Durability::Cached);

// Flushes the file's data, written by any open file of it, to the storage device (File::sync on a new read-only
// handle of it).
IoResult<void> sync_file(const std::filesystem::path& path);
// Flushes the folder's entries to the storage device (fsync of the folder), so that the names made, renamed or
// removed in it are there after a power cut. An empty path is the working folder.
IoResult<void> sync_folder(const std::filesystem::path& path);

// One path for sync_all, in two pieces that it joins with one "/" (none when `base` ends with one, and `base` alone
// when `name` is empty): a file, whose data is synced (sync_file), or a folder, whose entries are (sync_folder).
// The pieces are views: what they show must outlive the call of sync_all.
struct SyncTarget {
  std::string_view base;
  std::string_view name;
  bool folder = false;
};

// Syncs `count` paths, the i-th named by `target(i)`, as syncing each in turn would, with the waits spread over up to
// 32 threads: a sync mostly waits for the storage device rather than a core, and a file system commits the syncs
// that wait at the same time together, so that many files cost little more than one. `target` is called on any of
// those threads, several at once; they allocate no memory of their own (each would take a heap arena of its own),
// so the paths are joined in a buffer on their stacks. Once one fails no more are begun, and the failure of the
// first in order that failed is returned. For files written with their write-back started as each was closed
// (File::start_writeback).
IoResult<void> sync_all(size_t count, const std::function<SyncTarget(size_t)>& target);

// A file whose exclusive lock (flock) says that its holder runs: in this process or another, one holder at a time.
// The file goes when its holder lets go: it is removed while still locked. One that took the lock of a file that lost
// its name meanwhile sees so and opens the name afresh, so two holders never hold two files of one name.
class LockFile {
 public:
  // The lock of the file at `path` (created when missing, its folder must exist), or none when another holds it.
  static IoResult<std::optional<LockFile>> take(std::filesystem::path path);

  LockFile(LockFile&& other) noexcept = default;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() { release(); }

  // Removes the file and lets the lock go; later calls do nothing.
  void release() noexcept;

 private:
  LockFile(std::filesystem::path path, File file) noexcept : path_(std::move(path)), file_(std::move(file)) {}
  std::filesystem::path path_;
  File file_;
};

// Renames `from` to `to`, replacing a file or an empty folder at `to` (POSIX rename).
IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames `from` to `to` only when nothing has the name `to`; otherwise fails with EEXIST and changes nothing.
// Atomic where the file system supports it; elsewhere the target is checked just before a plain rename.
IoResult<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Swaps the names `a` and `b` in one step (both must exist, files or folders): afterwards `a` names what `b` named and
// `b` what `a` named, and at no moment is either name missing. Fails with EINVAL, ENOSYS or ENOTSUP, changing
// nothing, where the file system or kernel cannot do that.
IoResult<void> exchange(const std::filesystem::path& a, const std::filesystem::path& b);

// The bytes an unprivileged writer may still use on the file system that holds `path` (statvfs).
IoResult<uint64_t> available_space(const std::filesystem::path& path);

// Deletes a file (or a link, as the link).
IoResult<void> remove_file(const std::filesystem::path& path);
// Deletes a folder with everything in it. Links inside are deleted as links, never followed; a link (or a file) at
// the path itself is deleted as that link or file.
IoResult<void> remove_dir_all(const std::filesystem::path& path);

}  // namespace castwell::os
