// The archive reader's on-disk records, read from archives that other writers made: libzip's writer and the test
// writer, which lays out every byte itself.
#include "../src/archive/zip_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "castwell/testing/temp_dir.hpp"
#include "castwell/testing/zip_writer.hpp"

namespace castwell::core::archive_internal {
namespace {

using namespace castwell::test_support;

// Joins `times` copies of `text`; a zero or negative count gives an empty string. Here the 15-byte
// line "hello, records\n" times 1000 makes the 15000-byte entry expected below.
std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Each header of a deflated archive: the sizes, CRC, method, name and local header's place named as libzip wrote
// them, and the end record naming the directory they fill.
TEST(ZipRecords, ReadFromAnArchiveLibzipWrote) {
  TempDir dir;
  const auto path = dir.path() / "a.zip";
  const std::string first = repeated("hello, records\n", 1000);
  // The large, repetitive entry gives deflate something to shrink, checked at the method test
  // below; the six-byte entry is there for a second directory header.
  write_deflate_zip(path, {{"a.txt", first}, {"dir/b", "second"}});
  const std::string bytes = read_file(path);
  const std::string_view all = bytes;

  // The end record is read from the file's last kSize bytes, which holds only while the archive
  // has no comment; the comment_length check below confirms that.
  ASSERT_GE(all.size(), EndRecord::kSize);
  const std::string_view end_bytes = all.substr(all.size() - EndRecord::kSize);
  ASSERT_TRUE(signed_as<EndRecord>(end_bytes));
  const EndRecord end = *parse<EndRecord>(end_bytes);
  EXPECT_EQ(end.disk, 0);
  EXPECT_EQ(end.directory_disk, 0);
  EXPECT_EQ(end.disk_entries, 2);
  EXPECT_EQ(end.entries, 2);
  EXPECT_EQ(end.comment_length, 0);
  // The directory must end exactly where the end record begins. The offset is widened to 64 bits
  // first so the sum cannot wrap.
  EXPECT_EQ(uint64_t{end.directory_offset} + end.directory_size, all.size() - EndRecord::kSize);

  struct Expected {
    std::string name;
    uint32_t crc;
    uint32_t size;
  };
  // Sizes follow from the contents: 15 × 1000 = 15000 for a.txt, and 6 for "second".
  const Expected expected[] = {{"a.txt", 0xfde848d1, 15000}, {"dir/b", 0xb61f1169, 6}};
  uint64_t at = end.directory_offset;
  uint64_t next_local = 0;  // the entries' data lie one after another from the file's start
  for (const Expected& want : expected) {
    SCOPED_TRACE(want.name);
    // Each pass reads the fixed part of one central header at `at`, then steps past its variable
    // part at the loop's end.
    const auto header = parse<CentralHeader>(all.substr(at));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->signature, CentralHeader::kSignature);
    EXPECT_EQ(header->crc, want.crc);
    EXPECT_EQ(header->size, want.size);
    EXPECT_EQ(header->header_offset, next_local);
    EXPECT_EQ(all.substr(at + CentralHeader::kSize, header->name_length), want.name);
    // Only the 15000-byte entry must be deflated (method 8) and come out smaller; the six-byte
    // entry's method is left unchecked.
    if (want.size > 1000) {
      EXPECT_EQ(header->method, 8);
      EXPECT_LT(header->compressed, want.size);
    }

    // The local header is found through the central header's offset, and its fields must agree
    // with the central copy.
    const auto local = parse<LocalHeader>(all.substr(header->header_offset));
    ASSERT_TRUE(local);
    EXPECT_EQ(local->signature, LocalHeader::kSignature);
    EXPECT_EQ(local->method, header->method);
    EXPECT_EQ(local->flags, header->flags);
    EXPECT_EQ(local->crc, want.crc);
    EXPECT_EQ(local->compressed, header->compressed);
    EXPECT_EQ(local->size, want.size);
    EXPECT_EQ(all.substr(header->header_offset + LocalHeader::kSize, local->name_length), want.name);
    // The next entry's local header follows this entry's data: the fixed header, name, extra field
    // and compressed bytes. The check after the loop therefore fails if any bytes, such as a data
    // descriptor, sit between entries.
    next_local = header->header_offset + LocalHeader::kSize + local->name_length + local->extra_length +
                 local->compressed;
    // variable_length() is name plus extra plus comment length; for example 5 + 6 + 7 = 18 in the
    // field test below.
    at += CentralHeader::kSize + header->variable_length();
  }
  EXPECT_EQ(next_local, end.directory_offset);
  EXPECT_EQ(at, uint64_t{end.directory_offset} + end.directory_size);
}

// The ZIP64 end record and its locator as the test writer lays them out, the extra field's head, and the records
// this code writes coming out byte for byte as that writer's.
TEST(ZipRecords, Zip64RecordsAndExtraFieldsReadAndWrittenAsLaidOut) {
  // The first entry carries an extra field built from its name and a second spelling of it; only
  // that field's head is checked below.
  ZipEntrySpec named{"caf\xe9", "x"};
  named.extra = unicode_path_extra(named.name, "caf\xc3\xa9");
  const std::string plain = make_stored_zip({named, {"two", "22"}});
  // plain_end keeps the directory's real size and offset, which the ZIP64 record must repeat,
  // because the rewritten classic record holds only all-ones markers.
  const std::string zip64 = with_zip64_end(plain);
  const EndRecord plain_end = *parse<EndRecord>(std::string_view(plain).substr(plain.size() - EndRecord::kSize));

  const std::string_view all = zip64;
  const size_t end_at = all.size() - EndRecord::kSize;
  const EndRecord end = *parse<EndRecord>(all.substr(end_at));
  EXPECT_EQ(end.signature, EndRecord::kSignature);
  EXPECT_EQ(end.entries, 0xFFFF);
  EXPECT_EQ(end.directory_size, 0xFFFFFFFF);
  EXPECT_EQ(end.directory_offset, 0xFFFFFFFF);

  // Layout at the tail: ZIP64 end record, then the locator, then the classic end record, each
  // directly after the one before. The ASSERT stops the test before a wrong offset is parsed.
  const size_t locator_at = end_at - Zip64Locator::kSize;
  const Zip64Locator locator = *parse<Zip64Locator>(all.substr(locator_at));
  EXPECT_EQ(locator.signature, Zip64Locator::kSignature);
  EXPECT_EQ(locator.end_record_disk, 0u);
  EXPECT_EQ(locator.disks, 1u);
  ASSERT_EQ(locator.end_record_offset, locator_at - Zip64EndRecord::kSize);

  const Zip64EndRecord record = *parse<Zip64EndRecord>(all.substr(locator.end_record_offset));
  EXPECT_EQ(record.signature, Zip64EndRecord::kSignature);
  // 44 counts the bytes after the signature and the size field itself: the record's 56 bytes minus
  // 4 minus 8.
  EXPECT_EQ(record.record_size, 44u);
  EXPECT_EQ(record.version_made_by, 45);
  EXPECT_EQ(record.version_needed, 45);
  EXPECT_EQ(record.disk, 0u);
  EXPECT_EQ(record.directory_disk, 0u);
  EXPECT_EQ(record.disk_entries, 2u);
  EXPECT_EQ(record.entries, 2u);
  EXPECT_EQ(record.directory_size, plain_end.directory_size);
  EXPECT_EQ(record.directory_offset, plain_end.directory_offset);

  // The directory offset comes from the ZIP64 record, since the classic record's copy is
  // 0xFFFFFFFF.
  const CentralHeader first = *parse<CentralHeader>(all.substr(record.directory_offset));
  ASSERT_EQ(first.extra_length, named.extra.size());
  const auto extra_at = record.directory_offset + CentralHeader::kSize + first.name_length;
  const ExtraFieldHeader head = *parse<ExtraFieldHeader>(all.substr(extra_at));
  EXPECT_EQ(head.id, 0x7075);
  // The extra field's stated length excludes its own 4-byte head, so the head's size is added
  // back.
  EXPECT_EQ(head.length + ExtraFieldHeader::kSize, named.extra.size());

  std::string written;
  // Appending the three records in file order must rebuild the whole tail byte for byte, so
  // nothing else may lie after the ZIP64 record.
  append(written, record);
  append(written, locator);
  append(written, end);
  EXPECT_EQ(written, all.substr(locator.end_record_offset));
}

// Bytes laid out from (width, value) pairs in order, each value least significant byte first.
std::string laid_out(std::initializer_list<std::pair<int, uint64_t>> fields) {
  // Example: {2, 0x0808} gives bytes 08 08, and {4, 0x04034b50} gives 50 4b 03 04. Bits above
  // width × 8 are dropped.
  std::string out;
  for (const auto& [width, value] : fields)
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// Reads `bytes` as a Record, checks its fields with `check`, and writes it back to the same bytes.
template <class Record, class Check>
void round_trip(const std::string& bytes, Check check) {
  SCOPED_TRACE(Record::kSize);
  // A miscounted field list fails here rather than being parsed with its fields shifted.
  ASSERT_EQ(bytes.size(), Record::kSize);
  const auto record = parse<Record>(bytes);
  ASSERT_TRUE(record);
  check(*record);
  std::string written;
  append(written, *record);
  // Writing back to the same bytes shows that append puts each field where parse read it.
  EXPECT_EQ(written, bytes);
}

// Every field of every record read from its place in the format, each with a value no other field has.
TEST(ZipRecords, EveryFieldReadFromItsPlace) {
  // The fields that the local and the central header both have, from version needed to the extra field's length.
  auto check_entry_fields = [](const auto& h) {
    EXPECT_EQ(h.version_needed, 20);
    EXPECT_EQ(h.flags, 0x0808);
    EXPECT_EQ(h.method, 8);
    EXPECT_EQ(h.time, 0x1111);
    EXPECT_EQ(h.date, 0x2222);
    EXPECT_EQ(h.crc, 0xCAFEF00D);
    EXPECT_EQ(h.compressed, 1000u);
    EXPECT_EQ(h.size, 2000u);
    EXPECT_EQ(h.name_length, 5);
    EXPECT_EQ(h.extra_length, 6);
  };
  // The local header's 30 bytes: a 4-byte signature, seven 2-byte fields and three 4-byte fields.
  round_trip<LocalHeader>(laid_out({{4, 0x04034b50}, {2, 20}, {2, 0x0808}, {2, 8}, {2, 0x1111}, {2, 0x2222},
                                    {4, 0xCAFEF00D}, {4, 1000}, {4, 2000}, {2, 5}, {2, 6}}),
                          [&](const LocalHeader& h) {
                            EXPECT_EQ(h.signature, LocalHeader::kSignature);
                            check_entry_fields(h);
                          });
  // The central header's 46 bytes add made-by, the comment length, disk, internal attributes,
  // external attributes and the local header offset to the local header's fields.
  round_trip<CentralHeader>(
      laid_out({{4, 0x02014b50}, {2, 0x0314}, {2, 20}, {2, 0x0808}, {2, 8}, {2, 0x1111}, {2, 0x2222},
                {4, 0xCAFEF00D}, {4, 1000}, {4, 2000}, {2, 5}, {2, 6}, {2, 7}, {2, 9}, {2, 10}, {4, 0x81A40000},
                {4, 0x12345678}}),
      [&](const CentralHeader& h) {
        EXPECT_EQ(h.signature, CentralHeader::kSignature);
        EXPECT_EQ(h.version_made_by, 0x0314);
        check_entry_fields(h);
        EXPECT_EQ(h.comment_length, 7);
        EXPECT_EQ(h.variable_length(), 18u);
        EXPECT_EQ(h.start_disk, 9);
        EXPECT_EQ(h.internal_attributes, 10);
        EXPECT_EQ(h.external_attributes, 0x81A40000);
        EXPECT_EQ(h.header_offset, 0x12345678u);
      });
  // The extra field's head has only an id and a length, 4 bytes in all. Id 1 is the one the record
  // names kZip64Id.
  round_trip<ExtraFieldHeader>(laid_out({{2, 0x0001}, {2, 24}}), [](const ExtraFieldHeader& h) {
    EXPECT_EQ(h.id, ExtraFieldHeader::kZip64Id);
    EXPECT_EQ(h.length, 24);
  });
  // The end record's 22 bytes; its two offsets are 4 bytes wide, unlike the ZIP64 record's.
  round_trip<EndRecord>(laid_out({{4, 0x06054b50}, {2, 1}, {2, 2}, {2, 3}, {2, 4}, {4, 5000}, {4, 6000}, {2, 7}}),
                        [](const EndRecord& r) {
                          EXPECT_EQ(r.signature, EndRecord::kSignature);
                          EXPECT_EQ(r.disk, 1);
                          EXPECT_EQ(r.directory_disk, 2);
                          EXPECT_EQ(r.disk_entries, 3);
                          EXPECT_EQ(r.entries, 4);
                          EXPECT_EQ(r.directory_size, 5000u);
                          EXPECT_EQ(r.directory_offset, 6000u);
                          EXPECT_EQ(r.comment_length, 7);
                        });
  // The offset needs more than 32 bits, so reading it into a 4-byte field would fail the check.
  round_trip<Zip64Locator>(laid_out({{4, 0x07064b50}, {4, 2}, {8, 0x123456789A}, {4, 3}}), [](const Zip64Locator& l) {
    EXPECT_EQ(l.signature, Zip64Locator::kSignature);
    EXPECT_EQ(l.end_record_disk, 2u);
    EXPECT_EQ(l.end_record_offset, 0x123456789Au);
    EXPECT_EQ(l.disks, 3u);
  });
  // Each 8-byte count and offset is above 2^32, so a field read too narrowly loses its high part
  // and fails.
  round_trip<Zip64EndRecord>(laid_out({{4, 0x06064b50}, {8, 44}, {2, 0x032D}, {2, 45}, {4, 1}, {4, 2},
                                       {8, 0x100000003}, {8, 0x100000004}, {8, 0x100000005}, {8, 0x100000006}}),
                             [](const Zip64EndRecord& r) {
                               EXPECT_EQ(r.signature, Zip64EndRecord::kSignature);
                               EXPECT_EQ(r.record_size, Zip64EndRecord::kStatedSize);
                               EXPECT_EQ(r.version_made_by, 0x032D);
                               EXPECT_EQ(r.version_needed, 45);
                               EXPECT_EQ(r.disk, 1u);
                               EXPECT_EQ(r.directory_disk, 2u);
                               EXPECT_EQ(r.disk_entries, 0x100000003u);
                               EXPECT_EQ(r.entries, 0x100000004u);
                               EXPECT_EQ(r.directory_size, 0x100000005u);
                               EXPECT_EQ(r.directory_offset, 0x100000006u);
                             });
}

// A record is read only from as many bytes as it takes; a signature only from bytes that begin with it.
TEST(ZipRecords, ShortBytesGiveNoRecord) {
  // Sixty-four zero bytes exceed the largest record (56 bytes). Because all-zero bytes still
  // parse, parse checks only length, and signatures are checked separately by signed_as.
  const std::string bytes(64, '\0');
  const std::string_view all = bytes;
  // The argument serves only to pick the Record type; its value is unused.
  auto check = [&]<class Record>(Record) {
    SCOPED_TRACE(Record::kSize);
    EXPECT_TRUE(parse<Record>(all.substr(0, Record::kSize)));
    // One byte short of kSize gives no record for any type.
    EXPECT_FALSE(parse<Record>(all.substr(0, Record::kSize - 1)));
    EXPECT_FALSE(parse<Record>(std::string_view()));
  };
  check(LocalHeader{});
  check(CentralHeader{});
  check(ExtraFieldHeader{});
  check(EndRecord{});
  check(Zip64Locator{});
  check(Zip64EndRecord{});
  EXPECT_TRUE(signed_as<EndRecord>(EndRecord::kSignatureBytes));
  // A signature cut to three bytes does not match, nor does another record's full signature.
  EXPECT_FALSE(signed_as<EndRecord>(EndRecord::kSignatureBytes.substr(0, 3)));
  EXPECT_FALSE(signed_as<CentralHeader>(EndRecord::kSignatureBytes));
}

}  // namespace
}  // namespace castwell::core::archive_internal
