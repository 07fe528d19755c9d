// A streaming reader of gzip-compressed tar archives that writes files and folders only, under the engine's name
// rules.
#include "castwell/shell/release_archive.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "castwell/core/archive.hpp"
#include "castwell/os/fs.hpp"

namespace castwell::shell {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::uint64_t kMaxMetadataEntry = 1024 * 1024;  // a pax header or a GNU long name

core::CoreError unreadable(std::string what) { return os::IoError::other("the release archive is damaged: " + what); }

// The decompressed bytes of a gzip file (members one after another, as gzip allows). Not movable: zlib's stream
// state points back at the stream.
class GzipStream {
 public:
  GzipStream() = default;
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;
  ~GzipStream() {
    if (ready_) inflateEnd(&z_);
  }

  core::Result<void> open(const std::filesystem::path& path) {
    file_ = TRY(os::open_read(path));
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return fail(unreadable("the decompressor could not start"));
    ready_ = true;
    input_.resize(kChunk);
    return {};
  }

  // Fills `out` with up to `size` bytes; fewer only at the end of the data.
  core::Result<std::size_t> read(unsigned char* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size && !finished_) {
      if (z_.avail_in == 0) {
        const std::size_t n = TRY(file_.read(input_.data(), input_.size()));
        if (n == 0) {
          if (!member_ended_) return fail(unreadable("the compressed data ends in the middle"));
          finished_ = true;
          break;
        }
        z_.next_in = input_.data();
        z_.avail_in = static_cast<uInt>(n);
      }
      if (member_ended_) {
        // More data after a complete member: the next member follows.
        if (inflateReset(&z_) != Z_OK) return fail(unreadable("the decompressor could not continue"));
        member_ended_ = false;
      }
      z_.next_out = out + got;
      z_.avail_out = static_cast<uInt>(size - got);
      const int rc = inflate(&z_, Z_NO_FLUSH);
      got = size - z_.avail_out;
      if (rc == Z_STREAM_END) {
        member_ended_ = true;
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && z_.avail_in == 0)) {
        return fail(unreadable("it is not valid gzip data"));
      }
    }
    return got;
  }

  core::Result<void> read_exact(unsigned char* out, std::size_t size, const char* what) {
    const std::size_t got = TRY(read(out, size));
    if (got != size) return fail(unreadable(std::string("it ends in the middle of ") + what));
    return {};
  }

  core::Result<void> skip(std::uint64_t size) {
    std::array<unsigned char, 4096> sink;
    while (size > 0) {
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(size, sink.size()));
      TRY(read_exact(sink.data(), step, "an entry"));
      size -= step;
    }
    return {};
  }

 private:
  os::File file_;
  z_stream z_{};
  bool ready_ = false;
  bool member_ended_ = false;
  bool finished_ = false;
  std::vector<unsigned char> input_;
};

// A number field of a header: octal digits (space or NUL ended), or base-256 when the first byte's top bit is set.
std::optional<std::uint64_t> header_number(const unsigned char* field, std::size_t size) {
  if (field[0] & 0x80) {
    if (field[0] != 0x80) return std::nullopt;  // negative, or too large for 64 bits
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < size; ++i) {
      if (value >> 56) return std::nullopt;
      value = (value << 8) | field[i];
    }
    return value;
  }
  std::size_t i = 0;
  while (i < size && field[i] == ' ') ++i;
  std::uint64_t value = 0;
  bool any = false;
  for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value >> 61) return std::nullopt;
    value = value * 8 + (field[i] - '0');
    any = true;
  }
  for (; i < size; ++i) {
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  }
  if (!any) return std::nullopt;
  return value;
}

std::string header_text(const unsigned char* field, std::size_t size) {
  const auto* begin = reinterpret_cast<const char*>(field);
  return std::string(begin, std::find(begin, begin + size, '\0'));
}

bool checksum_matches(const std::array<unsigned char, kBlock>& header) {
  const auto stored = header_number(header.data() + 148, 8);
  if (!stored) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const unsigned char byte = (i >= 148 && i < 156) ? ' ' : header[i];
    unsigned_sum += byte;
    signed_sum += static_cast<signed char>(byte);
  }
  return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

// What pax extended headers set for the next entry.
struct PaxOverrides {
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
};

core::Result<void> read_pax_records(std::string_view records, PaxOverrides& out) {
  while (!records.empty()) {
    const std::size_t space = records.find(' ');
    if (space == std::string_view::npos || space == 0) return fail(unreadable("a pax header is malformed"));
    std::uint64_t length = 0;
    for (char c : records.substr(0, space)) {
      if (c < '0' || c > '9' || length > records.size()) return fail(unreadable("a pax header is malformed"));
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (length <= space + 1 || length > records.size() || records[length - 1] != '\n')
      return fail(unreadable("a pax header is malformed"));
    const std::string_view record = records.substr(space + 1, length - space - 2);
    const std::size_t equals = record.find('=');
    if (equals == std::string_view::npos) return fail(unreadable("a pax header is malformed"));
    const std::string_view key = record.substr(0, equals);
    const std::string_view value = record.substr(equals + 1);
    if (key == "path") {
      out.path = std::string(value);
    } else if (key == "size") {
      std::uint64_t size = 0;
      if (value.empty() || value.size() > 19 || !std::all_of(value.begin(), value.end(), [](char c) {
            return c >= '0' && c <= '9';
          }))
        return fail(unreadable("a pax header's size is malformed"));
      for (char c : value) size = size * 10 + static_cast<std::uint64_t>(c - '0');
      out.size = size;
    }
    records.remove_prefix(length);
  }
  return {};
}

core::Result<std::string> read_metadata_entry(GzipStream& in, std::uint64_t size) {
  if (size > kMaxMetadataEntry) return fail(unreadable("a pax header or long name is too large"));
  std::string data(static_cast<std::size_t>(size), '\0');
  TRY(in.read_exact(reinterpret_cast<unsigned char*>(data.data()), data.size(), "an entry"));
  TRY(in.skip((kBlock - size % kBlock) % kBlock));
  return data;
}

std::uint64_t padding(std::uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

// An entry as its headers state it, with what pax headers and GNU long names set for it applied.
struct TarEntry {
  char type = '0';
  std::string name;  // without trailing slashes, unless it is only "/"
  bool folder = false;
  std::uint64_t size = 0;  // the bytes of data that follow the header
  std::uint32_t mode = 0644;
};

// The entries of an archive one after another. Each entry's data, exactly its stated size, is read from stream()
// (or passed over with skip) before the next entry is asked for. Both passes over an archive read it through this
// one reader, so that they see the same entries with the same sizes.
class TarReader {
 public:
  core::Result<void> open(const std::filesystem::path& archive) { return in_.open(archive); }
  GzipStream& stream() { return in_; }

  // The next entry; nothing at the end-of-archive marker.
  core::Result<std::optional<TarEntry>> next() {
    PaxOverrides pending;
    std::optional<std::string> long_name;
    for (;;) {
      std::array<unsigned char, kBlock> header;
      const std::size_t got = TRY(in_.read(header.data(), header.size()));
      if (got == 0) return fail(unreadable("it ends without its end-of-archive marker"));
      if (got != kBlock) return fail(unreadable("it ends in the middle of an entry's header"));
      if (std::all_of(header.begin(), header.end(), [](unsigned char b) { return b == 0; })) return std::nullopt;
      if (!checksum_matches(header)) return fail(unreadable("an entry's header checksum is wrong"));

      TarEntry entry;
      entry.type = static_cast<char>(header[156]);
      const auto header_size = header_number(header.data() + 124, 12);
      if (!header_size) return fail(unreadable("an entry's size is malformed"));
      if (entry.type == 'x' || entry.type == 'g' || entry.type == 'L' || entry.type == 'K') {
        const std::string data = TRY(read_metadata_entry(in_, *header_size));
        if (entry.type == 'x') TRY(read_pax_records(data, pending));
        if (entry.type == 'L') long_name = std::string(data.c_str());
        continue;  // a global pax header or a long link name changes nothing that is taken here
      }
      entry.size = pending.size.value_or(*header_size);
      entry.name = pending.path ? *pending.path : long_name ? *long_name : std::string();
      if (entry.name.empty()) {
        entry.name = header_text(header.data(), 100);
        const std::string prefix = header_text(header.data() + 345, 155);
        if (std::string_view(reinterpret_cast<const char*>(header.data()) + 257, 5) == "ustar" && !prefix.empty())
          entry.name = prefix + "/" + entry.name;
      }
      entry.folder = entry.type == '5' || ((entry.type == '0' || entry.type == '\0') && entry.name.ends_with('/'));
      while (entry.name.size() > 1 && entry.name.ends_with('/')) entry.name.pop_back();
      entry.mode = static_cast<std::uint32_t>(header_number(header.data() + 100, 8).value_or(0644));
      return entry;
    }
  }

  // Passes over the entry's data and the padding after it.
  core::Result<void> skip(const TarEntry& entry) { return in_.skip(entry.size + padding(entry.size)); }

 private:
  GzipStream in_;
};

// Reads the archive's headers through once: the data that its entries other than folders state, together, must fit
// in `room` bytes. Stops at the entry that makes the total too large, before its data is read.
core::Result<void> check_stated_sizes(const std::filesystem::path& archive, std::uint64_t room) {
  TarReader reader;
  TRY(reader.open(archive));
  std::uint64_t total = 0;
  while (const std::optional<TarEntry> entry = TRY(reader.next())) {
    if (!entry->folder) total = entry->size > UINT64_MAX - total ? UINT64_MAX : total + entry->size;
    // No figures in the text: the page reads an update failure by words in it, and a count of bytes may hold "404".
    if (total > room) {
      return fail(core::CoreError::install_failed(
          "not enough free space to unpack the release archive: its files need more than is free"));
    }
    TRY(reader.skip(*entry));
  }
  return {};
}

core::Result<void> write_file(GzipStream& in, const std::filesystem::path& target, std::uint64_t size,
                              bool executable, const std::string& name, std::vector<unsigned char>& buffer) {
  TRY(os::create_dir_all(target.parent_path()));
  auto created = os::create_new(target);
  if (!created && created.error().code == EEXIST)
    return fail(core::CoreError::security_violation("the archive names an entry twice: " + name));
  os::File out = TRY(std::move(created));
  // Exactly the stated size is taken: whatever follows it is the padding and the next entry's header.
  std::uint64_t left = size;
  while (left > 0) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    TRY(in.read_exact(buffer.data(), step, "a file"));
    TRY(out.write_all(buffer.data(), step));
    left -= step;
  }
  if (::fchmod(out.fd(), executable ? 0755 : 0644) != 0) return fail(os::IoError::last());
  out.start_writeback();  // synced with the rest once everything is unpacked
  TRY(out.close());
  return in.skip(padding(size));
}

}  // namespace

core::Result<void> unpack_release_archive(const std::filesystem::path& archive,
                                          const std::filesystem::path& destination,
                                          std::optional<std::uint64_t> room) {
  TRY(check_stated_sizes(archive, room ? *room : TRY(os::available_space(destination))));

  TarReader reader;
  TRY(reader.open(archive));
  std::vector<unsigned char> buffer(kChunk);
  // What is unpacked is synced at the end, so that the tree swapped in for the installation is on the storage
  // device: every file, and every folder that holds one of its names.
  std::vector<std::filesystem::path> files;
  std::set<std::filesystem::path> folders{destination.lexically_normal()};
  auto folders_up_to = [&](const std::filesystem::path& folder) {
    for (std::filesystem::path f = folder.lexically_normal(); f.native().size() > destination.native().size();
         f = f.parent_path()) {
      if (!folders.insert(f).second) break;
    }
  };
  while (const std::optional<TarEntry> entry = TRY(reader.next())) {
    const std::string& name = entry->name;
    const char type = entry->type;
    if (name.empty()) return fail(core::CoreError::security_violation("an archive entry has no name"));
    if (type == '1' || type == '2')
      return fail(core::CoreError::security_violation("links are not allowed in the release archive: " + name));
    if (!entry->folder && type != '0' && type != '\0' && type != '7')
      return fail(core::CoreError::security_violation(std::string("entry type '") + type +
                                                      "' is not allowed in the release archive: " + name));
    const std::filesystem::path target = TRY(core::safe_join(destination, name));
    if (entry->folder) {
      TRY(os::create_dir_all(target));
      folders_up_to(target);
      TRY(reader.skip(*entry));
      continue;
    }
    TRY(write_file(reader.stream(), target, entry->size, (entry->mode & 0111) != 0, name, buffer));
    folders_up_to(target.parent_path());
    files.push_back(target);
  }
  const std::vector<std::filesystem::path> listed(folders.begin(), folders.end());
  TRY(os::sync_all(files.size() + listed.size(), [&](std::size_t i) {
    return i < files.size() ? os::SyncTarget{files[i].native(), {}, false}
                            : os::SyncTarget{listed[i - files.size()].native(), {}, true};
  }));
  return {};
}

}  // namespace castwell::shell
