// Reading an entry's data without libzip.
//
// The threads that unpack a large archive read stored and deflated entries themselves, from the offsets of the
// central directory as stored: one open file and the table are all they share. Whatever does not come out exactly
// as the central directory states (the size, the CRC, a deflate stream that ends where the data ends) is not
// judged here: libzip reads that entry again, and its verdict is the entry's, as in the one-thread loop. Of the
// local header only the lengths of the name and the extra field are read, for where the data begins.

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal.hpp"

namespace castwell::core::archive_internal {

namespace {
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr uint16_t kFlagEncrypted = 0x0001;
// Read with the local header, so that a small entry's data comes in the same read: room for a name and extra field.
constexpr uint64_t kHeaderRoom = 1024;
}  // namespace

bool readable_here(const StoredEntry& entry) {
  return (entry.flags & kFlagEncrypted) == 0 && (entry.method == kMethodStored || entry.method == kMethodDeflated);
}

Result<Copied> EntryReader::copy(zip_uint64_t index, uint64_t stated, const std::filesystem::path& target) {
  const StoredEntry& entry = entries_[index];
  // The local header and, for a small entry, its data in one read.
  const uint64_t first = std::min<uint64_t>(kBufferSize, LocalHeader::kSize + kHeaderRoom + entry.compressed);
  const size_t got = read_at(entry.header_offset, in_.get(), static_cast<size_t>(first));
  const auto local = parse<LocalHeader>(std::string_view(in_.get(), got));
  if (!local) return Copied::ForTheArchiveReader;
  const uint64_t header = LocalHeader::kSize + uint64_t{local->name_length} + local->extra_length;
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
  if (writeback_) out.start_writeback();
  TRY(out.close());
  return Copied::Done;
}

size_t EntryReader::read_at(uint64_t offset, char* buffer, size_t size) const noexcept {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

EntryReader::Block EntryReader::block() noexcept {
  try {
    return Block(static_cast<char*>(detail::table_block(kBufferSize)));
  } catch (...) {
    return Block();
  }
}

}  // namespace castwell::core::archive_internal
