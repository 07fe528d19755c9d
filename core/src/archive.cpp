#include "castwell/core/archive.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "castwell/os/fs.hpp"

namespace castwell::core {

namespace detail {

namespace {
constexpr size_t kMappedBlock = 64 * 1024;
size_t mapped_length(size_t bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}
}  // namespace

void* table_block(size_t bytes) {
  if (bytes < kMappedBlock) return ::operator new(bytes);
  void* block = ::mmap(nullptr, mapped_length(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

void free_table_block(void* block, size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes < kMappedBlock) return ::operator delete(block);
  ::munmap(block, mapped_length(bytes));
}

}  // namespace detail

namespace {

using detail::TableVector;

// Large enough that unpacking costs few system calls per entry (reads of the archive, writes of the file).
constexpr size_t kCopyBufferSize = 256 * 1024;
constexpr uint32_t kFileTypeMask = 0xF000;
constexpr uint32_t kSymlinkType = 0xA000;

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using ArchiveHandle = std::unique_ptr<zip_t, ArchiveCloser>;
using EntryHandle = std::unique_ptr<zip_file_t, EntryCloser>;

ZipError zip_error_of(zip_error_t* error) {
  ZipError result{zip_error_code_zip(error), zip_error_strerror(error)};
  return result;
}

ZipError zip_error_of(zip_t* archive) { return zip_error_of(zip_get_error(archive)); }

// libzip's reader of the open archive file, on a descriptor of its own.
Result<ArchiveHandle> open_archive(const os::File& file) {
  // libzip takes the descriptor over only when it succeeds.
  const int fd = ::dup(file.fd());
  if (fd < 0) return fail(os::IoError::last());
  int code = 0;
  zip_t* archive = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (!archive) {
    ::close(fd);
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    ZipError result = zip_error_of(&error);
    zip_error_fini(&error);
    return fail(result);
  }
  return ArchiveHandle(archive);
}

// The Unix file mode of an entry: the upper 16 bits of its external attributes, present only for an entry made on a
// Unix host with non-zero attributes.
std::optional<uint32_t> unix_mode(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t host = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &host, &attributes) != 0) return std::nullopt;
  if (host != ZIP_OPSYS_UNIX || attributes == 0) return std::nullopt;
  return attributes >> 16;
}

// Copies an entry's data into the file. Data that grows past the entry's stated size (a bomb that states little
// and inflates to much) is stopped before the piece that passes it is written.
Result<void> copy_entry(zip_file_t* entry, uint64_t stated, const std::filesystem::path& target,
                        std::vector<char>& buffer) {
  os::File out = TRY(os::open_write(target, os::LinkPolicy::Refuse));
  uint64_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
    if (n < 0) return fail(os::IoError::other(zip_file_strerror(entry)));
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > stated)
      return fail(os::IoError::other("the data of " + target.filename().string() + " grows past its stated size of " +
                                     std::to_string(stated) + " bytes"));
    TRY(out.write_all(buffer.data(), static_cast<size_t>(n)));
  }
  TRY(out.close());
  return {};
}

// ---- the central directory as stored
//
// The central directory is read by this code too, once per extraction: for the names as stored, for where each
// entry's data lies (so that the threads that unpack can read the entries' data themselves instead of each holding a
// reader of the whole archive), and for where each slice of the headers lies (see ArchiveReader).
//
// libzip turns a NUL byte in a stored name into a space before anyone sees the name, so a name that the safe-path
// rules refuse as ambiguous would be unpacked under a name the archive does not hold; the names read here are the
// stored bytes.

uint16_t get16(const char* b) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[0]) | (static_cast<uint8_t>(b[1]) << 8));
}
uint32_t get32(const char* b) { return get16(b) | (static_cast<uint32_t>(get16(b + 2)) << 16); }
uint64_t get64(const char* b) { return get32(b) | (static_cast<uint64_t>(get32(b + 4)) << 32); }
uint16_t get16(std::string_view b, size_t at) { return get16(b.data() + at); }
uint32_t get32(std::string_view b, size_t at) { return get32(b.data() + at); }
uint64_t get64(std::string_view b, size_t at) { return get64(b.data() + at); }

// Appends the low `bytes` bytes of `value`, least significant first.
void put_le(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

constexpr uint32_t kCentralMagic = 0x02014b50;
constexpr uint32_t kEndMagic = 0x06054b50;
constexpr uint32_t kZip64EndMagic = 0x06064b50;
constexpr uint32_t kZip64LocatorMagic = 0x07064b50;
constexpr std::string_view kEndMagicBytes("PK\x05\x06", 4);
// The end of the file that libzip searches for the end record: the longest comment, the record and the ZIP64
// locator before it.
constexpr uint64_t kEndSearch = 65535 + 22 + 20;

// Reads `size` bytes at `offset` of the file; none when the file is shorter.
std::optional<std::string> read_at(const os::File& file, uint64_t offset, uint64_t size) {
  std::string bytes(size, '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(file.fd(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<size_t>(n);
  }
  return bytes;
}

// Reads a region of a file front to back, a window at a time, so that a large central directory is never held whole.
class RegionReader {
 public:
  RegionReader(const os::File& file, uint64_t offset, uint64_t size) : file_(file), next_(offset), left_(size) {}

  // The next `n` bytes of the region, valid until the next call; none when the region (or the file) ends first.
  std::optional<std::string_view> take(size_t n) {
    if (end_ - at_ < n) {
      if (left_ < n - (end_ - at_)) return std::nullopt;
      window_.erase(0, at_);
      end_ -= at_;
      at_ = 0;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, std::max(n - end_, kWindow)));
      auto bytes = read_at(file_, next_, want);
      if (!bytes) return std::nullopt;
      window_.resize(end_);
      window_.append(*bytes);
      end_ += want;
      next_ += want;
      left_ -= want;
    }
    const std::string_view bytes(window_.data() + at_, n);
    at_ += n;
    return bytes;
  }

 private:
  static constexpr size_t kWindow = 256 * 1024;
  const os::File& file_;
  uint64_t next_;  // where the next read begins
  uint64_t left_;  // bytes of the region not read yet
  std::string window_;
  size_t at_ = 0, end_ = 0;  // the bytes of window_ not taken yet
};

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

// The ZIP64 values of a central header: each of size, compressed size and header offset that the header gives as
// 0xFFFFFFFF is read, in that order, from its ZIP64 extra field. False when the field is missing or too short.
bool apply_zip64(std::string_view extra, uint64_t& size, uint64_t& compressed, uint64_t& offset) {
  const bool want_size = size == 0xFFFFFFFF, want_compressed = compressed == 0xFFFFFFFF,
             want_offset = offset == 0xFFFFFFFF;
  if (!want_size && !want_compressed && !want_offset) return true;
  for (size_t at = 0; extra.size() - at >= 4;) {
    const uint16_t id = get16(extra, at);
    const size_t length = get16(extra, at + 2);
    if (extra.size() - at - 4 < length) return false;
    if (id == 0x0001) {
      std::string_view field = extra.substr(at + 4, length);
      for (auto [wanted, value] : {std::pair{want_size, &size}, std::pair{want_compressed, &compressed},
                                   std::pair{want_offset, &offset}}) {
        if (!wanted) continue;
        if (field.size() < 8) return false;
        *value = get64(field, 0);
        field.remove_prefix(8);
      }
      return true;
    }
    at += 4 + length;
  }
  return false;
}

// Why the central directory could not be read again.
enum class DirectoryProblem { Unreadable, Disagrees };

// How the offsets that an end record and the central directory state are taken: from the file's first byte, or
// after a prefix, the bytes that lie between the file's first byte and the archive's, which the offsets do not count
// (as the program before a self-extracting archive). The prefix is what the end record's own place shows: the ZIP64
// end record lies right before its locator, and the central directory right before the end record that follows it.
enum class Offsets { AsStated, AfterPrefix };

// The headers of the central directory that ends at the end record at `eocd` of `tail` (the file's last bytes,
// starting at `tail_offset`), or none when that record does not lead to a directory of headers (of `count` of them,
// when given) with its offsets taken as `offsets` says.
std::optional<StoredDirectory> entries_at(const os::File& file, uint64_t file_size, std::string_view tail,
                                          uint64_t tail_offset, size_t eocd, std::optional<uint64_t> count,
                                          Offsets offsets) {
  uint64_t entries = get16(tail, eocd + 10);
  uint64_t cd_size = get32(tail, eocd + 12);
  uint64_t cd_offset = get32(tail, eocd + 16);
  const uint64_t end_at = tail_offset + eocd;
  uint64_t directory_end = end_at;  // where the central directory must end for the archive to be plain
  bool plain = get16(tail, eocd + 4) == 0 && get16(tail, eocd + 6) == 0 &&
               get16(tail, eocd + 8) == get16(tail, eocd + 10) && get16(tail, eocd + 20) == tail.size() - eocd - 22;
  std::optional<uint64_t> record_prefix;  // after a prefix, the one the ZIP64 end record's place shows
  if (entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    // ZIP64: the locator right before the end record names the ZIP64 end record.
    if (eocd < 20 || get32(tail, eocd - 20) != kZip64LocatorMagic) return std::nullopt;
    const uint64_t stated_at = get64(tail, eocd - 20 + 8);
    uint64_t record_at = stated_at;
    if (offsets == Offsets::AfterPrefix) {
      if (end_at < 20 + 56) return std::nullopt;
      record_at = end_at - 20 - 56;
      if (record_at <= stated_at) return std::nullopt;
      record_prefix = record_at - stated_at;
    }
    if (record_at > file_size || file_size - record_at < 56) return std::nullopt;
    auto record = read_at(file, record_at, 56);
    if (!record || get32(*record, 0) != kZip64EndMagic) return std::nullopt;
    entries = get64(*record, 32);
    cd_size = get64(*record, 40);
    cd_offset = get64(*record, 48);
    plain = plain && get32(tail, eocd - 20 + 4) == 0 && get32(tail, eocd - 20 + 16) == 1 &&
            get64(*record, 4) == 44 && get32(*record, 16) == 0 && get32(*record, 20) == 0 &&
            get64(*record, 24) == entries && record_at + 56 == end_at - 20;
    directory_end = record_at;
  }
  if ((count && entries != *count) || cd_offset > end_at || cd_size > end_at - cd_offset) return std::nullopt;
  // Every header takes at least 46 bytes: a count the directory cannot hold is no directory.
  if (entries > cd_size / 46) return std::nullopt;
  uint64_t prefix = 0;
  if (offsets == Offsets::AfterPrefix) {
    // The directory ends where the record after it begins; the ZIP64 records, when there are any, show the same.
    if (cd_offset + cd_size >= directory_end) return std::nullopt;
    prefix = directory_end - (cd_offset + cd_size);
    if (record_prefix && *record_prefix != prefix) return std::nullopt;
  }
  const uint64_t directory_at = cd_offset + prefix;
  plain = plain && directory_at + cd_size == directory_end;
  RegionReader directory(file, directory_at, cd_size);
  StoredDirectory found;
  found.offset = directory_at;
  found.prefix = prefix;
  found.entries.reserve(static_cast<size_t>(entries));
  found.slice_starts.reserve(static_cast<size_t>(entries / kSliceEntries + 2));
  uint64_t at = 0;
  for (uint64_t i = 0; i < entries; ++i) {
    if (i % kSliceEntries == 0) found.slice_starts.push_back(at);
    auto fixed = directory.take(46);
    if (!fixed || get32(*fixed, 0) != kCentralMagic) return std::nullopt;
    StoredEntry entry;
    entry.flags = get16(*fixed, 8);
    entry.method = get16(*fixed, 10);
    entry.crc = get32(*fixed, 16);
    entry.compressed = get32(*fixed, 20);
    entry.size = get32(*fixed, 24);
    entry.header_offset = get32(*fixed, 42);
    const size_t name_length = get16(*fixed, 28), extra_length = get16(*fixed, 30),
                 comment_length = get16(*fixed, 32);
    plain = plain && fixed->find(kEndMagicBytes) == std::string_view::npos;
    // The end of the fixed part and the start of the rest, where a signature could lie across the two.
    std::string seam(fixed->substr(43));
    auto rest = directory.take(name_length + extra_length + comment_length);
    if (!rest) return std::nullopt;
    seam.append(rest->substr(0, 3));
    plain = plain && rest->find(kEndMagicBytes) == std::string_view::npos &&
            seam.find(kEndMagicBytes) == std::string::npos;
    const std::string_view name = rest->substr(0, name_length);
    if (name.find('\0') != std::string_view::npos) found.nul_names.emplace_back(i, std::string(name));
    if (!apply_zip64(rest->substr(name_length, extra_length), entry.size, entry.compressed, entry.header_offset))
      return std::nullopt;
    entry.header_offset = entry.header_offset > UINT64_MAX - prefix ? UINT64_MAX : entry.header_offset + prefix;
    found.entries.push_back(entry);
    at += 46 + rest->size();
  }
  found.slice_starts.push_back(at);
  found.plain = plain && at == cd_size;
  return found;
}

// The central directory whose end record lies nearest the end of the file and leads to a directory of headers, read
// as stored: with the offsets as stated, or, when no end record leads to one so, after the prefix its end record's
// place shows. With `count`, only a directory of that many headers counts, and with libzip's reader `read` too (shown
// the archive from byte `read_prefix` of the file on), only one after that prefix whose entries have the CRCs libzip
// read; otherwise whether it is the one libzip reads is for the caller to check.
Expected<StoredDirectory, DirectoryProblem> read_stored_directory(const os::File& file, std::optional<uint64_t> count,
                                                                  zip_t* read = nullptr, uint64_t read_prefix = 0) {
  auto meta = file.metadata();
  if (!meta) return fail(DirectoryProblem::Unreadable);
  const uint64_t file_size = meta->size;
  const uint64_t tail_size = std::min<uint64_t>(file_size, kEndSearch);
  const uint64_t tail_offset = file_size - tail_size;
  auto tail = read_at(file, tail_offset, tail_size);
  if (!tail) return fail(DirectoryProblem::Unreadable);
  // libzip looks for the end record's signature in the last kEndSearch bytes, leaving room for the ZIP64 locator
  // when it has the whole span.
  size_t signatures = 0;
  for (size_t at = tail_size >= kEndSearch ? 20 : 0; (at = tail->find(kEndMagicBytes, at)) != std::string::npos; ++at)
    signatures += at + 22 <= tail->size() ? 1 : 0;
  auto nearest = [&](Offsets offsets) -> std::optional<StoredDirectory> {
    for (size_t eocd = tail->size() >= 22 ? tail->size() - 22 : 0; tail->size() >= 22; --eocd) {
      if (get32(*tail, eocd) == kEndMagic) {
        if (auto entries = entries_at(file, file_size, *tail, tail_offset, eocd, count, offsets)) {
          bool same = read == nullptr || entries->prefix == read_prefix;
          for (uint64_t i = 0; read != nullptr && same && i < entries->entries.size(); ++i) {
            zip_stat_t st;
            zip_stat_init(&st);
            same = zip_stat_index(read, i, 0, &st) == 0 && entries->entries[i].crc == ((st.valid & ZIP_STAT_CRC) ? st.crc : 0);
          }
          if (same) {
            entries->plain = entries->plain && signatures == 1;
            return entries;
          }
        }
      }
      if (eocd == 0) break;
    }
    return std::nullopt;
  };
  // The offsets as stated come first: an archive whose end record leads to a directory so is read so, whatever its
  // other records say; only when none does is the directory looked for after a prefix.
  if (read == nullptr || read_prefix == 0) {
    if (auto found = nearest(Offsets::AsStated)) return std::move(*found);
  }
  if (read == nullptr || read_prefix > 0) {
    if (auto found = nearest(Offsets::AfterPrefix)) return std::move(*found);
  }
  return fail(DirectoryProblem::Disagrees);
}

// True when a name libzip gives could have held a NUL (libzip shows a NUL as a blank).
Result<bool> any_spaced_name(zip_t* archive) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) return fail(zip_error_of(archive));
    if (std::strchr(name, ' ') != nullptr) return true;
  }
  return false;
}

// True when libzip's view of an entry is the stored directory's.
bool stat_agrees(const zip_stat_t& st, const StoredEntry& stored) {
  const uint64_t want = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
  return (st.valid & want) == want && st.size == stored.size && st.comp_size == stored.compressed &&
         st.comp_method == stored.method && st.crc == stored.crc;
}

// ---- libzip's reader, a slice at a time
//
// libzip reads the whole central directory when it opens an archive and keeps every entry's header in small
// allocations (near 300 bytes an entry), which the allocator of the thread that unpacks keeps after they are freed.
// A large archive is therefore shown to libzip a slice of its entries at a time: a view of the archive file whose own
// bytes end where its central directory begins, followed by the central headers of kSliceEntries entries as stored,
// and an end record for them. Each header is the archive's own, byte for byte, and its entry's local header and
// data are where the archive has them, so libzip judges names, attributes and data exactly as it would with the whole
// archive open. Only plain archives are shown this way (StoredDirectory::plain): there libzip's reading of the whole
// archive can find no other end record or directory.
//
// libzip reads an archive only from the first byte of what it is given, so an archive after a prefix (see Offsets)
// is shown to it as a view that begins after the prefix: the whole archive from there, or the slices as above.

class SliceSource {
 public:
  // The view of the archive that begins at byte `base` of `file` and whose central directory begins at
  // `directory_offset` of the archive, with `entries` of its central headers, `headers`.
  SliceSource(const os::File& file, uint64_t base, uint64_t directory_offset, uint64_t entries, std::string headers)
      : fd_(file.fd()), base_(base), data_end_(directory_offset), headers_(std::move(headers)) {
    // The headers begin after a gap of zeros longer than libzip's search for the end record: it finds only ours,
    // which is always in the ZIP64 form (the view of a large archive lies past 4 GiB).
    headers_at_ = data_end_ + kGap;
    const uint64_t end_at = headers_at_ + headers_.size();
    put_le(end_, kZip64EndMagic, 4);
    put_le(end_, 44, 8);  // the size of the rest of the record
    put_le(end_, 45, 2);  // version made by, version needed
    put_le(end_, 45, 2);
    put_le(end_, 0, 4);  // this disk, the disk of the central directory
    put_le(end_, 0, 4);
    put_le(end_, entries, 8);  // on this disk, in all
    put_le(end_, entries, 8);
    put_le(end_, headers_.size(), 8);
    put_le(end_, headers_at_, 8);
    put_le(end_, kZip64LocatorMagic, 4);
    put_le(end_, 0, 4);  // the disk of the ZIP64 end record
    put_le(end_, end_at, 8);
    put_le(end_, 1, 4);  // disks in all
    put_le(end_, kEndMagic, 4);
    put_le(end_, 0, 2);
    put_le(end_, 0, 2);
    put_le(end_, 0xFFFF, 2);
    put_le(end_, 0xFFFF, 2);
    put_le(end_, 0xFFFFFFFF, 4);
    put_le(end_, 0xFFFFFFFF, 4);
    put_le(end_, 0, 2);  // no comment
    size_ = end_at + end_.size();
    zip_error_init(&error_);
  }
  // The `size` bytes of `file` from byte `base` on, as they are: an archive after a prefix, whole.
  SliceSource(const os::File& file, uint64_t base, uint64_t size)
      : fd_(file.fd()), base_(base), data_end_(size), headers_at_(size), size_(size) {
    zip_error_init(&error_);
  }
  ~SliceSource() { zip_error_fini(&error_); }
  SliceSource(const SliceSource&) = delete;
  SliceSource& operator=(const SliceSource&) = delete;

  static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    return static_cast<SliceSource*>(self)->handle(data, length, command);
  }

 private:
  static constexpr uint64_t kGap = 2 * kEndSearch;

  zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_OPEN:
        position_ = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return read(static_cast<char*>(data), length);
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = size_;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, length);
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t to = zip_source_seek_compute_offset(position_, size_, data, length, &error_);
        if (to < 0) return -1;
        position_ = static_cast<uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(position_);
      case ZIP_SOURCE_FREE:
        delete this;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  zip_int64_t read(char* out, uint64_t length) {
    length = std::min(length, size_ - std::min(position_, size_));
    uint64_t done = 0;
    while (done < length) {
      const uint64_t at = position_ + done;
      uint64_t n = 0;
      if (at < data_end_) {
        n = std::min(length - done, data_end_ - at);
        const ssize_t got = ::pread(fd_, out + done, static_cast<size_t>(n), static_cast<off_t>(base_ + at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          zip_error_set(&error_, ZIP_ER_READ, got < 0 ? errno : EIO);
          return -1;
        }
        n = static_cast<uint64_t>(got);
      } else if (at < headers_at_) {
        n = std::min(length - done, headers_at_ - at);
        std::memset(out + done, 0, static_cast<size_t>(n));
      } else if (at < headers_at_ + headers_.size()) {
        n = std::min(length - done, headers_at_ + headers_.size() - at);
        std::memcpy(out + done, headers_.data() + (at - headers_at_), static_cast<size_t>(n));
      } else {
        const uint64_t from = at - headers_at_ - headers_.size();
        n = std::min(length - done, end_.size() - from);
        std::memcpy(out + done, end_.data() + from, static_cast<size_t>(n));
      }
      done += n;
    }
    position_ += done;
    return static_cast<zip_int64_t>(done);
  }

  int fd_;
  uint64_t base_;        // where the view begins in the file
  uint64_t data_end_;    // the archive's own bytes end here, where its central directory begins
  uint64_t headers_at_;  // where the slice's headers begin in the view
  std::string headers_;  // the slice's central headers as stored
  std::string end_;      // the end record (and ZIP64 records) that name them
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  zip_error_t error_;
};

// libzip's reader of a view of the archive file.
Result<ArchiveHandle> open_view(std::unique_ptr<SliceSource> view) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(&SliceSource::callback, view.get(), &error);
  if (source == nullptr) {
    ZipError failure = zip_error_of(&error);
    zip_error_fini(&error);
    return fail(failure);
  }
  view.release();  // the source frees it when it goes
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    ZipError failure = zip_error_of(&error);
    zip_error_fini(&error);
    return fail(failure);
  }
  zip_error_fini(&error);
  return ArchiveHandle(archive);
}

// libzip's reader of the archive: of the whole archive, or, for a large plain one, of the slice of its entries that
// is asked for, one slice at a time (the one before goes when the next opens).
class ArchiveReader {
 public:
  // The whole archive, opened now: the file from byte `prefix` on (StoredDirectory::prefix).
  static Result<ArchiveReader> whole(const os::File& file, uint64_t prefix) {
    ArchiveReader reader(file);
    reader.prefix_ = prefix;
    reader.handle_ = TRY(reader.open_whole());
    reader.count_ = static_cast<uint64_t>(std::max<zip_int64_t>(zip_get_num_entries(reader.handle_.get(), 0), 0));
    return reader;
  }
  // The archive a slice at a time, by its stored directory (StoredDirectory::offset and slice_starts) and the table
  // of its entries; nothing is opened before an entry is asked for. Both must outlive the reader.
  static ArchiveReader sliced(const os::File& file, const StoredDirectory& directory,
                              const TableVector<StoredEntry>& entries) {
    ArchiveReader reader(file);
    reader.directory_ = &directory;
    reader.entries_ = &entries;
    reader.count_ = entries.size();
    return reader;
  }

  uint64_t count() const noexcept { return count_; }

  // libzip's reader that holds entry `index`, and the entry's index there. A slice that libzip cannot open fails
  // as libzip fails; one whose entries are not those of the stored directory fails as a directory that does not
  // agree.
  Result<std::pair<zip_t*, zip_uint64_t>> at(uint64_t index) {
    if (directory_ == nullptr) {
      if (!handle_) handle_ = TRY(open_whole());
      return std::pair{handle_.get(), static_cast<zip_uint64_t>(index)};
    }
    const uint64_t slice = index / kSliceEntries;
    if (!handle_ || slice != slice_) TRY(open_slice(slice));
    return std::pair{handle_.get(), static_cast<zip_uint64_t>(index - slice * kSliceEntries)};
  }

  // Lets go of libzip's reader (the next `at` opens it again).
  void release() noexcept {
    handle_.reset();
    slice_ = UINT64_MAX;
  }

 private:
  explicit ArchiveReader(const os::File& file) : file_(&file) {}

  Result<ArchiveHandle> open_whole() const {
    if (prefix_ == 0) return open_archive(*file_);
    const uint64_t size = TRY(file_->metadata()).size;
    return open_view(std::make_unique<SliceSource>(*file_, prefix_, size > prefix_ ? size - prefix_ : 0));
  }

  Result<void> open_slice(uint64_t slice) {
    release();
    const std::vector<uint64_t>& starts = directory_->slice_starts;
    const uint64_t first = slice * kSliceEntries;
    const uint64_t entries = std::min<uint64_t>(kSliceEntries, count_ - first);
    auto headers = read_at(*file_, directory_->offset + starts[slice], starts[slice + 1] - starts[slice]);
    if (!headers) return fail(ZipError{ZIP_ER_READ, "the archive's central directory cannot be read again"});
    const uint64_t prefix = directory_->prefix;
    handle_ = TRY(open_view(std::make_unique<SliceSource>(*file_, prefix, directory_->offset - prefix, entries,
                                                          std::move(*headers))));
    zip_t* const archive = handle_.get();
    bool same = static_cast<uint64_t>(zip_get_num_entries(archive, 0)) == entries;
    for (uint64_t i = 0; same && i < entries; ++i) {
      zip_stat_t st;
      zip_stat_init(&st);
      same = zip_stat_index(archive, i, 0, &st) == 0 && stat_agrees(st, (*entries_)[first + i]);
    }
    if (!same) {
      release();
      return fail(ZipError{ZIP_ER_INCONS, "the archive's central directory does not agree with its entries"});
    }
    slice_ = slice;
    return {};
  }

  const os::File* file_;
  uint64_t prefix_ = 0;                         // of the whole archive's view
  const StoredDirectory* directory_ = nullptr;  // sliced when set
  const TableVector<StoredEntry>* entries_ = nullptr;
  ArchiveHandle handle_;
  uint64_t slice_ = UINT64_MAX;
  uint64_t count_ = 0;
};

// ---- reading an entry's data without libzip
//
// The threads that unpack a large archive read stored and deflated entries themselves, from the offsets of the
// central directory read above: one open file and the table are all they share. Whatever does not come out exactly
// as the central directory states (the size, the CRC, a deflate stream that ends where the data ends) is not
// judged here: libzip reads that entry again, and its verdict is the entry's, as in the one-thread loop.

constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;

bool readable_here(const StoredEntry& entry) {
  return (entry.flags & 0x0001) == 0 && (entry.method == kMethodStored || entry.method == kMethodDeflated);
}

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

class EntryReader {
 public:
  EntryReader(int fd, const TableVector<StoredEntry>& entries) : fd_(fd), entries_(entries) {}

  // False when the buffers or the inflate state cannot be had; such a reader reads nothing.
  bool ready() const noexcept { return inflate_.ready && in_ && out_; }

  // Writes the data of entry `index` to `target`. A failure of the file system is the entry's error; data that does
  // not come out as stated is left to libzip (ForTheArchiveReader), before or after the file was made.
  Result<Copied> copy(zip_uint64_t index, uint64_t stated, const std::filesystem::path& target) {
    const StoredEntry& entry = entries_[index];
    // The local header and, for a small entry, its data in one read.
    const uint64_t first = std::min<uint64_t>(kBufferSize, 30 + 1024 + entry.compressed);
    const size_t got = read_at(entry.header_offset, in_.get(), static_cast<size_t>(first));
    if (got < 30) return Copied::ForTheArchiveReader;
    const uint64_t header = 30 + uint64_t{get16(in_.get() + 26)} + get16(in_.get() + 28);
    uint64_t next = entry.header_offset + header;  // where the data not in the buffer begins
    uint64_t left = entry.compressed;              // data bytes not yet taken
    size_t at = 0, end = 0;                        // the data in in_
    if (header < got) {
      at = static_cast<size_t>(header);
      end = static_cast<size_t>(std::min<uint64_t>(got, header + entry.compressed));
      next += end - at;
      left -= end - at;
    }
    if (entry.method == kMethodStored && entry.compressed != stated) return Copied::ForTheArchiveReader;

    os::File out = TRY(os::open_write(target, os::LinkPolicy::Refuse));
    uint64_t total = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    bool ended = entry.method == kMethodStored;
    if (!ended) inflateReset(&inflate_.stream);
    for (;;) {
      if (at == end && left > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kBufferSize, left));
        if (read_at(next, in_.get(), want) != want) return Copied::ForTheArchiveReader;
        at = 0;
        end = want;
        next += want;
        left -= want;
      }
      if (entry.method == kMethodStored) {
        if (at == end) break;
        const size_t n = end - at;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(in_.get() + at), static_cast<uInt>(n));
        TRY(out.write_all(in_.get() + at, n));
        total += n;
        at = end;
        continue;
      }
      if (ended) break;
      z_stream& z = inflate_.stream;
      z.next_in = reinterpret_cast<Bytef*>(in_.get() + at);
      z.avail_in = static_cast<uInt>(end - at);
      z.next_out = reinterpret_cast<Bytef*>(out_.get());
      z.avail_out = static_cast<uInt>(kBufferSize);
      const int status = inflate(&z, Z_NO_FLUSH);
      at = end - z.avail_in;
      const size_t n = kBufferSize - z.avail_out;
      if (status == Z_STREAM_END) {
        ended = true;
      } else if (status != Z_OK || (n == 0 && at == end && left == 0)) {
        return Copied::ForTheArchiveReader;  // bad data, or data that ends before its stream does
      }
      if (n > stated - total) return Copied::ForTheArchiveReader;
      crc = crc32(crc, reinterpret_cast<const Bytef*>(out_.get()), static_cast<uInt>(n));
      TRY(out.write_all(out_.get(), n));
      total += n;
    }
    if (total != stated || crc != entry.crc) return Copied::ForTheArchiveReader;
    TRY(out.close());
    return Copied::Done;
  }

 private:
  static constexpr size_t kBufferSize = kCopyBufferSize;

  // Reads up to `size` bytes at `offset` of the archive; fewer at its end or on a read failure.
  size_t read_at(uint64_t offset, char* buffer, size_t size) const noexcept {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd_, buffer + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  struct BlockFree {
    void operator()(char* block) const noexcept { detail::free_table_block(block, kBufferSize); }
  };
  using Block = std::unique_ptr<char, BlockFree>;
  static Block block() noexcept {
    try {
      return Block(static_cast<char*>(detail::table_block(kBufferSize)));
    } catch (...) {
      return Block();
    }
  }

  int fd_;
  const TableVector<StoredEntry>& entries_;
  InflateStream inflate_;
  Block in_ = block();
  Block out_ = block();
};

// ---- unpacking
//
// A large archive is unpacked by several threads at once: inflating, checking the CRC and writing the files is
// most of an install's time. One pass in entry order first does everything but the file contents (names, checks,
// folders), exactly as the one-thread loop would, and lists the files; then the threads take the listed files in
// order and read their data themselves (EntryReader). Taking them in order means that when an entry fails, every
// entry before it has been unpacked, so the failure reported is the first in entry order, as with one thread.
// An archive whose files collide (a name repeated, a folder where an earlier file went), or one with an entry that
// only libzip can read (another compression method, encryption), is unpacked by one thread, since there the order
// of the writes decides the result, or libzip must read every entry.

constexpr uint64_t kParallelMinEntries = 32;
constexpr size_t kFilesPerThread = 16;
constexpr unsigned kMaxThreads = 4;

// What the extraction of one archive shares: where it goes, how names are read, the names that hold a NUL as
// stored, and what the central directory states for each entry.
struct Extraction {
  std::filesystem::path destination;
  bool normalize_backslashes = false;
  std::vector<std::pair<uint64_t, std::string>> nul_names;  // by ascending index
  TableVector<uint64_t> sizes;                              // by index, the unpacked sizes stated
  TableVector<StoredEntry> stored;  // by index, where the data lies; empty when the entries are for libzip alone
};

// The path of a name under the destination, as safe_join makes it, for a name that passed safe_join.
std::filesystem::path joined_path(const std::filesystem::path& destination, std::string_view name) {
  std::string joined = destination.native();
  if (!joined.empty() && joined.back() != '/') joined.push_back('/');
  joined.append(name);
  return std::filesystem::path(std::move(joined));
}

// The name of an entry, judged by safe_join: its path under the destination, the name that path ends in, and
// whether it is a folder.
struct EntryTarget {
  std::filesystem::path path;
  std::string name;
  bool folder = false;
};

// Entry `index` of the archive, which is entry `local` of libzip's reader `archive`.
Result<EntryTarget> entry_target(zip_t* archive, zip_uint64_t local, uint64_t index, const Extraction& extraction) {
  const std::filesystem::path& destination = extraction.destination;
  const bool normalize_backslashes = extraction.normalize_backslashes;
  const auto& nul_names = extraction.nul_names;
  const auto nul = std::lower_bound(nul_names.begin(), nul_names.end(), index,
                                    [](const auto& named, uint64_t i) { return named.first < i; });
  if (nul != nul_names.end() && nul->first == index) {
    // Judged as stored: the NUL makes safe_join refuse it (as absolute or ambiguous), naming it as stored.
    std::string name = nul->second;
    if (normalize_backslashes) std::replace(name.begin(), name.end(), '\\', '/');
    TRY(safe_join(destination, name));
    return fail(CoreError::security_violation("ambiguous path is not allowed: " + name));
  }
  const char* stored = zip_get_name(archive, local, ZIP_FL_ENC_GUESS);
  if (!stored) return fail(zip_error_of(archive));
  EntryTarget target;
  target.name = stored;
  target.folder = !target.name.empty() && (target.name.back() == '/' || target.name.back() == '\\');
  if (normalize_backslashes) std::replace(target.name.begin(), target.name.end(), '\\', '/');
  target.path = TRY(safe_join(destination, target.name));
  if (!target.folder) {
    if (auto mode = unix_mode(archive, local); mode && (*mode & kFileTypeMask) == kSymlinkType)
      return fail(CoreError::security_violation("symbolic links are not allowed: " + target.name));
  }
  return target;
}

Result<void> open_and_copy(zip_t* archive, zip_uint64_t local, uint64_t stated, const std::filesystem::path& target,
                           std::vector<char>& buffer) {
  EntryHandle entry(zip_fopen_index(archive, local, 0));
  if (!entry) return fail(zip_error_of(archive));
  return copy_entry(entry.get(), stated, target, buffer);
}

// The one-thread loop: each entry opened, judged and written before the next.
Result<WrittenFiles> extract_in_order(ArchiveReader& reader, const Extraction& extraction) {
  WrittenFiles written(extraction.destination);
  std::vector<char> buffer(kCopyBufferSize);
  for (uint64_t index = 0; index < reader.count(); ++index) {
    const auto [archive, local] = TRY(reader.at(index));
    EntryHandle entry(zip_fopen_index(archive, local, 0));
    if (!entry) return fail(zip_error_of(archive));
    EntryTarget target = TRY(entry_target(archive, local, index, extraction));
    if (target.folder) {
      TRY(os::create_dir_all(target.path));
      continue;
    }
    if (target.path.has_parent_path()) TRY(os::create_dir_all(target.path.parent_path()));
    TRY(copy_entry(entry.get(), extraction.sizes[index], target.path, buffer));
    written.add(target.name);
  }
  return written;
}

// The key under which a judged name is known however it is spelt ("a/./b", "a//b", "a/b/"): its components
// without empty ones and "." marks, joined by "/". The name has passed safe_join, so it holds no "..", no
// backslash and no root, and the key names one path under the destination exactly as a lexically normal path
// would.
void name_key(std::string_view name, std::string& key) {
  key.clear();
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!key.empty()) key.push_back('/');
      key.append(part);
    }
    start = end + 1;
  }
}

// The name of the folder an entry's file goes in: the name without its last component, as parent_path has it.
std::string_view folder_name(std::string_view file_name) {
  const size_t slash = file_name.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : file_name.substr(0, slash);
}

// A set of the keys of the files listed so far, held as 64-bit hashes: a hash that two keys share can only make
// the pass see a collision that is not there, which costs the threads, never the result.
class KeySet {
 public:
  explicit KeySet(size_t expected) {
    size_t slots = 16;
    while (slots < expected * 2) slots *= 2;
    slots_.assign(slots, 0);
  }
  static uint64_t hash_of(std::string_view key) {
    const uint64_t h = std::hash<std::string_view>{}(key);
    return h == 0 ? 1 : h;
  }
  bool contains(uint64_t h) const {
    for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == h) return true;
      if (slots_[i] == 0) return false;
    }
  }
  void insert(uint64_t h) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    place(h);
  }

 private:
  void place(uint64_t h) {
    for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == h) return;
      if (slots_[i] == 0) {
        slots_[i] = h;
        ++used_;
        return;
      }
    }
  }
  void grow() {
    TableVector<uint64_t> old(slots_.size() * 2, 0);
    old.swap(slots_);
    used_ = 0;
    for (uint64_t h : old)
      if (h != 0) place(h);
  }
  TableVector<uint64_t> slots_;
  size_t used_ = 0;
};

struct EntryFailure {
  uint64_t index = 0;
  std::optional<CoreError> error;  // none: the entry's data is for libzip to judge (see EntryReader)
  size_t position = 0;             // in the plan's files
};

// The first pass: names judged and folders made in entry order; the files listed by entry index, their names in
// the list of written files. It ends at the first entry that fails (the files before it are listed), or with
// `one_thread` set when the files cannot be written in any order or are not all readable by the threads.
struct Plan {
  TableVector<uint64_t> files;
  WrittenFiles written;
  std::optional<EntryFailure> failure;
  bool one_thread = false;
};

Plan plan_entries(ArchiveReader& reader, const Extraction& extraction) {
  Plan plan;
  plan.written = WrittenFiles(extraction.destination);
  const auto count = static_cast<size_t>(reader.count());
  plan.files.reserve(count);
  KeySet file_keys(count);
  // The folders made so far, by key. A folder made for an earlier entry needs no second look: no file listed after
  // it can be where it is.
  std::unordered_set<std::string> made_folders;
  std::string key, file_key;
  // True when making the folder of key `folder` would put a folder where an earlier file goes: that folder or one
  // above it, up to the destination itself, is a listed file.
  auto over_a_file = [&](std::string_view folder) {
    for (;;) {
      if (file_keys.contains(KeySet::hash_of(folder))) return true;
      if (folder.empty()) return false;
      folder = folder_name(folder);
    }
  };

  for (size_t index = 0; index < count; ++index) {
    auto held = reader.at(index);
    if (!held) {
      plan.failure = EntryFailure{index, std::move(held).error(), plan.files.size()};
      return plan;
    }
    zip_t* const archive = held->first;
    const zip_uint64_t local = held->second;
    // The one-thread loop opens the entry before judging it: an entry that cannot be opened fails as that.
    auto entry_failed = [&](CoreError error) {
      if (EntryHandle probe(zip_fopen_index(archive, local, 0)); !probe) error = CoreError(zip_error_of(archive));
      plan.failure = EntryFailure{index, std::move(error), plan.files.size()};
    };
    auto target = entry_target(archive, local, index, extraction);
    if (!target) {
      entry_failed(std::move(target).error());
      return plan;
    }
    const std::string_view name = target->name;
    name_key(target->folder ? name : folder_name(name), key);
    const bool new_folder = !made_folders.contains(key);
    uint64_t file_hash = 0;
    if (!target->folder) {
      name_key(name, file_key);
      file_hash = KeySet::hash_of(file_key);
    }
    if ((new_folder && over_a_file(key)) || (!target->folder && file_keys.contains(file_hash))) {
      plan.one_thread = true;
      return plan;
    }
    if (target->folder) {
      if (EntryHandle probe(zip_fopen_index(archive, local, 0)); !probe) {
        plan.failure = EntryFailure{index, CoreError(zip_error_of(archive)), plan.files.size()};
        return plan;
      }
    }
    if (new_folder) {
      const std::filesystem::path folder = target->folder ? target->path : target->path.parent_path();
      if (auto made = os::create_dir_all(folder); !made) {
        entry_failed(CoreError(std::move(made).error()));
        return plan;
      }
      made_folders.insert(key);
    }
    if (target->folder) continue;
    if (extraction.stored.empty() || !readable_here(extraction.stored[index])) {
      plan.one_thread = true;
      return plan;
    }
    file_keys.insert(file_hash);
    plan.files.push_back(index);
    plan.written.add(name);
  }
  return plan;
}

// The listed files, shared by the threads that write them.
class FileQueue {
 public:
  FileQueue(const Plan& plan, const Extraction& extraction) : plan_(plan), extraction_(extraction) {}

  // Writes files taken in list order until none is left or one failed; never throws.
  void work(int fd) noexcept {
    try {
      EntryReader reader(fd, extraction_.stored);
      if (!reader.ready()) return;  // the other threads take the files
      for (;;) {
        if (stop_.load(std::memory_order_relaxed)) return;
        const size_t next = next_.fetch_add(1, std::memory_order_relaxed);
        if (next >= plan_.files.size()) return;
        const uint64_t index = plan_.files[next];
        try {
          auto copied = reader.copy(index, extraction_.sizes[index], plan_.written[next]);
          if (!copied) {
            record({index, std::move(copied).error(), next});
          } else if (*copied == Copied::ForTheArchiveReader) {
            record({index, std::nullopt, next});
          }
        } catch (const std::exception& error) {
          record({index, CoreError(os::IoError::other(std::string("cannot unpack an entry: ") + error.what())), next});
        }
      }
    } catch (...) {
      // This thread's share goes to the others; the caller sees a file that no thread took.
    }
  }

  // The failure of the first entry in list order that failed, or of the first file that no thread took.
  std::optional<EntryFailure> first_failure() {
    std::lock_guard lock(mutex_);
    const size_t taken = std::min(next_.load(), plan_.files.size());
    if (!failure_ && taken < plan_.files.size()) {
      // No thread could read (every reader failed to start): libzip takes the files from there.
      failure_ = EntryFailure{plan_.files[taken], std::nullopt, taken};
    }
    return std::move(failure_);
  }

 private:
  void record(EntryFailure failure) noexcept {
    std::lock_guard lock(mutex_);
    stop_.store(true, std::memory_order_relaxed);
    if (!failure_ || failure.position < failure_->position) failure_ = std::move(failure);
  }

  const Plan& plan_;
  const Extraction& extraction_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::optional<EntryFailure> failure_;
};

// Writes the planned files with this thread and up to `helpers` more, all reading the one open archive file. A
// helper that cannot be started leaves its share to the others.
std::optional<EntryFailure> write_files(int fd, const Plan& plan, const Extraction& extraction, unsigned helpers) {
  FileQueue queue(plan, extraction);
  std::vector<std::thread> threads;
  for (unsigned n = 0; n < helpers; ++n) {
    try {
      threads.emplace_back([&queue, fd] { queue.work(fd); });
    } catch (...) {
      break;
    }
  }
  queue.work(fd);
  for (std::thread& thread : threads) thread.join();
  return queue.first_failure();
}

unsigned helper_threads(size_t files) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t wanted = std::min<size_t>({cores, kMaxThreads, std::max<size_t>(1, files / kFilesPerThread)});
  return static_cast<unsigned>(wanted - 1);
}

// The planned files from `position` on, written by libzip one after another: after an entry whose data the threads
// left to libzip, which either fails it (the extraction's error) or writes it after all.
Result<void> write_in_order_from(ArchiveReader& reader, const Plan& plan, const Extraction& extraction,
                                 size_t position) {
  std::vector<char> buffer(kCopyBufferSize);
  for (size_t i = position; i < plan.files.size(); ++i) {
    const uint64_t index = plan.files[i];
    const auto [archive, local] = TRY(reader.at(index));
    TRY(open_and_copy(archive, local, extraction.sizes[index], plan.written[i], buffer));
  }
  return {};
}

}  // namespace

void WrittenFiles::add(std::string_view name) {
  names_.insert(names_.end(), name.begin(), name.end());
  ends_.push_back(names_.size());
}

std::string_view WrittenFiles::name(size_t i) const noexcept {
  const size_t begin = i == 0 ? 0 : static_cast<size_t>(ends_[i - 1]);
  return std::string_view(names_.data() + begin, static_cast<size_t>(ends_[i]) - begin);
}

std::filesystem::path WrittenFiles::operator[](size_t i) const { return joined_path(destination_, name(i)); }

std::vector<std::filesystem::path> WrittenFiles::paths() const {
  std::vector<std::filesystem::path> all;
  all.reserve(size());
  for (size_t i = 0; i < size(); ++i) all.push_back((*this)[i]);
  return all;
}

Result<WrittenFiles> extract_archive(const std::filesystem::path& archive_path,
                                     const std::filesystem::path& destination, bool normalize_backslashes) {
  TRY(os::create_dir_all(destination));
  os::File file = TRY(os::open_read(archive_path));
  Extraction extraction{destination, normalize_backslashes, {}, {}, {}};

  // A large plain archive is read a slice at a time (ArchiveReader); any other archive libzip opens whole, and the
  // central directory as stored must then be the one libzip read: as many entries, each with the same CRC, for the
  // names as stored; the same sizes and method too, for the threads to read the data.
  auto directory = read_stored_directory(file, std::nullopt);
  std::optional<ArchiveReader> reader;
  if (directory && directory->plain && directory->entries.size() > kSliceEntries) {
    extraction.nul_names = std::move(directory->nul_names);
    extraction.sizes.reserve(directory->entries.size());
    for (const StoredEntry& entry : directory->entries) extraction.sizes.push_back(entry.size);
    extraction.stored = std::move(directory->entries);
    reader = ArchiveReader::sliced(file, *directory, extraction.stored);
  } else {
    const uint64_t prefix = directory ? directory->prefix : 0;
    reader = TRY(ArchiveReader::whole(file, prefix));
    zip_t* archive = TRY(reader->at(0)).first;
    const uint64_t count = reader->count();
    extraction.sizes.reserve(static_cast<size_t>(count));
    bool same_names = directory && directory->entries.size() == count;
    for (uint64_t i = 0; i < count; ++i) {
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(archive, i, 0, &st) != 0) return fail(zip_error_of(archive));
      extraction.sizes.push_back((st.valid & ZIP_STAT_SIZE) ? st.size : 0);
      same_names = same_names && directory->entries[static_cast<size_t>(i)].crc == ((st.valid & ZIP_STAT_CRC) ? st.crc : 0);
    }
    // Not the directory libzip read: the one nearest the end that is.
    if (!same_names) directory = read_stored_directory(file, count, archive, prefix);
    same_names = directory.has_value();
    bool same_data = same_names;
    for (uint64_t i = 0; same_data && i < count; ++i) {
      zip_stat_t st;
      zip_stat_init(&st);
      same_data = zip_stat_index(archive, i, 0, &st) == 0 && stat_agrees(st, directory->entries[static_cast<size_t>(i)]);
    }
    if (same_names) {
      extraction.nul_names = std::move(directory->nul_names);
      if (same_data) extraction.stored = std::move(directory->entries);
    } else if (TRY(any_spaced_name(archive))) {
      // A name could hold a NUL that only the stored directory would show.
      if (!directory && directory.error() == DirectoryProblem::Unreadable)
        return fail(ZipError{ZIP_ER_READ, "the archive's central directory cannot be read again"});
      return fail(ZipError{ZIP_ER_INCONS, "the archive's central directory does not agree with its entries"});
    }
  }
  const uint64_t count = reader->count();

  // What the entries say they unpack to must fit where they go, before anything is unpacked; copying then holds
  // each entry to its stated size.
  uint64_t total = 0;
  for (const uint64_t stated : extraction.sizes) total = stated > UINT64_MAX - total ? UINT64_MAX : total + stated;
  if (const uint64_t free = TRY(os::available_space(destination)); total > free) {
    return fail(CoreError::install_failed("not enough free space to unpack the package: it needs " +
                                          std::to_string(total) + " bytes, " + std::to_string(free) +
                                          " bytes are free"));
  }

  const unsigned helpers = count >= kParallelMinEntries ? helper_threads(static_cast<size_t>(count)) : 0;
  if (helpers == 0 || extraction.stored.empty()) return extract_in_order(*reader, extraction);

  Plan plan = plan_entries(*reader, extraction);
  if (plan.one_thread) return extract_in_order(*reader, extraction);
  // The threads need only the stored directory: libzip's reader goes before they start, and comes back only to
  // judge an entry whose data they left to it.
  reader->release();
  std::optional<EntryFailure> failure = write_files(file.fd(), plan, extraction, helpers);
  if (failure && !failure->error) {
    TRY(write_in_order_from(*reader, plan, extraction, failure->position));
    failure.reset();
  }
  // Every listed file comes before the entry the first pass stopped at.
  if (!failure) failure = std::move(plan.failure);
  if (failure) return fail(std::move(*failure->error));
  return std::move(plan.written);
}

}  // namespace castwell::core
