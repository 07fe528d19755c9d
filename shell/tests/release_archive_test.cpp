// Unpacking release archives made at test time with GNU tar (every format it writes) and, for entries that tar
// will not make, with Python's tarfile.
#include "castwell/shell/release_archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "castwell/os/fs.hpp"
#include "update_fixture.hpp"

namespace castwell::shell {
namespace {

using namespace fixture;

// The tree mixes a file name holding non-ASCII text, contents with an embedded zero byte (the
// explicit length 6 keeps the bytes after it, which a C-string constructor would drop), a
// 206-character path and an empty file. ustar can hold that path only by splitting it:
// "castwell-0.1.7/share/" plus the 90 n's (111 characters) goes in the 155-byte prefix, and the 90
// m's plus ".txt" (94 characters) go in the 100-byte name.
const Tree kRelease = {
    {"castwell-0.1.7/share/applications/com.vorn.castwell.desktop", "[Desktop Entry]\nName=VornAI管理器\n"},
    {"castwell-0.1.7/share/icons/hicolor/16x16/apps/com.vorn.castwell.png", std::string("\x89PNG\0\x01", 6)},
    {"castwell-0.1.7/share/" + std::string(90, 'n') + "/" + std::string(90, 'm') + ".txt", "a long name"},
    {"castwell-0.1.7/share/empty", ""},
};

// Each test gets a fresh TempDir holding the source tree under "tree" and an existing, empty
// "target" to unpack into.
class ReleaseArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, contents] : kRelease) test_support::write_file(dir / "tree" / name, contents);
    test_support::write_file(dir / "tree/castwell-0.1.7/bin/castwell", "#!/bin/sh\n");
    // The program is stored as 0770, yet the tests expect 0755 after unpacking, so the unpacked
    // mode is not copied from the archive's mode bits.
    fs::permissions(dir / "tree/castwell-0.1.7/bin/castwell", fs::perms::owner_all | fs::perms::group_all);
    // A folder with no files must appear in the unpacked tree as well, or the snapshot comparison
    // fails.
    fs::create_directories(dir / "tree/castwell-0.1.7/share/no-files");
    // Every test makes the target before unpacking into it.
    fs::create_directories(target);
  }

  // Makes archives with Python's tarfile in one run: each entry's code adds entries to the open archive `t`.
  std::vector<fs::path> python_archives(const std::vector<std::string>& entries) {
    // The helpers go first so that the entries' calls, such as file(...) and special(...), resolve
    // when the script runs.
    std::string script = kTarfileHelpers;
    std::vector<fs::path> archives;
    // Archive i is hostile-i.tar.gz, so archives[i] always matches entries[i]. Each entry is
    // pasted in directly as the body of its with-block, so it must be indented four spaces and end
    // in a newline.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      archives.push_back(dir / ("hostile-" + std::to_string(i) + ".tar.gz"));
      script += "with tarfile.open(" + arg(archives.back()) + ", 'w:gz', format=tarfile.PAX_FORMAT) as t:\n" +
                entries[i];
    }
    test_support::write_file(dir / "hostile.py", script);
    // This is EXPECT rather than ASSERT because gtest's ASSERT macros return void and cannot be
    // used in a function that returns a vector.
    EXPECT_TRUE(run("python3 " + arg(dir / "hostile.py")));
    return archives;
  }

  // The same, for a table of cases, each with its `entries`.
  template <class Cases>
  std::vector<fs::path> python_archives_of(const Cases& cases) {
    std::vector<std::string> entries;
    for (const auto& c : cases) entries.push_back(c.entries);
    return python_archives(entries);
  }

  test_support::TempDir dir;
  // This is initialised from `dir`, so `dir` must stay declared above it.
  fs::path target = dir / "target";
};

TEST_F(ReleaseArchive, UnpacksWhatTarWritesInEachOfItsFormats) {
  // The long name travels as a GNU long-name entry, a pax header, or split into ustar's prefix and name fields.
  for (const char* format : {"gnu", "pax", "ustar"}) {
    SCOPED_TRACE(format);
    const fs::path archive = dir / (std::string(format) + ".tar.gz");
    // With -C, every name in the archive starts at castwell-0.1.7/, matching the layout under
    // tree.
    ASSERT_TRUE(run("tar --format=" + std::string(format) + " -czf " + arg(archive) + " -C " + arg(dir / "tree") +
                    " castwell-0.1.7"));
    // The target is emptied between formats so that files left by the previous format cannot make
    // the comparison pass.
    fs::remove_all(target);
    fs::create_directories(target);
    const auto unpacked = unpack_release_archive(archive, target);
    ASSERT_TRUE(unpacked) << core::to_string(unpacked.error());
    EXPECT_EQ(snapshot(target), snapshot(dir / "tree"));
    struct stat program {};
    ASSERT_EQ(::stat((target / "castwell-0.1.7/bin/castwell").c_str(), &program), 0);
    // The mask drops the file-type bits of st_mode and keeps only the permission bits.
    EXPECT_EQ(program.st_mode & 07777, 0755u);
    struct stat data {};
    ASSERT_EQ(::stat((target / "castwell-0.1.7/share/empty").c_str(), &data), 0);
    EXPECT_EQ(data.st_mode & 07777, 0644u);
  }
}

TEST_F(ReleaseArchive, ReadsAnArchiveCompressedAsSeveralGzipMembers) {
  const fs::path tar = dir / "plain.tar";
  ASSERT_TRUE(run("tar -cf " + arg(tar) + " -C " + arg(dir / "tree") + " castwell-0.1.7"));
  const fs::path archive = dir / "members.tar.gz";
  // 3000 is 5 × 512 + 440, so the split between the two gzip members falls inside a tar block. The
  // unpacker must carry on reading into the second member to get the rest of that block.
  ASSERT_TRUE(run("head -c 3000 " + arg(tar) + " | gzip > " + arg(archive) + " && tail -c +3001 " + arg(tar) +
                  " | gzip >> " + arg(archive)));
  const auto unpacked = unpack_release_archive(archive, target);
  ASSERT_TRUE(unpacked) << core::to_string(unpacked.error());
  EXPECT_EQ(snapshot(target), snapshot(dir / "tree"));
}

// The last case names a path longer than 100 characters, so it travels in a pax header; names
// taken from pax headers must be checked too.
TEST_F(ReleaseArchive, RefusesNamesAndEntriesThatCouldLeaveTheFolderOrMakeLinks) {
  struct Case {
    const char* what;
    std::string entries;
    const char* reason;
  } cases[] = {
      {"traversal", "    file(t, 'top/../../outside.txt')\n", "path traversal is not allowed: top/../../outside.txt"},
      {"an absolute name", "    file(t, '/tmp/castwell-absolute.txt')\n", "path traversal is not allowed"},
      {"a drive name", "    file(t, 'C:/x.txt')\n", "absolute path is not allowed"},
      {"a backslash", "    file(t, 'top\\\\..\\\\x.txt')\n", "ambiguous path is not allowed"},
      {"a symbolic link", "    special(t, 'top/link', tarfile.SYMTYPE, '/etc')\n",
       "links are not allowed in the release archive: top/link"},
      {"a link inside the folder", "    file(t, 'top/a')\n    special(t, 'top/b', tarfile.SYMTYPE, 'a')\n",
       "links are not allowed"},
      {"a hard link", "    file(t, 'top/a')\n    special(t, 'top/b', tarfile.LNKTYPE, 'top/a')\n",
       "links are not allowed"},
      {"a fifo", "    special(t, 'top/pipe', tarfile.FIFOTYPE)\n", "entry type '6' is not allowed"},
      {"a device", "    special(t, 'top/dev', tarfile.CHRTYPE)\n", "entry type '3' is not allowed"},
      {"a name met twice", "    file(t, 'top/a', b'1')\n    file(t, 'top/a', b'2')\n",
       "the archive names an entry twice: top/a"},
      {"a long traversal name in a pax header", "    file(t, 'top/' + 'x' * 150 + '/../../../outside.txt')\n",
       "path traversal is not allowed"},
  };
  // All the archives are built in a single Python run before any of them is unpacked.
  const std::vector<fs::path> archives = python_archives_of(cases);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // The target is nested one level down so an escape has a place to land and be seen:
    // target/top/../../outside.txt resolves to out/outside.txt.
    fs::remove_all(dir / "out");
    const fs::path inside = dir / "out" / "target";
    fs::create_directories(inside);
    const auto unpacked = unpack_release_archive(archives[i], inside);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().kind(), core::CoreErrorKind::SecurityViolation) << core::to_string(unpacked.error());
    EXPECT_NE(core::to_string(unpacked.error()).find(c.reason), std::string::npos) << core::to_string(unpacked.error());
    // Nothing beside the target, and no link anywhere.
    EXPECT_EQ(snapshot(dir / "out").count("outside.txt"), 0u);
    // A snapshot entry whose contents start with "-> " is taken here to be a link.
    for (const auto& [name, contents] : snapshot(dir / "out")) EXPECT_FALSE(contents.starts_with("-> ")) << name;
  }
  // The absolute-name case would land outside `dir`, so it is checked at its own path.
  EXPECT_FALSE(fs::exists("/tmp/castwell-absolute.txt"));
}

TEST_F(ReleaseArchive, ADamagedArchiveIsAnErrorThatSaysSo) {
  const fs::path good = dir / "good.tar.gz";
  ASSERT_TRUE(run("tar -czf " + arg(good) + " -C " + arg(dir / "tree") + " castwell-0.1.7"));
  const std::string bytes = test_support::read_file(good);
  const fs::path plain = dir / "plain.tar";
  ASSERT_TRUE(run("tar -cf " + arg(plain) + " -C " + arg(dir / "tree") + " castwell-0.1.7"));
  std::string header_changed = test_support::read_file(plain);
  // Byte 10 lies inside the first header's name field. Flipping one bit there leaves the stored
  // checksum unchanged, so the checksum no longer matches the header.
  header_changed[10] = static_cast<char>(header_changed[10] ^ 0x20);  // a byte of the first name: its checksum fails
  test_support::write_file(dir / "bad-header.tar", header_changed);
  // gzip -f replaces bad-header.tar with bad-header.tar.gz.
  ASSERT_TRUE(run("gzip -f " + arg(dir / "bad-header.tar")));
  // 1536 bytes are the first three 512-byte blocks: whole headers and data, but no zero blocks
  // marking the end of the archive.
  test_support::write_file(dir / "cut-tar.tar", test_support::read_file(plain).substr(0, 1536));
  ASSERT_TRUE(run("gzip -f " + arg(dir / "cut-tar.tar")));

  struct Case {
    const char* what;
    fs::path archive;
    const char* reason;
  } cases[] = {
      {"cut in the middle of the compressed data", dir / "cut.tar.gz", "ends in the middle"},
      {"not gzip at all", dir / "plain.tar", "not valid gzip data"},
      {"a header whose checksum is wrong", dir / "bad-header.tar.gz", "checksum is wrong"},
      {"a tar without its end", dir / "cut-tar.tar.gz", "ends"},
  };
  // Half of a valid gzip stream: the compressed data stops partway through.
  test_support::write_file(dir / "cut.tar.gz", bytes.substr(0, bytes.size() / 2));
  for (const auto& c : cases) {
    fs::remove_all(target);
    fs::create_directories(target);
    const auto unpacked = unpack_release_archive(c.archive, target);
    ASSERT_FALSE(unpacked) << c.what;
    const std::string text = core::to_string(unpacked.error());
    // Every kind of damage shares this prefix; only the reason after it differs.
    EXPECT_TRUE(text.starts_with("the release archive is damaged: ")) << c.what << ": " << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << c.what << ": " << text;
  }
}

TEST_F(ReleaseArchive, FilesThatDoNotFitTheRoomAreRefusedBeforeAnythingIsWritten) {
  const fs::path archive = dir / "release.tar.gz";
  ASSERT_TRUE(run("tar -czf " + arg(archive) + " -C " + arg(dir / "tree") + " castwell-0.1.7"));
  std::uint64_t total = 0;
  // A folder's snapshot contents are empty, so only the file bytes are summed.
  for (const auto& [name, contents] : snapshot(dir / "tree")) total += contents.size();  // a folder's is empty

  // The files' sizes together are counted, not the largest: room for all of them but one byte is too little.
  const auto fits = unpack_release_archive(archive, target, total);
  ASSERT_TRUE(fits) << core::to_string(fits.error());
  EXPECT_EQ(snapshot(target), snapshot(dir / "tree"));
  fs::remove_all(target);
  fs::create_directories(target);
  const auto short_by_one = unpack_release_archive(archive, target, total - 1);
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error().kind(), core::CoreErrorKind::InstallFailed);
  EXPECT_EQ(core::to_string(short_by_one.error()),
            "install failed: not enough free space to unpack the release archive: its files need more than is free");
  // The refusal comes before any entry is written, so the target stays empty.
  EXPECT_TRUE(fs::is_empty(target));

  // Without a given room it is the free space where the archive is unpacked. A header may state more than that in
  // either form of a large size; its data, which is not there, is never looked for.
  const std::uint64_t more_than_free = *os::available_space(target) + (std::uint64_t{1} << 40);
  const std::string huge = std::to_string(more_than_free);
  const std::vector<fs::path> archives = python_archives({
      "    file(t, 'top/first.txt', b'first')\n    stated(t, 'top/zeros.bin', " + huge + ")\n",
      "    file(t, 'top/first.txt', b'first')\n    stated(t, 'top/zeros.bin', " + huge + ", tarfile.GNU_FORMAT)\n",
  });
  for (const fs::path& stated : archives) {
    SCOPED_TRACE(stated.filename().string());
    // No room is passed here, so the limit is the free space of the target's file system.
    const auto refused = unpack_release_archive(stated, target);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), core::CoreErrorKind::InstallFailed) << core::to_string(refused.error());
    EXPECT_EQ(core::to_string(refused.error()),
              "install failed: not enough free space to unpack the release archive: its files need more than is free");
    EXPECT_TRUE(fs::is_empty(target));
  }
}

// Each entry's stated size is rounded up to whole 512-byte blocks, and the next header is read
// from there. With 10 bytes stated, 600 bytes of data spill past the first block into where the
// next header belongs, so that header's checksum fails. 500 bytes stay within the padding, so the
// entry is read as 10 bytes.
TEST_F(ReleaseArchive, AFileGetsExactlyTheBytesItsHeaderStates) {
  struct Case {
    const char* what;
    std::string entries;
    std::optional<Tree> unpacked;  // nothing: refused, with `reason`
    const char* reason = "";
  } cases[] = {
      {"data that runs on over the next header", "    overlong(t, 'top/a.txt', 10, b'a' * 600)\n    file(t, 'top/b.txt', b'b')\n",
       std::nullopt, "the release archive is damaged: an entry's header checksum is wrong"},
      {"data that runs on into the padding only",
       "    overlong(t, 'top/a.txt', 10, b'a' * 500)\n    file(t, 'top/b.txt', b'b')\n",
       Tree{{"top/", ""}, {"top/a.txt", std::string(10, 'a')}, {"top/b.txt", "b"}}},
      // The zeros after the stated bytes read as the end-of-archive marker: what follows is not part of the archive.
      {"8 MiB of zeros whose header states 1000 bytes",
       "    overlong(t, 'top/zeros.bin', 1000, bytes(8 << 20))\n    file(t, 'top/b.txt', b'b')\n",
       Tree{{"top/", ""}, {"top/zeros.bin", std::string(1000, '\0')}}},
  };
  const std::vector<fs::path> archives = python_archives_of(cases);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    fs::remove_all(target);
    fs::create_directories(target);
    const auto unpacked = unpack_release_archive(archives[i], target);
    // The case gives an expected tree: the unpack must succeed and produce exactly that tree.
    if (c.unpacked) {
      ASSERT_TRUE(unpacked) << core::to_string(unpacked.error());
      EXPECT_EQ(snapshot(target), *c.unpacked);
      continue;
    }
    ASSERT_FALSE(unpacked);
    // The whole error text is compared here, not just a fragment of it.
    EXPECT_EQ(core::to_string(unpacked.error()), c.reason);
    EXPECT_TRUE(fs::is_empty(target));  // found before a byte of the entry before it is written
  }
}

}  // namespace
}  // namespace castwell::shell
