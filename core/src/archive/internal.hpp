#pragma once
// What the parts of the archive reader share. extraction.cpp unpacks (extract_archive); it reads the central
// directory as stored (stored_directory.cpp), has libzip read the archive whole or a slice of its entries at a time
// (directory_slices.cpp), and, with several threads, reads the entries' data itself (entry_reader.cpp). The large
// tables of an extraction take their memory from table_memory.cpp.

#include <unicode/ucnv_err.h>
#include <zip.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "castwell/core/archive.hpp"
#include "castwell/core/error.hpp"
#include "castwell/os/fs.hpp"
#include "zip_records.hpp"

namespace castwell::core::archive_internal {

using detail::TableVector;

// Large enough that unpacking costs few system calls per entry (reads of the archive, writes of the file).
constexpr size_t kCopyBufferSize = 256 * 1024;

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using ArchiveHandle = std::unique_ptr<zip_t, ArchiveCloser>;
using EntryHandle = std::unique_ptr<zip_file_t, EntryCloser>;

ZipError zip_error_of(zip_error_t* error);
ZipError zip_error_of(zip_t* archive);

// Reads `size` bytes at `offset` of the file; none when the file is shorter.
std::optional<std::string> read_at(const os::File& file, uint64_t offset, uint64_t size);

// The end of the file that libzip searches for the end record: the longest comment, the record and the ZIP64
// locator before it.
constexpr uint64_t kEndSearch = 65535 + EndRecord::kSize + Zip64Locator::kSize;

// ---- entry names as text (entry_names.cpp)

// The code page of the names stored neither as UTF-8 nor with a Unicode Path field (the build setting
// archiveNameCodePage).
std::string_view legacy_name_code_page() noexcept;

// The bytes as ASCII text, to show a name that is no text: printable ASCII as it is (a backslash and a quotation
// mark behind a backslash), every other byte as \xHH.
std::string escaped_bytes(std::string_view bytes);

// The failure of a name whose entry is marked as UTF-8 (general-purpose bit 11) but is not UTF-8.
ZipError misflagged_name(std::string_view stored);

// Turns the stored names of one extraction's entries into text, one name at a time (see entry_names.cpp). Holds a
// converter of the legacy code page, opened when the first name needs it; for one thread.
class EntryNames {
 public:
  EntryNames() = default;
  ~EntryNames();
  EntryNames(const EntryNames&) = delete;
  EntryNames& operator=(const EntryNames&) = delete;

  // The text of a name as libzip gives it with ZIP_FL_ENC_RAW (the stored bytes, or the UTF-8 of a Unicode Path
  // field whose CRC matched them): valid UTF-8 as it is, any other read in the legacy code page. A name that is
  // neither fails (Zip), showing its bytes escaped.
  Result<std::string> text(std::string_view stored);

 private:
  UConverter* converter_ = nullptr;
  std::u16string wide_;
};

// ---- the central directory as stored (stored_directory.cpp)

// One header of the central directory as stored: what the threads need to read its data.
struct StoredEntry {
  uint64_t header_offset = 0;  // of its local header
  uint64_t compressed = 0;     // the size of its data as stored
  uint64_t size = 0;           // the size of its data unpacked
  uint32_t crc = 0;
  uint16_t method = 0;  // 0 stored, 8 deflated
  uint16_t flags = 0;   // the general-purpose bits
};

// How many entries libzip is shown at a time when an archive has more (see ArchiveReader).
constexpr uint64_t kSliceEntries = 4096;

// The central directory as stored, by entry index.
struct StoredDirectory {
  TableVector<StoredEntry> entries;
  std::vector<std::pair<uint64_t, std::string>> nul_names;  // the names that hold a NUL, by ascending index
  // The first name marked as UTF-8 (general-purpose bit 11) that is not UTF-8, as stored; libzip cannot open such
  // an archive.
  std::optional<std::string> misflagged_name;
  uint64_t offset = 0;                                      // of the central directory in the file
  // The bytes before the archive that its offsets do not count (a self-extracting archive's program, say): where
  // the archive's own byte 0 lies in the file. The offsets above and in `entries` are the file's, this added.
  uint64_t prefix = 0;
  // Where the headers of entries 0, kSliceEntries, 2 * kSliceEntries, ... begin in the central directory, and
  // where the last one ends.
  std::vector<uint64_t> slice_starts;
  // True when the archive is laid out so plainly that libzip, shown its headers a slice at a time, reads them as it
  // would read them whole: one end record in the part of the file libzip searches, the central directory right
  // before it (and its ZIP64 records), one disk, nothing after the end record but its comment, the headers filling
  // the central directory exactly, and no end record's signature among them.
  bool plain = false;
};

// Why the central directory could not be read again.
enum class DirectoryProblem { Unreadable, Disagrees };

// The central directory whose end record lies nearest the end of the file and leads to a directory of headers, read
// as stored: with the offsets as stated, or, when no end record leads to one so, after the prefix its end record's
// place shows. With `count`, only a directory of that many headers counts, and with libzip's reader `read` too (shown
// the archive from byte `read_prefix` of the file on), only one after that prefix whose entries have the CRCs libzip
// read; otherwise whether it is the one libzip reads is for the caller to check.
Expected<StoredDirectory, DirectoryProblem> read_stored_directory(const os::File& file, std::optional<uint64_t> count,
                                                                  zip_t* read = nullptr, uint64_t read_prefix = 0);

// True when a name libzip gives could have held a NUL (libzip shows a NUL as a blank).
Result<bool> any_spaced_name(zip_t* archive);

// True when libzip's view of an entry is the stored directory's.
bool stat_agrees(const zip_stat_t& st, const StoredEntry& stored);

// ---- libzip's reader, a slice at a time (directory_slices.cpp)

// libzip's reader of the archive: of the whole archive, or, for a large plain one, of the slice of its entries that
// is asked for, one slice at a time (the one before goes when the next opens).
class ArchiveReader {
 public:
  // The whole archive, opened now: the file from byte `prefix` on (StoredDirectory::prefix).
  static Result<ArchiveReader> whole(const os::File& file, uint64_t prefix);
  // The archive a slice at a time, by its stored directory (StoredDirectory::offset and slice_starts) and the table
  // of its entries; nothing is opened before an entry is asked for. Both must outlive the reader.
  static ArchiveReader sliced(const os::File& file, const StoredDirectory& directory,
                              const TableVector<StoredEntry>& entries);

  uint64_t count() const noexcept { return count_; }

  // libzip's reader that holds entry `index`, and the entry's index there. A slice that libzip cannot open fails
  // as libzip fails; one whose entries are not those of the stored directory fails as a directory that does not
  // agree.
  Result<std::pair<zip_t*, zip_uint64_t>> at(uint64_t index);

  // Lets go of libzip's reader (the next `at` opens it again).
  void release() noexcept {
    handle_.reset();
    slice_ = UINT64_MAX;
  }

 private:
  explicit ArchiveReader(const os::File& file) : file_(&file) {}

  Result<ArchiveHandle> open_whole() const;
  Result<void> open_slice(uint64_t slice);

  const os::File* file_;
  uint64_t prefix_ = 0;                         // of the whole archive's view
  const StoredDirectory* directory_ = nullptr;  // sliced when set
  const TableVector<StoredEntry>* entries_ = nullptr;
  ArchiveHandle handle_;
  uint64_t slice_ = UINT64_MAX;
  uint64_t count_ = 0;
};

// ---- reading an entry's data without libzip (entry_reader.cpp)

// True when the threads can read the entry's data themselves: not encrypted, stored or deflated.
bool readable_here(const StoredEntry& entry);

// What reading an entry here came to.
enum class Copied {
  Done,
  ForTheArchiveReader,  // the data did not come out as stated: libzip is to judge the entry
};

struct InflateStream {
  z_stream stream{};
  bool ready = false;
  InflateStream() { ready = inflateInit2(&stream, -MAX_WBITS) == Z_OK; }
  ~InflateStream() {
    if (ready) inflateEnd(&stream);
  }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;
};

// A reader of entries' data from the archive's open descriptor `fd`, by the stored directory's table, for one
// thread.
class EntryReader {
 public:
  // With `writeback`, the write-back of each file is started as it is closed (File::start_writeback).
  EntryReader(int fd, const TableVector<StoredEntry>& entries, bool writeback = false)
      : fd_(fd), entries_(entries), writeback_(writeback) {}

  // False when the buffers or the inflate state cannot be had; such a reader reads nothing.
  bool ready() const noexcept { return inflate_.ready && in_ && out_; }

  // Writes the data of entry `index` to `target`. A failure of the file system is the entry's error; data that does
  // not come out as stated is left to libzip (ForTheArchiveReader), before or after the file was made.
  Result<Copied> copy(zip_uint64_t index, uint64_t stated, const std::filesystem::path& target);

 private:
  static constexpr size_t kBufferSize = kCopyBufferSize;

  // Reads up to `size` bytes at `offset` of the archive; fewer at its end or on a read failure.
  size_t read_at(uint64_t offset, char* buffer, size_t size) const noexcept;

  struct BlockFree {
    void operator()(char* block) const noexcept { detail::free_table_block(block, kBufferSize); }
  };
  using Block = std::unique_ptr<char, BlockFree>;
  static Block block() noexcept;

  int fd_;
  const TableVector<StoredEntry>& entries_;
  bool writeback_;
  InflateStream inflate_;
  Block in_ = block();
  Block out_ = block();
};

}  // namespace castwell::core::archive_internal
