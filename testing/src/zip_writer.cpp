/*
 * Builds ZIP archives for tests, mostly byte by byte, where crc_override, stated_size, flags and
 * extra let headers disagree with their data. unix_file, unix_symlink and dos_file fill in
 * ZipEntrySpec values. make_stored_zip writes each entry's local header and data, collects the
 * matching central directory entries in a second buffer, and appends them with an end record.
 * with_zip64_end and state_unpacked_size then rewrite a finished archive, the first in memory and
 * the second on disk. write_deflate_zip instead hands compressed entries to libzip.
 */
#include "castwell/testing/zip_writer.hpp"

#include <zip.h>

#include <array>
#include <stdexcept>

#include "castwell/testing/temp_dir.hpp"

namespace castwell::test_support {

namespace {

// Standard CRC-32 as ZIP uses it, with one table lookup per byte; the table is built once, on the
// first call.
uint32_t crc32(const std::string& data) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Little-endian, as every ZIP integer field is; put32 writes the low half first.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
  put16(out, static_cast<uint16_t>(v >> 16));
}

}  // namespace

ZipEntrySpec unix_file(std::string name, std::string data, uint32_t permissions) {
  return ZipEntrySpec{.name = std::move(name),
                      .data = std::move(data),
                      .made_by_host = kZipHostUnix,
                      .external_attributes = (0100000u | permissions) << 16};
}

ZipEntrySpec unix_symlink(std::string name, std::string target) {
  // The link target is stored as the entry's data, with the symlink type bits and mode 0777.
  return ZipEntrySpec{.name = std::move(name),
                      .data = std::move(target),
                      .made_by_host = kZipHostUnix,
                      .external_attributes = 0120777u << 16};
}

ZipEntrySpec dos_file(std::string name, std::string data, uint32_t attributes) {
  return ZipEntrySpec{
      .name = std::move(name), .data = std::move(data), .made_by_host = kZipHostDos, .external_attributes = attributes};
}

std::string make_stored_zip(const std::vector<ZipEntrySpec>& entries) {
  std::string out;
  std::string central;
  for (const ZipEntrySpec& e : entries) {
    // The offset is taken before the header is written, so the central entry can point back at it.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = e.crc_override.value_or(crc32(e.data));
    const auto size = static_cast<uint32_t>(e.data.size());
    // stated goes into the unpacked-size field while size stays in the packed-size field, so
    // stated_size can claim a length that the stored bytes lack.
    const uint32_t stated = e.stated_size.value_or(size);
    const auto name_length = static_cast<uint16_t>(e.name.size());

    put32(out, 0x04034b50);  // local file header
    put16(out, 20);          // version needed
    put16(out, e.flags);
    put16(out, 0);  // stored
    put16(out, 0);  // time
    put16(out, 0x21);  // date: 1980-01-01
    put32(out, crc);
    put32(out, size);
    put32(out, stated);
    put16(out, name_length);
    put16(out, static_cast<uint16_t>(e.extra.size()));
    out += e.name;
    out += e.extra;
    out += e.data;

    put32(central, 0x02014b50);  // central directory header
    // The high byte is the host system from made_by_host, and the low byte is version 20.
    put16(central, static_cast<uint16_t>((e.made_by_host << 8) | 20));
    put16(central, 20);
    put16(central, e.flags);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, size);
    put32(central, stated);
    put16(central, name_length);
    put16(central, static_cast<uint16_t>(e.extra.size()));
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.external_attributes);
    put32(central, offset);
    central += e.name;
    central += e.extra;
  }
  const auto central_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);  // end of central directory
  put16(out, 0);
  put16(out, 0);
  // The entry count on this disk and in total, since the archive is a single disk.
  put16(out, static_cast<uint16_t>(entries.size()));
  put16(out, static_cast<uint16_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

std::string with_zip64_end(const std::string& archive) {
  auto get = [&](size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(archive[at + static_cast<size_t>(i)]);
    return v;
  };
  // Only an end record exactly 22 bytes from the end is found, so an archive with a comment is
  // refused.
  if (archive.size() < 22 || get(archive.size() - 22, 4) != 0x06054b50)
    throw std::runtime_error("no end record without a comment at the end");
  const size_t end = archive.size() - 22;
  // The entry count, central directory size and offset are read from the old end record and copied
  // into 64-bit fields below.
  const uint64_t entries = get(end + 10, 2), size = get(end + 12, 4), offset = get(end + 16, 4);
  auto put64 = [](std::string& out, uint64_t v) {
    put32(out, static_cast<uint32_t>(v & 0xFFFFFFFFu));
    put32(out, static_cast<uint32_t>(v >> 32));
  };
  std::string out = archive.substr(0, end);
  const uint64_t record_at = out.size();
  put32(out, 0x06064b50);  // ZIP64 end of central directory record
  // 44 counts the bytes after this field: 2+2+4+4+8+8+8+8.
  put64(out, 44);          // the size of the rest of the record
  put16(out, 45);          // version made by, version needed
  put16(out, 45);
  put32(out, 0);  // this disk, the disk of the central directory
  put32(out, 0);
  put64(out, entries);
  put64(out, entries);
  put64(out, size);
  put64(out, offset);
  put32(out, 0x07064b50);  // ZIP64 end of central directory locator
  put32(out, 0);
  // The locator points back at the record, which sits where the old end record began.
  put64(out, record_at);
  put32(out, 1);
  put32(out, 0x06054b50);  // end of central directory
  put16(out, 0);
  put16(out, 0);
  // All-ones counts, size and offset tell readers to take these values from the ZIP64 record
  // instead.
  put16(out, 0xFFFF);
  put16(out, 0xFFFF);
  put32(out, 0xFFFFFFFFu);
  put32(out, 0xFFFFFFFFu);
  put16(out, 0);
  return out;
}

void write_stored_zip(const std::filesystem::path& path, const std::vector<ZipEntrySpec>& entries) {
  write_file(path, make_stored_zip(entries));
}

void write_deflate_zip(const std::filesystem::path& path,
                       const std::vector<std::pair<std::string, std::string>>& entries) {
  // libzip writes no file at all for an archive without entries.
  if (entries.empty()) return write_stored_zip(path, {});
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& [name, data] : entries) {
    // Names ending in '/' become directory entries, and their data is ignored.
    if (!name.empty() && name.back() == '/') {
      if (zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8) < 0) throw std::runtime_error("zip_dir_add failed");
      continue;
    }
    // With 0, libzip does not free the buffer, so the strings in entries must stay alive until
    // zip_close.
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    // ZIP_FL_OVERWRITE lets a repeated name replace the earlier entry instead of failing.
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      // A source that zip_file_add refused is still the caller's to free.
      zip_source_free(source);
      throw std::runtime_error("zip_file_add failed");
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6);
  }
  // The buffers are read when the archive is written, here.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

std::string unicode_path_extra(const std::string& stored_name, const std::string& utf8_name) {
  std::string field;
  put16(field, 0x7075);
  // The data size covers one version byte, a four-byte CRC of the stored name and then the UTF-8
  // name, which gives 5 plus the name's length.
  put16(field, static_cast<uint16_t>(5 + utf8_name.size()));
  field.push_back(1);  // version
  put32(field, crc32(stored_name));
  field += utf8_name;
  return field;
}

void state_unpacked_size(const std::filesystem::path& path, uint32_t size) {
  std::string bytes = read_file(path);
  // Each header by its signature ("PK" and two bytes), then the size field at its offset in that header.
  const std::pair<std::string, size_t> fields[] = {{"PK\x03\x04", 22}, {"PK\x01\x02", 24}};
  for (const auto& [signature, field] : fields) {
    // Every match of a signature is patched, and the search steps past its 4 bytes. Offset 22 in a
    // local header and offset 24 in a central one hold the unpacked size.
    for (size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 4)) {
      // A match too near the end to hold the field ends the search for that signature.
      if (at + field + 4 > bytes.size()) break;
      for (int i = 0; i < 4; ++i) bytes[at + field + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    }
  }
  write_file(path, bytes);
}

}  // namespace castwell::test_support
