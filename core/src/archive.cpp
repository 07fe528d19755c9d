#include "castwell/core/archive.hpp"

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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "castwell/os/fs.hpp"

namespace castwell::core {

namespace {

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
// The central directory is read a second time, by this code, once per extraction: for the names as stored, and for
// where each entry's data lies, so that the threads that unpack can read the entries' data themselves instead of
// each holding a reader of the whole archive.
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

// Reads `size` bytes at `offset` of the file; none when the file is shorter.
std::optional<std::string> read_at(os::File& file, uint64_t offset, uint64_t size) {
  if (!file.seek(offset)) return std::nullopt;
  std::string bytes(size, '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    auto n = file.read(bytes.data() + done, bytes.size() - done);
    if (!n || *n == 0) return std::nullopt;
    done += *n;
  }
  return bytes;
}

// Reads a region of a file front to back, a window at a time, so that a large central directory is never held whole.
class RegionReader {
 public:
  RegionReader(os::File& file, uint64_t offset, uint64_t size) : file_(file), next_(offset), left_(size) {}

  // The next `n` bytes of the region, valid until the next call; none when the region (or the file) ends first.
  std::optional<std::string_view> take(size_t n) {
    if (end_ - at_ < n) {
      if (left_ < n - (end_ - at_)) return std::nullopt;
      window_.erase(0, at_);
      end_ -= at_;
      at_ = 0;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, std::max(n - end_, kWindow)));
      window_.resize(end_ + want);
      if (end_ == want || !positioned_) {
        if (!file_.seek(next_)) return std::nullopt;
        positioned_ = true;
      }
      size_t done = 0;
      while (done < want) {
        auto got = file_.read(window_.data() + end_ + done, want - done);
        if (!got || *got == 0) return std::nullopt;
        done += *got;
      }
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
  os::File& file_;
  uint64_t next_;  // where the next read begins
  uint64_t left_;  // bytes of the region not read yet
  bool positioned_ = false;
  std::string window_;
  size_t at_ = 0, end_ = 0;  // the bytes of window_ not taken yet
};

// One header of the central directory as stored: what the threads need to read its data.
struct StoredEntry {
  uint64_t header_offset = 0;  // of its local header
  uint64_t compressed = 0;     // the size of its data as stored
  uint32_t crc = 0;
  uint16_t method = 0;  // 0 stored, 8 deflated
  uint16_t flags = 0;   // the general-purpose bits
};

// The central directory as stored, by entry index, and the stored names that hold a NUL.
struct StoredDirectory {
  std::vector<StoredEntry> entries;
  std::vector<std::pair<uint64_t, std::string>> nul_names;  // by ascending index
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

// The headers of the central directory that ends at the end record at `eocd` of `tail` (the file's last bytes,
// starting at `tail_offset`), or none when that record does not lead to `count` headers.
std::optional<StoredDirectory> entries_at(os::File& file, uint64_t file_size, std::string_view tail,
                                          uint64_t tail_offset, size_t eocd, uint64_t count) {
  uint64_t entries = get16(tail, eocd + 10);
  uint64_t cd_size = get32(tail, eocd + 12);
  uint64_t cd_offset = get32(tail, eocd + 16);
  if (entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    // ZIP64: the locator right before the end record names the ZIP64 end record.
    if (eocd < 20 || get32(tail, eocd - 20) != 0x07064b50) return std::nullopt;
    const uint64_t record_at = get64(tail, eocd - 20 + 8);
    if (record_at > file_size || file_size - record_at < 56) return std::nullopt;
    auto record = read_at(file, record_at, 56);
    if (!record || get32(*record, 0) != 0x06064b50) return std::nullopt;
    entries = get64(*record, 32);
    cd_size = get64(*record, 40);
    cd_offset = get64(*record, 48);
  }
  if (entries != count || cd_offset > tail_offset + eocd || cd_size > tail_offset + eocd - cd_offset)
    return std::nullopt;
  // Every header takes at least 46 bytes: a count the directory cannot hold is no directory.
  if (count > cd_size / 46) return std::nullopt;
  RegionReader directory(file, cd_offset, cd_size);
  StoredDirectory found;
  found.entries.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    auto fixed = directory.take(46);
    if (!fixed || get32(*fixed, 0) != 0x02014b50) return std::nullopt;
    StoredEntry entry;
    entry.flags = get16(*fixed, 8);
    entry.method = get16(*fixed, 10);
    entry.crc = get32(*fixed, 16);
    entry.compressed = get32(*fixed, 20);
    uint64_t size = get32(*fixed, 24);
    entry.header_offset = get32(*fixed, 42);
    const size_t name_length = get16(*fixed, 28), extra_length = get16(*fixed, 30),
                 comment_length = get16(*fixed, 32);
    auto name = directory.take(name_length);
    if (!name) return std::nullopt;
    if (name->find('\0') != std::string_view::npos) found.nul_names.emplace_back(i, std::string(*name));
    auto extra = directory.take(extra_length);
    if (!extra || !apply_zip64(*extra, size, entry.compressed, entry.header_offset)) return std::nullopt;
    if (!directory.take(comment_length)) return std::nullopt;
    found.entries.push_back(entry);
  }
  return found;
}

// The central directory that ends nearest the end of the file and holds `count` headers, read as stored; whether it
// is the one libzip read is for the caller to check.
Expected<StoredDirectory, DirectoryProblem> read_stored_directory(os::File& file, uint64_t count) {
  auto meta = file.metadata();
  if (!meta) return fail(DirectoryProblem::Unreadable);
  const uint64_t file_size = meta->size;
  const uint64_t tail_size = std::min<uint64_t>(file_size, 65535 + 22 + 20);
  const uint64_t tail_offset = file_size - tail_size;
  auto tail = read_at(file, tail_offset, tail_size);
  if (!tail) return fail(DirectoryProblem::Unreadable);
  for (size_t eocd = tail->size() >= 22 ? tail->size() - 22 : 0; tail->size() >= 22; --eocd) {
    if (get32(*tail, eocd) == 0x06054b50) {
      if (auto entries = entries_at(file, file_size, *tail, tail_offset, eocd, count)) return std::move(*entries);
    }
    if (eocd == 0) break;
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
  EntryReader(int fd, const std::vector<StoredEntry>& entries) : fd_(fd), entries_(entries) {}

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

  int fd_;
  const std::vector<StoredEntry>& entries_;
  InflateStream inflate_;
  std::unique_ptr<char[]> in_{new (std::nothrow) char[kBufferSize]};
  std::unique_ptr<char[]> out_{new (std::nothrow) char[kBufferSize]};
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

constexpr zip_int64_t kParallelMinEntries = 32;
constexpr size_t kFilesPerThread = 16;
constexpr unsigned kMaxThreads = 4;

// What the extraction of one archive shares: where it goes, how names are read, the names that hold a NUL as
// stored, and what the central directory states for each entry.
struct Extraction {
  std::filesystem::path destination;
  bool normalize_backslashes = false;
  std::vector<std::pair<uint64_t, std::string>> nul_names;  // by ascending index
  std::vector<uint64_t> sizes;                              // by index, the unpacked sizes stated
  std::vector<StoredEntry> stored;  // by index, where the data lies; empty when the entries are for libzip alone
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

Result<EntryTarget> entry_target(zip_t* archive, zip_uint64_t index, const Extraction& extraction) {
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
  const char* stored = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
  if (!stored) return fail(zip_error_of(archive));
  EntryTarget target;
  target.name = stored;
  target.folder = !target.name.empty() && (target.name.back() == '/' || target.name.back() == '\\');
  if (normalize_backslashes) std::replace(target.name.begin(), target.name.end(), '\\', '/');
  target.path = TRY(safe_join(destination, target.name));
  if (!target.folder) {
    if (auto mode = unix_mode(archive, index); mode && (*mode & kFileTypeMask) == kSymlinkType)
      return fail(CoreError::security_violation("symbolic links are not allowed: " + target.name));
  }
  return target;
}

Result<void> open_and_copy(zip_t* archive, zip_uint64_t index, uint64_t stated, const std::filesystem::path& target,
                           std::vector<char>& buffer) {
  EntryHandle entry(zip_fopen_index(archive, index, 0));
  if (!entry) return fail(zip_error_of(archive));
  return copy_entry(entry.get(), stated, target, buffer);
}

// The one-thread loop: each entry opened, judged and written before the next.
Result<WrittenFiles> extract_in_order(zip_t* archive, const Extraction& extraction) {
  WrittenFiles written(extraction.destination);
  std::vector<char> buffer(kCopyBufferSize);
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    EntryHandle entry(zip_fopen_index(archive, index, 0));
    if (!entry) return fail(zip_error_of(archive));
    EntryTarget target = TRY(entry_target(archive, index, extraction));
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
    std::vector<uint64_t> old(slots_.size() * 2, 0);
    old.swap(slots_);
    used_ = 0;
    for (uint64_t h : old)
      if (h != 0) place(h);
  }
  std::vector<uint64_t> slots_;
  size_t used_ = 0;
};

struct EntryFailure {
  zip_uint64_t index = 0;
  std::optional<CoreError> error;  // none: the entry's data is for libzip to judge (see EntryReader)
  size_t position = 0;             // in the plan's files
};

// The first pass: names judged and folders made in entry order; the files listed by entry index, their names in
// the list of written files. It ends at the first entry that fails (the files before it are listed), or with
// `one_thread` set when the files cannot be written in any order or are not all readable by the threads.
struct Plan {
  std::vector<zip_uint64_t> files;
  WrittenFiles written;
  std::optional<EntryFailure> failure;
  bool one_thread = false;
};

Plan plan_entries(zip_t* archive, const Extraction& extraction) {
  Plan plan;
  plan.written = WrittenFiles(extraction.destination);
  const auto count = static_cast<size_t>(zip_get_num_entries(archive, 0));
  plan.files.reserve(count);
  KeySet file_keys(count);
  // The folders made so far, by key. A folder made for an earlier entry needs no second look: no file listed after
  // it can be where it is.
  std::unordered_set<std::string> made_folders;
  std::string key;
  // True when making the folder of key `folder` would put a folder where an earlier file goes: that folder or one
  // above it, up to the destination itself, is a listed file.
  auto over_a_file = [&](std::string_view folder) {
    for (;;) {
      if (file_keys.contains(KeySet::hash_of(folder))) return true;
      if (folder.empty()) return false;
      folder = folder_name(folder);
    }
  };
  auto entry_failed = [&](zip_uint64_t index, CoreError error) {
    // The one-thread loop opens the entry before judging it: an entry that cannot be opened fails as that.
    if (EntryHandle probe(zip_fopen_index(archive, index, 0)); !probe) error = CoreError(zip_error_of(archive));
    plan.failure = EntryFailure{index, std::move(error), plan.files.size()};
  };

  for (size_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    auto target = entry_target(archive, index, extraction);
    if (!target) {
      entry_failed(index, std::move(target).error());
      return plan;
    }
    const std::string_view name = target->name;
    name_key(target->folder ? name : folder_name(name), key);
    const bool new_folder = !made_folders.contains(key);
    uint64_t file_hash = 0;
    if (!target->folder) {
      std::string file_key;
      name_key(name, file_key);
      file_hash = KeySet::hash_of(file_key);
    }
    if ((new_folder && over_a_file(key)) || (!target->folder && file_keys.contains(file_hash))) {
      plan.one_thread = true;
      return plan;
    }
    if (target->folder) {
      if (EntryHandle probe(zip_fopen_index(archive, index, 0)); !probe) {
        plan.failure = EntryFailure{index, CoreError(zip_error_of(archive)), plan.files.size()};
        return plan;
      }
    }
    if (new_folder) {
      const std::filesystem::path folder = target->folder ? target->path : target->path.parent_path();
      if (auto made = os::create_dir_all(folder); !made) {
        entry_failed(index, CoreError(std::move(made).error()));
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
        const zip_uint64_t index = plan_.files[next];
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
Result<void> write_in_order_from(zip_t* archive, const Plan& plan, const Extraction& extraction, size_t position) {
  std::vector<char> buffer(kCopyBufferSize);
  for (size_t i = position; i < plan.files.size(); ++i) {
    const zip_uint64_t index = plan.files[i];
    TRY(open_and_copy(archive, index, extraction.sizes[index], plan.written[i], buffer));
  }
  return {};
}

}  // namespace

void WrittenFiles::add(std::string_view name) {
  names_.append(name);
  ends_.push_back(names_.size());
}

std::string_view WrittenFiles::name(size_t i) const noexcept {
  const size_t begin = i == 0 ? 0 : static_cast<size_t>(ends_[i - 1]);
  return std::string_view(names_).substr(begin, static_cast<size_t>(ends_[i]) - begin);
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
  ArchiveHandle archive = TRY(open_archive(file));
  const zip_int64_t count = std::max<zip_int64_t>(zip_get_num_entries(archive.get(), 0), 0);
  Extraction extraction{destination, normalize_backslashes, {}, {}, {}};

  // The central directory as stored must be the one libzip read: as many entries, each with the same CRC, for the
  // names as stored; the same sizes and method too, for the threads to read the data.
  auto directory = read_stored_directory(file, static_cast<uint64_t>(count));
  bool same_names = directory.has_value(), same_data = directory.has_value();
  extraction.sizes.reserve(static_cast<size_t>(count));
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0)
      return fail(zip_error_of(archive.get()));
    const uint64_t stated = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    extraction.sizes.push_back(stated);
    total = stated > UINT64_MAX - total ? UINT64_MAX : total + stated;
    if (!same_names) continue;
    const StoredEntry& stored = directory->entries[static_cast<size_t>(i)];
    same_names = stored.crc == ((st.valid & ZIP_STAT_CRC) ? st.crc : 0);
    same_data = same_data && same_names && (st.valid & ZIP_STAT_SIZE) && (st.valid & ZIP_STAT_COMP_SIZE) &&
                (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_size == stored.compressed &&
                st.comp_method == stored.method;
  }
  if (same_names) {
    extraction.nul_names = std::move(directory->nul_names);
    if (same_data) extraction.stored = std::move(directory->entries);
  } else if (TRY(any_spaced_name(archive.get()))) {
    // A name could hold a NUL that only the stored directory would show.
    if (!directory && directory.error() == DirectoryProblem::Unreadable)
      return fail(ZipError{ZIP_ER_READ, "the archive's central directory cannot be read again"});
    return fail(ZipError{ZIP_ER_INCONS, "the archive's central directory does not agree with its entries"});
  }
  directory = fail(DirectoryProblem::Disagrees);  // what is left of it goes

  // What the entries say they unpack to must fit where they go, before anything is unpacked; copying then holds
  // each entry to its stated size.
  if (const uint64_t free = TRY(os::available_space(destination)); total > free) {
    return fail(CoreError::install_failed("not enough free space to unpack the package: it needs " +
                                          std::to_string(total) + " bytes, " + std::to_string(free) +
                                          " bytes are free"));
  }

  const unsigned helpers = count >= kParallelMinEntries ? helper_threads(static_cast<size_t>(count)) : 0;
  if (helpers == 0 || extraction.stored.empty()) return extract_in_order(archive.get(), extraction);

  Plan plan = plan_entries(archive.get(), extraction);
  if (plan.one_thread) return extract_in_order(archive.get(), extraction);
  // The threads need only the stored directory: libzip's reader goes before they start, and comes back only to
  // judge an entry whose data they left to it.
  archive.reset();
  std::optional<EntryFailure> failure = write_files(file.fd(), plan, extraction, helpers);
  if (failure && !failure->error) {
    archive = TRY(open_archive(file));
    TRY(write_in_order_from(archive.get(), plan, extraction, failure->position));
    failure.reset();
  }
  // Every listed file comes before the entry the first pass stopped at.
  if (!failure) failure = std::move(plan.failure);
  if (failure) return fail(std::move(*failure->error));

  return std::move(plan.written);
}

}  // namespace castwell::core
