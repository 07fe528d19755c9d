// The central directory as stored.
//
// The central directory is read by this code too, once per extraction: for the names as stored, for where each
// entry's data lies (so that the threads that unpack can read the entries' data themselves instead of each holding a
// reader of the whole archive), and for where each slice of the headers lies (see ArchiveReader).
//
// libzip turns a NUL byte in a stored name into a space before anyone sees the name, so a name that the safe-path
// rules refuse as ambiguous would be unpacked under a name the archive does not hold; the names read here are the
// stored bytes.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "castwell/os/unicode_text.hpp"
#include "internal.hpp"

namespace castwell::core::archive_internal {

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

namespace {

// General-purpose bit 11: the entry's name and comment are UTF-8.
constexpr uint16_t kUtf8NameFlag = 0x0800;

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

// The ZIP64 values of a central header: each of size, compressed size and header offset that the header gives as
// 0xFFFFFFFF is read, in that order, from its ZIP64 extra field. False when the field is missing or too short.
bool apply_zip64(std::string_view extra, uint64_t& size, uint64_t& compressed, uint64_t& offset) {
  const bool want_size = size == 0xFFFFFFFF, want_compressed = compressed == 0xFFFFFFFF,
             want_offset = offset == 0xFFFFFFFF;
  if (!want_size && !want_compressed && !want_offset) return true;
  while (auto head = parse<ExtraFieldHeader>(extra)) {
    extra.remove_prefix(ExtraFieldHeader::kSize);
    if (extra.size() < head->length) return false;
    if (head->id == ExtraFieldHeader::kZip64Id) {
      std::string_view field = extra.substr(0, head->length);
      for (auto [wanted, value] : {std::pair{want_size, &size}, std::pair{want_compressed, &compressed},
                                   std::pair{want_offset, &offset}}) {
        if (!wanted) continue;
        if (field.size() < sizeof(uint64_t)) return false;
        *value = LittleEndian<uint64_t>::load(field.data());
        field.remove_prefix(sizeof(uint64_t));
      }
      return true;
    }
    extra.remove_prefix(head->length);
  }
  return false;
}

// How the offsets that an end record and the central directory state are taken: from the file's first byte, or
// after a prefix, the bytes that lie between the file's first byte and the archive's, which the offsets do not count
// (as the program before a self-extracting archive). The prefix is what the end record's own place shows: the ZIP64
// end record lies right before its locator, and the central directory right before the end record that follows it.
enum class Offsets { AsStated, AfterPrefix };

// The headers of the central directory that ends at the end record `end`, at `eocd` of `tail` (the file's last
// bytes, starting at `tail_offset`), or none when that record does not lead to a directory of headers (of `count` of
// them, when given) with its offsets taken as `offsets` says.
std::optional<StoredDirectory> entries_at(const os::File& file, uint64_t file_size, std::string_view tail,
                                          uint64_t tail_offset, size_t eocd, const EndRecord& end,
                                          std::optional<uint64_t> count, Offsets offsets) {
  uint64_t entries = end.entries;
  uint64_t cd_size = end.directory_size;
  uint64_t cd_offset = end.directory_offset;
  const uint64_t end_at = tail_offset + eocd;
  uint64_t directory_end = end_at;  // where the central directory must end for the archive to be plain
  bool plain = end.disk == 0 && end.directory_disk == 0 && end.disk_entries == end.entries &&
               end.comment_length == tail.size() - eocd - EndRecord::kSize;
  std::optional<uint64_t> record_prefix;  // after a prefix, the one the ZIP64 end record's place shows
  if (entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    // ZIP64: the locator right before the end record names the ZIP64 end record.
    if (eocd < Zip64Locator::kSize) return std::nullopt;
    const Zip64Locator locator = *parse<Zip64Locator>(tail.substr(eocd - Zip64Locator::kSize));
    if (locator.signature != Zip64Locator::kSignature) return std::nullopt;
    const uint64_t stated_at = locator.end_record_offset;
    uint64_t record_at = stated_at;
    if (offsets == Offsets::AfterPrefix) {
      if (end_at < Zip64Locator::kSize + Zip64EndRecord::kSize) return std::nullopt;
      record_at = end_at - Zip64Locator::kSize - Zip64EndRecord::kSize;
      if (record_at <= stated_at) return std::nullopt;
      record_prefix = record_at - stated_at;
    }
    if (record_at > file_size || file_size - record_at < Zip64EndRecord::kSize) return std::nullopt;
    auto bytes = read_at(file, record_at, Zip64EndRecord::kSize);
    if (!bytes) return std::nullopt;
    const Zip64EndRecord record = *parse<Zip64EndRecord>(*bytes);
    if (record.signature != Zip64EndRecord::kSignature) return std::nullopt;
    entries = record.entries;
    cd_size = record.directory_size;
    cd_offset = record.directory_offset;
    plain = plain && locator.end_record_disk == 0 && locator.disks == 1 &&
            record.record_size == Zip64EndRecord::kStatedSize && record.disk == 0 && record.directory_disk == 0 &&
            record.disk_entries == entries && record_at + Zip64EndRecord::kSize == end_at - Zip64Locator::kSize;
    directory_end = record_at;
  }
  if ((count && entries != *count) || cd_offset > end_at || cd_size > end_at - cd_offset) return std::nullopt;
  // Every header takes at least its fixed part: a count the directory cannot hold is no directory.
  if (entries > cd_size / CentralHeader::kSize) return std::nullopt;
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
  constexpr std::string_view kEndSignature = EndRecord::kSignatureBytes;
  uint64_t at = 0;
  for (uint64_t i = 0; i < entries; ++i) {
    if (i % kSliceEntries == 0) found.slice_starts.push_back(at);
    auto fixed = directory.take(CentralHeader::kSize);
    if (!fixed) return std::nullopt;
    const CentralHeader header = *parse<CentralHeader>(*fixed);
    if (header.signature != CentralHeader::kSignature) return std::nullopt;
    StoredEntry entry;
    entry.flags = header.flags;
    entry.method = header.method;
    entry.crc = header.crc;
    entry.compressed = header.compressed;
    entry.size = header.size;
    entry.header_offset = header.header_offset;
    plain = plain && fixed->find(kEndSignature) == std::string_view::npos;
    // The end of the fixed part and the start of the rest, where a signature could lie across the two.
    std::string seam(fixed->substr(CentralHeader::kSize - (kEndSignature.size() - 1)));
    auto rest = directory.take(static_cast<size_t>(header.variable_length()));
    if (!rest) return std::nullopt;
    seam.append(rest->substr(0, kEndSignature.size() - 1));
    plain = plain && rest->find(kEndSignature) == std::string_view::npos &&
            seam.find(kEndSignature) == std::string::npos;
    const std::string_view name = rest->substr(0, header.name_length);
    if (name.find('\0') != std::string_view::npos) found.nul_names.emplace_back(i, std::string(name));
    if ((header.flags & kUtf8NameFlag) != 0 && !found.misflagged_name && !os::is_valid_utf8(name))
      found.misflagged_name.emplace(name);
    if (!apply_zip64(rest->substr(header.name_length, header.extra_length), entry.size, entry.compressed,
                     entry.header_offset))
      return std::nullopt;
    entry.header_offset = entry.header_offset > UINT64_MAX - prefix ? UINT64_MAX : entry.header_offset + prefix;
    found.entries.push_back(entry);
    at += CentralHeader::kSize + rest->size();
  }
  found.slice_starts.push_back(at);
  found.plain = plain && at == cd_size;
  return found;
}

}  // namespace

Expected<StoredDirectory, DirectoryProblem> read_stored_directory(const os::File& file, std::optional<uint64_t> count,
                                                                  zip_t* read, uint64_t read_prefix) {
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
  for (size_t at = tail_size >= kEndSearch ? Zip64Locator::kSize : 0;
       (at = tail->find(EndRecord::kSignatureBytes, at)) != std::string::npos; ++at)
    signatures += at + EndRecord::kSize <= tail->size() ? 1 : 0;
  auto nearest = [&](Offsets offsets) -> std::optional<StoredDirectory> {
    const std::string_view bytes = *tail;
    for (size_t eocd = bytes.size() >= EndRecord::kSize ? bytes.size() - EndRecord::kSize : 0;
         bytes.size() >= EndRecord::kSize; --eocd) {
      if (signed_as<EndRecord>(bytes.substr(eocd))) {
        const EndRecord end = *parse<EndRecord>(bytes.substr(eocd));
        if (auto entries = entries_at(file, file_size, bytes, tail_offset, eocd, end, count, offsets)) {
          bool same = read == nullptr || entries->prefix == read_prefix;
          for (uint64_t i = 0; read != nullptr && same && i < entries->entries.size(); ++i) {
            zip_stat_t st;
            zip_stat_init(&st);
            same = zip_stat_index(read, i, 0, &st) == 0 &&
                   entries->entries[i].crc == ((st.valid & ZIP_STAT_CRC) ? st.crc : 0);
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

Result<bool> any_spaced_name(zip_t* archive) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) return fail(zip_error_of(archive));
    if (std::strchr(name, ' ') != nullptr) return true;
  }
  return false;
}

bool stat_agrees(const zip_stat_t& st, const StoredEntry& stored) {
  const uint64_t want = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
  return (st.valid & want) == want && st.size == stored.size && st.comp_size == stored.compressed &&
         st.comp_method == stored.method && st.crc == stored.crc;
}

}  // namespace castwell::core::archive_internal
