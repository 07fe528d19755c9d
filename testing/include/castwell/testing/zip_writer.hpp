#pragma once
// Zip archives made by tests. make_stored_zip writes every byte itself, so a test controls what a real archiver
// would not let it: raw entry names, the general-purpose flags, the host in "version made by", the external
// attributes and the CRC. write_deflate_zip uses libzip's writer for compressed archives.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace castwell::test_support {

inline constexpr uint8_t kZipHostDos = 0;
inline constexpr uint8_t kZipHostUnix = 3;
inline constexpr uint16_t kZipFlagEncrypted = 0x0001;
inline constexpr uint16_t kZipFlagUtf8 = 0x0800;

struct ZipEntrySpec {
  std::string name;  // the stored bytes of the name, unchanged
  std::string data;  // stored uncompressed
  uint16_t flags = 0;
  uint8_t made_by_host = kZipHostDos;
  uint32_t external_attributes = 0;
  std::optional<uint32_t> crc_override = std::nullopt;  // a wrong CRC makes the entry's data unreadable
  std::optional<uint32_t> stated_size = std::nullopt;   // the unpacked size the headers state, when not the data's
  std::string extra = {};                                // the extra field of both headers, as stored
};

// An Info-ZIP Unicode Path extra field (0x7075) giving `utf8_name` for the stored name `stored_name`.
std::string unicode_path_extra(const std::string& stored_name, const std::string& utf8_name);

// A regular file from a Unix host with the given permission bits.
ZipEntrySpec unix_file(std::string name, std::string data, uint32_t permissions = 0644);
// A symbolic link from a Unix host: the mode's type bits say link, the data is the link target.
ZipEntrySpec unix_symlink(std::string name, std::string target);
// A file from an MS-DOS host with DOS attribute bits in the low byte.
ZipEntrySpec dos_file(std::string name, std::string data, uint32_t attributes = 0x20);

// The bytes of a zip archive holding the entries, stored (no compression), in the given order.
std::string make_stored_zip(const std::vector<ZipEntrySpec>& entries);
// The bytes of an archive of make_stored_zip (no comment) with its end in the ZIP64 form: a ZIP64 end record and its
// locator, then an end record whose counts, size and offset all say "in the ZIP64 record".
std::string with_zip64_end(const std::string& archive);
// Writes make_stored_zip's bytes to `path`.
void write_stored_zip(const std::filesystem::path& path, const std::vector<ZipEntrySpec>& entries);

// Writes a deflate-compressed archive of (name, data) pairs with libzip; names ending in "/" become folders.
void write_deflate_zip(const std::filesystem::path& path,
                       const std::vector<std::pair<std::string, std::string>>& entries);

// Rewrites the unpacked size that every local and central header of an archive (without ZIP64 records) states.
void state_unpacked_size(const std::filesystem::path& path, uint32_t size);

}  // namespace castwell::test_support
