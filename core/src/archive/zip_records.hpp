#pragma once
// The fixed-size records of a zip file, read and written through named fields: each record is a struct whose
// fields lie on disk in the order `kFields` lists them, little-endian and without padding, `kSize` bytes in all
// (checked against the fields below each record). parse() takes a record from the start of some bytes once it has
// checked that there are enough of them; append() writes one. A record's signature is a field like the others:
// whether it must match is for the reader of the record to say.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace castwell::core::archive_internal {

// An unsigned value stored least significant byte first.
template <class T>
struct LittleEndian {
  static_assert(std::is_unsigned_v<T>);

  static T load(const char* bytes) noexcept {
    T value;
    std::memcpy(&value, bytes, sizeof value);
    if constexpr (std::endian::native == std::endian::big) value = swapped(value);
    return value;
  }
  static void append(std::string& out, T value) {
    if constexpr (std::endian::native == std::endian::big) value = swapped(value);
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
  }

 private:
  static T swapped(T value) noexcept {
    T result = 0;
    for (size_t i = 0; i < sizeof value; ++i) result = static_cast<T>((result << 8) | ((value >> (8 * i)) & 0xFF));
    return result;
  }
};

namespace records {
template <class Record, class Field>
Field field_type(Field Record::*);

// The bytes that the fields of `Record` take on disk.
template <class Record>
constexpr size_t fields_size() {
  return std::apply([](auto... field) { return (size_t{0} + ... + sizeof(decltype(field_type(field)))); },
                    Record::kFields);
}
}  // namespace records

// The record at the start of `bytes`; none when fewer than its size are given.
template <class Record>
std::optional<Record> parse(std::string_view bytes) noexcept {
  if (bytes.size() < Record::kSize) return std::nullopt;
  Record record;
  const char* at = bytes.data();
  std::apply(
      [&](auto... field) {
        ((record.*field = LittleEndian<decltype(records::field_type(field))>::load(at), at += sizeof(record.*field)),
         ...);
      },
      Record::kFields);
  return record;
}

// True when `bytes` begin with the signature of `Record`.
template <class Record>
bool signed_as(std::string_view bytes) noexcept {
  return bytes.size() >= sizeof Record::kSignature &&
         LittleEndian<std::remove_const_t<decltype(Record::kSignature)>>::load(bytes.data()) == Record::kSignature;
}

// Appends the record's bytes to `out`.
template <class Record>
void append(std::string& out, const Record& record) {
  std::apply(
      [&](auto... field) { (LittleEndian<decltype(records::field_type(field))>::append(out, record.*field), ...); },
      Record::kFields);
}

// The header before each entry's data.
struct LocalHeader {
  static constexpr uint32_t kSignature = 0x04034b50;
  static constexpr size_t kSize = 30;  // the name and the extra field follow
  uint32_t signature = kSignature;
  uint16_t version_needed = 0;
  uint16_t flags = 0;  // the general-purpose bits
  uint16_t method = 0;
  uint16_t time = 0;
  uint16_t date = 0;
  uint32_t crc = 0;
  uint32_t compressed = 0;
  uint32_t size = 0;
  uint16_t name_length = 0;
  uint16_t extra_length = 0;

  static constexpr auto kFields =
      std::tuple{&LocalHeader::signature, &LocalHeader::version_needed, &LocalHeader::flags, &LocalHeader::method,
                 &LocalHeader::time,      &LocalHeader::date,           &LocalHeader::crc,   &LocalHeader::compressed,
                 &LocalHeader::size,      &LocalHeader::name_length,    &LocalHeader::extra_length};
};
static_assert(records::fields_size<LocalHeader>() == LocalHeader::kSize);

// One entry's header in the central directory.
struct CentralHeader {
  static constexpr uint32_t kSignature = 0x02014b50;
  static constexpr size_t kSize = 46;  // the name, the extra field and the comment follow
  uint32_t signature = kSignature;
  uint16_t version_made_by = 0;
  uint16_t version_needed = 0;
  uint16_t flags = 0;   // the general-purpose bits
  uint16_t method = 0;  // 0 stored, 8 deflated
  uint16_t time = 0;
  uint16_t date = 0;
  uint32_t crc = 0;
  uint32_t compressed = 0;  // the size of the data as stored (0xFFFFFFFF: in the ZIP64 extra field)
  uint32_t size = 0;        // the size of the data unpacked (0xFFFFFFFF: in the ZIP64 extra field)
  uint16_t name_length = 0;
  uint16_t extra_length = 0;
  uint16_t comment_length = 0;
  uint16_t start_disk = 0;
  uint16_t internal_attributes = 0;
  uint32_t external_attributes = 0;
  uint32_t header_offset = 0;  // of the entry's local header (0xFFFFFFFF: in the ZIP64 extra field)

  static constexpr auto kFields = std::tuple{
      &CentralHeader::signature,      &CentralHeader::version_made_by,     &CentralHeader::version_needed,
      &CentralHeader::flags,          &CentralHeader::method,              &CentralHeader::time,
      &CentralHeader::date,           &CentralHeader::crc,                 &CentralHeader::compressed,
      &CentralHeader::size,           &CentralHeader::name_length,         &CentralHeader::extra_length,
      &CentralHeader::comment_length, &CentralHeader::start_disk,          &CentralHeader::internal_attributes,
      &CentralHeader::external_attributes, &CentralHeader::header_offset};

  // The bytes that follow the fixed part.
  uint64_t variable_length() const noexcept { return uint64_t{name_length} + extra_length + comment_length; }
};
static_assert(records::fields_size<CentralHeader>() == CentralHeader::kSize);

// The head of one field of an extra field: its id and the length of the data after it.
struct ExtraFieldHeader {
  static constexpr uint16_t kZip64Id = 0x0001;  // the ZIP64 values, each 8 bytes
  static constexpr size_t kSize = 4;
  uint16_t id = 0;
  uint16_t length = 0;

  static constexpr auto kFields = std::tuple{&ExtraFieldHeader::id, &ExtraFieldHeader::length};
};
static_assert(records::fields_size<ExtraFieldHeader>() == ExtraFieldHeader::kSize);

// The end of central directory record, the last record of an archive but for its comment. A count, size or offset
// that does not fit is 0xFFFF or 0xFFFFFFFF here and stated in the ZIP64 end record.
struct EndRecord {
  static constexpr uint32_t kSignature = 0x06054b50;
  static constexpr std::string_view kSignatureBytes{"PK\x05\x06", 4};
  static constexpr size_t kSize = 22;  // the comment follows
  uint32_t signature = kSignature;
  uint16_t disk = 0;            // the number of this disk
  uint16_t directory_disk = 0;  // the disk where the central directory begins
  uint16_t disk_entries = 0;    // the central headers on this disk
  uint16_t entries = 0;         // the central headers in all
  uint32_t directory_size = 0;
  uint32_t directory_offset = 0;
  uint16_t comment_length = 0;

  static constexpr auto kFields =
      std::tuple{&EndRecord::signature,    &EndRecord::disk,           &EndRecord::directory_disk,
                 &EndRecord::disk_entries, &EndRecord::entries,        &EndRecord::directory_size,
                 &EndRecord::directory_offset, &EndRecord::comment_length};
};
static_assert(records::fields_size<EndRecord>() == EndRecord::kSize);

// The locator right before the end record of a ZIP64 archive, which names the ZIP64 end record.
struct Zip64Locator {
  static constexpr uint32_t kSignature = 0x07064b50;
  static constexpr size_t kSize = 20;
  uint32_t signature = kSignature;
  uint32_t end_record_disk = 0;
  uint64_t end_record_offset = 0;
  uint32_t disks = 0;  // in all

  static constexpr auto kFields = std::tuple{&Zip64Locator::signature, &Zip64Locator::end_record_disk,
                                             &Zip64Locator::end_record_offset, &Zip64Locator::disks};
};
static_assert(records::fields_size<Zip64Locator>() == Zip64Locator::kSize);

// The ZIP64 end of central directory record (version 1, with no extensible data).
struct Zip64EndRecord {
  static constexpr uint32_t kSignature = 0x06064b50;
  static constexpr size_t kSize = 56;
  // The size the record states for itself: what follows its signature and this size.
  static constexpr uint64_t kStatedSize = kSize - sizeof(uint32_t) - sizeof(uint64_t);
  uint32_t signature = kSignature;
  uint64_t record_size = kStatedSize;
  uint16_t version_made_by = 0;
  uint16_t version_needed = 0;
  uint32_t disk = 0;
  uint32_t directory_disk = 0;
  uint64_t disk_entries = 0;
  uint64_t entries = 0;
  uint64_t directory_size = 0;
  uint64_t directory_offset = 0;

  static constexpr auto kFields =
      std::tuple{&Zip64EndRecord::signature,      &Zip64EndRecord::record_size,  &Zip64EndRecord::version_made_by,
                 &Zip64EndRecord::version_needed, &Zip64EndRecord::disk,         &Zip64EndRecord::directory_disk,
                 &Zip64EndRecord::disk_entries,   &Zip64EndRecord::entries,      &Zip64EndRecord::directory_size,
                 &Zip64EndRecord::directory_offset};
};
static_assert(records::fields_size<Zip64EndRecord>() == Zip64EndRecord::kSize);

}  // namespace castwell::core::archive_internal
