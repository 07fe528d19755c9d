#pragma once
// Joining untrusted names under a folder, and unpacking a package archive (zip or SketchUp .rbz) into a folder.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "castwell/core/error.hpp"
#include "castwell/os/fs.hpp"

namespace castwell::core {

namespace detail {
// Memory for the large tables of an extraction (one entry per archive entry): a block of 64 KiB or more is mapped
// from the system and given back to it when the table goes, so that a package of many entries leaves nothing behind
// in the free lists of the thread that unpacked it; smaller blocks come from operator new.
void* table_block(size_t bytes);
void free_table_block(void* block, size_t bytes) noexcept;

template <class T>
struct TableAllocator {
  using value_type = T;
  TableAllocator() = default;
  template <class U>
  TableAllocator(const TableAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(table_block(n * sizeof(T))); }
  void deallocate(T* block, size_t n) noexcept { free_table_block(block, n * sizeof(T)); }
  template <class U>
  friend bool operator==(const TableAllocator&, const TableAllocator<U>&) noexcept {
    return true;
  }
};

template <class T>
using TableVector = std::vector<T, TableAllocator<T>>;
}  // namespace detail

// Joins a relative name (from an archive entry, an item or an unpacked package) under `base`, refusing every name
// that could leave it. The name is judged as a Windows path, as pure text, so that "C:/x", "\\server\share" and
// "a\..\b" are refused on every platform. The tests run in this order, each a SecurityViolation naming the name:
//   "absolute path is not allowed: "   a drive letter, a colon and a separator, or two leading separators
//   "ambiguous path is not allowed: "  a NUL or a backslash anywhere
//   "path traversal is not allowed: "  a drive-relative prefix ("C:x"), a leading "/", or a ".." component
//   "path escapes base directory: "    the joined path does not begin with the base (a final guard)
// The result is the base, one "/" (none when the base ends with one) and the name unchanged; "." components stay.
Result<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view relative);

// The files an extraction wrote, in entry order: each the destination joined with the entry's name as safe_join
// joins it. The names are held in one buffer, so that the list of a package of many files stays small.
class WrittenFiles {
 public:
  WrittenFiles() = default;
  explicit WrittenFiles(std::filesystem::path destination) : destination_(std::move(destination)) {}

  // Adds a file by its name under the destination.
  void add(std::string_view name);
  size_t size() const noexcept { return ends_.size(); }
  bool empty() const noexcept { return ends_.empty(); }
  // The name of file `i` under the destination, and its path.
  std::string_view name(size_t i) const noexcept;
  std::filesystem::path operator[](size_t i) const;
  // Every file's path, in order.
  std::vector<std::filesystem::path> paths() const;

 private:
  std::filesystem::path destination_;
  detail::TableVector<char> names_;
  detail::TableVector<uint64_t> ends_;  // where each name ends in names_
};

// Unpacks every entry of the archive under `destination` (created with its parents), in central-directory order,
// and returns the written files in that order (folders are not listed). Each entry name passes safe_join;
// with `normalize_backslashes` (the .rbz format) its backslashes become forward slashes first. Each name is read as
// text before anything judges it, entry by entry: as UTF-8 when its entry is marked so (a name so marked that is not
// UTF-8 is refused before anything is unpacked), as the UTF-8 of an Info-ZIP Unicode Path field that carries the
// stored name's CRC, as UTF-8 when the stored bytes are valid UTF-8, and otherwise in the code page of Chinese
// Windows (the build setting archiveNameCodePage, GB18030); a name that is none of these is refused (Zip), its
// bytes shown escaped. A name is judged as the central directory stores it (libzip shows a NUL in a name as a
// blank): a stored NUL is refused as ambiguous, naming the name as stored. A name ending in a separator is a folder. An entry made on a Unix host whose mode is
// a symbolic link is refused; no link is ever created, and an existing link at a file's path is not written
// through. Before anything is unpacked, the entries' stated sizes together must fit in the free space of the
// destination's file system (InstallFailed otherwise), and an entry whose data grows past its stated size is
// stopped (Io). The first failure ends the extraction and what was written stays: Io for the file system and for
// unreadable entry data, Zip for the archive reader, SecurityViolation for a refused name or link. A large archive
// is unpacked by several threads at once (the names, checks and folders still in entry order first): the failure
// reported is still the first in entry order and every entry before it is written, but a few entries after it may
// be written too. The memory an extraction takes does not grow with the entries' data, and little with their number:
// libzip is shown the central directory of an archive of many entries a slice at a time, and the tables of one entry
// each are compact and given back to the system when the extraction ends. An archive after bytes that its offsets do
// not count (the program of a self-extracting archive) is read from where its end record shows it begins, as other
// zip readers read it; those bytes are never unpacked.
// With Durability::Synced, what was unpacked is on the storage device when the call returns: every file's data and
// the entries of the destination and of every folder made in it (the write-back of each file is started as it is
// closed, and the waits for all of them run together at the end); a sync that fails is the extraction's Io failure.
Result<WrittenFiles> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                    bool normalize_backslashes, os::Durability durability = os::Durability::Cached);

}  // namespace castwell::core
