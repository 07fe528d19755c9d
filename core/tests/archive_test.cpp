#include "castwell/core/archive.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "castwell/os/fault.hpp"
#include "castwell/os/fs.hpp"
#include "castwell/testing/temp_dir.hpp"
#include "castwell/os/unicode_text.hpp"
#include "castwell/testing/zip_writer.hpp"
#include "legacy_names.hpp"

namespace castwell::core {
namespace {

namespace fs = std::filesystem;
using namespace castwell::test_support;

struct JoinCase {
  std::string name;
  std::string expected;  // the joined path, or the refusal's message
  bool refused;
};

TEST(SafeJoin, WindowsRulesInOrder) {
  const std::vector<JoinCase> cases = {
      {"C:/x", "absolute path is not allowed: C:/x", true},
      {"c:\\x", "absolute path is not allowed: c:\\x", true},  // absolute comes before ambiguous
      {"//server/share", "absolute path is not allowed: //server/share", true},
      {"\\\\server\\share", "absolute path is not allowed: \\\\server\\share", true},
      {"\\\\?\\C:\\x", "absolute path is not allowed: \\\\?\\C:\\x", true},
      {"/\\x", "absolute path is not allowed: /\\x", true},
      {"\\x", "ambiguous path is not allowed: \\x", true},
      {"..\\evil", "ambiguous path is not allowed: ..\\evil", true},
      {"a\\b", "ambiguous path is not allowed: a\\b", true},
      {std::string("a\0b", 3), "ambiguous path is not allowed: " + std::string("a\0b", 3), true},
      {"/x", "path traversal is not allowed: /x", true},
      {"C:x", "path traversal is not allowed: C:x", true},
      {"C:", "path traversal is not allowed: C:", true},
      {"..", "path traversal is not allowed: ..", true},
      {"../x", "path traversal is not allowed: ../x", true},
      {"a/../b", "path traversal is not allowed: a/../b", true},
      {"a/..", "path traversal is not allowed: a/..", true},
      {"a/./b", "/base/a/./b", false},
      {"./a", "/base/./a", false},
      {"a//b", "/base/a//b", false},
      {"..a/b..", "/base/..a/b..", false},
      {"a/C:b", "/base/a/C:b", false},  // a drive prefix counts only at the start
      {"", "/base/", false},
      {"中文/文件.txt", "/base/中文/文件.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto joined = safe_join("/base", c.name);
    if (c.refused) {
      ASSERT_FALSE(joined);
      EXPECT_EQ(joined.error().kind(), CoreErrorKind::SecurityViolation);
      EXPECT_EQ(joined.error().message(), c.expected);
    } else {
      ASSERT_TRUE(joined) << to_string(joined.error());
      EXPECT_EQ(joined->native(), c.expected);
    }
  }
}

TEST(SafeJoin, BaseEndingInASeparatorGetsNoSecondOne) {
  EXPECT_EQ(safe_join("/base/", "x")->native(), "/base/x");
  EXPECT_EQ(safe_join("rel/dir", "x")->native(), "rel/dir/x");
  EXPECT_EQ(safe_join("", "x")->native(), "x");
}

class Extract : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path archive = dir / "package.zip";
  fs::path out = dir / "out";
};

TEST_F(Extract, DeflatedTreeInEntryOrder) {
  write_deflate_zip(archive, {{"top.txt", "top"},
                              {"docs/readme.txt", "read me"},  // no folder entry before it
                              {"empty/", ""},
                              {"a/b/c.bin", std::string(100000, 'z')}});
  auto written = extract_archive(archive, out, false);
  ASSERT_TRUE(written) << to_string(written.error());
  EXPECT_EQ(written->paths(), (std::vector<fs::path>{out / "top.txt", out / "docs/readme.txt", out / "a/b/c.bin"}));
  EXPECT_EQ(read_file(out / "docs" / "readme.txt"), "read me");
  EXPECT_EQ(read_file(out / "a" / "b" / "c.bin"), std::string(100000, 'z'));
  EXPECT_TRUE(fs::is_directory(out / "empty"));
}

TEST_F(Extract, EmptyArchiveMakesOnlyTheDestination) {
  write_stored_zip(archive, {});
  auto written = extract_archive(archive, out / "deep" / "er", false);
  ASSERT_TRUE(written) << to_string(written.error());
  EXPECT_TRUE(written->empty());
  EXPECT_TRUE(fs::is_directory(out / "deep" / "er"));
}

TEST_F(Extract, RepeatedNameOverwritesAndIsListedTwice) {
  write_stored_zip(archive, {dos_file("same.txt", "first"), dos_file("same.txt", "second")});
  auto written = extract_archive(archive, out, false);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->paths(), (std::vector<fs::path>{out / "same.txt", out / "same.txt"}));
  EXPECT_EQ(read_file(out / "same.txt"), "second");
}

TEST_F(Extract, BackslashesRefusedOrNormalisedByFormat) {
  write_stored_zip(archive, {dos_file("..\\evil", "x")});
  auto as_zip = extract_archive(archive, out, false);
  ASSERT_FALSE(as_zip);
  EXPECT_EQ(as_zip.error().message(), "ambiguous path is not allowed: ..\\evil");
  auto as_rbz = extract_archive(archive, out, true);
  ASSERT_FALSE(as_rbz);
  EXPECT_EQ(as_rbz.error().message(), "path traversal is not allowed: ../evil");
  EXPECT_FALSE(fs::exists(dir / "evil"));

  write_stored_zip(archive, {dos_file("plugin\\", ""), dos_file("plugin\\main.rb", "puts 1")});
  auto written = extract_archive(archive, out, true);
  ASSERT_TRUE(written) << to_string(written.error());
  EXPECT_EQ(written->paths(), std::vector<fs::path>{out / "plugin/main.rb"});
  EXPECT_EQ(read_file(out / "plugin" / "main.rb"), "puts 1");
}

TEST_F(Extract, SymbolicLinksByHostAndAttributes) {
  struct Case {
    const char* what;
    ZipEntrySpec second;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"unix link", unix_symlink("link", "/etc/passwd"), true},
      {"unix file", unix_file("link", "/etc/passwd", 0755), false},
      {"unix host, no attributes", ZipEntrySpec{.name = "link", .data = "d", .made_by_host = kZipHostUnix}, false},
      {"dos host with link-like bits", dos_file("link", "/etc/passwd", 0120777u << 16), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out);
    write_stored_zip(archive, {unix_file("first.txt", "1"), c.second});
    auto written = extract_archive(archive, out, false);
    EXPECT_EQ(read_file(out / "first.txt"), "1");  // written before the second entry was judged
    EXPECT_FALSE(fs::is_symlink(out / "link"));
    if (c.refused) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().kind(), CoreErrorKind::SecurityViolation);
      EXPECT_EQ(written.error().message(), "symbolic links are not allowed: link");
      EXPECT_FALSE(fs::exists(out / "link"));
    } else {
      ASSERT_TRUE(written) << to_string(written.error());
      EXPECT_EQ(read_file(out / "link"), c.second.data);
    }
  }
}

TEST_F(Extract, NeverWritesThroughAnExistingLink) {
  write_file(dir / "outside.txt", "precious");
  fs::create_directories(out);
  fs::create_symlink(dir / "outside.txt", out / "a.txt");
  write_stored_zip(archive, {dos_file("a.txt", "overwritten?")});
  auto written = extract_archive(archive, out, false);
  ASSERT_FALSE(written);
  ASSERT_NE(written.error().io(), nullptr);
  EXPECT_EQ(written.error().io()->code, ELOOP);
  EXPECT_EQ(read_file(dir / "outside.txt"), "precious");
}

TEST_F(Extract, FailureKinds) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    CoreErrorKind kind;
    int io_code;  // for Io with an OS error number
  };
  const std::vector<Case> cases = {
      {"missing archive", [&] { fs::remove(archive); }, CoreErrorKind::Io, ENOENT},
      {"not a zip", [&] { write_file(archive, "plain text, no zip at all"); }, CoreErrorKind::Zip, 0},
      {"encrypted entry",
       [&] { write_stored_zip(archive, {ZipEntrySpec{.name = "s", .data = "x", .flags = kZipFlagEncrypted}}); },
       CoreErrorKind::Zip, 0},
      {"checksum mismatch",
       [&] { write_stored_zip(archive, {ZipEntrySpec{.name = "c", .data = "data", .crc_override = 1}}); },
       CoreErrorKind::Io, 0},
      {"file where the destination should be",
       [&] {
         write_stored_zip(archive, {dos_file("a", "1")});
         write_file(out, "in the way");
       },
       CoreErrorKind::Io, EEXIST},
      {"file entry then a folder below it",
       [&] { write_stored_zip(archive, {dos_file("a", "1"), dos_file("a/b", "2")}); }, CoreErrorKind::Io, EEXIST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out);
    c.arrange();
    auto written = extract_archive(archive, out, false);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), c.kind) << to_string(written.error());
    if (c.io_code) {
      ASSERT_NE(written.error().io(), nullptr);
      EXPECT_EQ(written.error().io()->code, c.io_code);
    }
  }
}

TEST_F(Extract, WriteFailureIsIo) {
  write_deflate_zip(archive, {{"a.txt", "aaa"}, {"b.txt", "bbb"}});
  os::ScopedFault full({.op = os::FsOp::Write, .path = out / "b.txt", .error = ENOSPC});
  auto written = extract_archive(archive, out, false);
  ASSERT_FALSE(written);
  EXPECT_EQ(to_string(written.error()), "No space left on device (os error 28)");
  EXPECT_EQ(read_file(out / "a.txt"), "aaa");
}

TEST_F(Extract, StatedSizesThatDoNotFitAreRefusedBeforeAnythingIsUnpacked) {
  fs::create_directories(out);
  const uint64_t free = *os::available_space(out);
  // Entries that each state almost 4 GiB (0xFFFFFFFF would call for a ZIP64 record), together more than the file system has free.
  std::vector<ZipEntrySpec> entries{dos_file("a.txt", "a")};
  for (uint64_t stated = 0; stated <= free; stated += 0xFFFFFFFEu) {
    ZipEntrySpec big = dos_file("big" + std::to_string(entries.size()) + ".bin", "x");
    big.stated_size = 0xFFFFFFFEu;
    entries.push_back(big);
  }
  write_stored_zip(archive, entries);
  auto written = extract_archive(archive, out, false);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), CoreErrorKind::InstallFailed);
  const std::string text = to_string(written.error());
  EXPECT_TRUE(text.starts_with("install failed: not enough free space to unpack the package: it needs " +
                               std::to_string(1 + (entries.size() - 1) * 0xFFFFFFFEull) + " bytes, "))
      << text;
  EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(Extract, AnEntryThatGrowsPastItsStatedSizeIsStopped) {
  // 8 MiB of zeros that say they are 1000 bytes: a bomb in small.
  write_deflate_zip(archive, {{"first.txt", std::string(1000, 'f')}, {"zeros.bin", std::string(8 << 20, '\0')}});
  state_unpacked_size(archive, 1000);
  auto written = extract_archive(archive, out, false);
  ASSERT_FALSE(written);
  EXPECT_EQ(to_string(written.error()), "the data of zeros.bin grows past its stated size of 1000 bytes");
  EXPECT_EQ(read_file(out / "first.txt"), std::string(1000, 'f'));
  EXPECT_LE(fs::file_size(out / "zeros.bin"), 1000u);
}

// ---- large archives, unpacked by several threads

// `count` small files in a few folders, named and filled by their position, with `extra` put in at `at`.
std::vector<ZipEntrySpec> many_files(size_t count, size_t at = 0, std::vector<ZipEntrySpec> extra = {}) {
  std::vector<ZipEntrySpec> entries;
  for (size_t i = 0; i < count; ++i) {
    if (i == at) entries.insert(entries.end(), extra.begin(), extra.end());
    entries.push_back(dos_file("set" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt",
                               std::string(1000 + i, static_cast<char>('a' + i % 26))));
  }
  return entries;
}

TEST_F(Extract, ANulInAStoredNameIsJudgedAsStoredNotAsLibzipShowsIt) {
  const std::string nul("\0", 1);
  struct Case {
    std::string name;  // as stored
    bool rbz;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"fx" + nul + "evil.txt", false, "ambiguous path is not allowed: fx" + nul + "evil.txt"},
      {"dir\\a" + nul + "b", true, "ambiguous path is not allowed: dir/a" + nul + "b"},
      {"C:/x" + nul, false, "absolute path is not allowed: C:/x" + nul},
  };
  for (const auto& c : cases) {
    for (bool many : {false, true}) {  // one thread, or several after the first pass
      SCOPED_TRACE(c.refusal + (many ? " (large archive)" : ""));
      fs::remove_all(out);
      std::vector<ZipEntrySpec> entries{dos_file("first.txt", "1"), dos_file(c.name, "evil")};
      if (many) entries = many_files(40, 20, entries);
      write_stored_zip(archive, entries);
      auto written = extract_archive(archive, out, c.rbz);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().kind(), CoreErrorKind::SecurityViolation);
      EXPECT_EQ(written.error().message(), c.refusal);
      for (const auto& entry : fs::recursive_directory_iterator(out))
        EXPECT_EQ(entry.path().filename().string().find("evil"), std::string::npos) << entry.path();
    }
  }
  // A real blank in a name is no NUL, also beside a name that a Unicode Path field spells differently.
  fs::remove_all(out);
  ZipEntrySpec spelled = dos_file("\x81" "ber.txt", "cp437 and utf-8");
  spelled.extra = unicode_path_extra(spelled.name, "über.txt");
  write_stored_zip(archive, {dos_file("fx evil.txt", "fine"), spelled});
  auto written = extract_archive(archive, out, false);
  ASSERT_TRUE(written) << to_string(written.error());
  EXPECT_EQ(read_file(out / "fx evil.txt"), "fine");
  EXPECT_EQ(read_file(out / "über.txt"), "cp437 and utf-8");
}

TEST_F(Extract, LargeArchiveWrittenWholeAndListedInEntryOrder) {
  std::vector<std::pair<std::string, std::string>> files{{"pack/", ""}, {"pack/empty/", ""}};
  std::vector<fs::path> expected;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "pack/d" + std::to_string(i / 20) + "/f" + std::to_string(i);
    files.emplace_back(name, std::string(static_cast<size_t>(i) * 97, static_cast<char>('0' + i % 10)));
    expected.push_back(out / name);
  }
  write_deflate_zip(archive, files);
  auto written = extract_archive(archive, out, false);
  ASSERT_TRUE(written) << to_string(written.error());
  EXPECT_EQ(written->paths(), expected);
  for (size_t i = 2; i < files.size(); ++i) ASSERT_EQ(read_file(out / files[i].first), files[i].second) << i;
  EXPECT_TRUE(fs::is_directory(out / "pack" / "empty"));
}

TEST_F(Extract, LargeArchiveFailsAtTheFirstBadEntryWithEveryEarlierOneWritten) {
  struct Case {
    const char* what;
    std::vector<ZipEntrySpec> bad;  // put in before file 50
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a traversing name", {dos_file("../evil", "x")}, "path traversal is not allowed: ../evil"},
      {"a link", {unix_symlink("link", "/etc/passwd")}, "symbolic links are not allowed: link"},
      {"an encrypted file", {ZipEntrySpec{.name = "s", .data = "x", .flags = kZipFlagEncrypted}},
       "No password provided"},
      {"a wrong checksum", {ZipEntrySpec{.name = "c", .data = "data", .crc_override = 1}}, "CRC error"},
      {"an encrypted file with a traversing name",
       {ZipEntrySpec{.name = "../s", .data = "x", .flags = kZipFlagEncrypted}}, "No password provided"},
      {"a checksum error before a traversing name",
       {ZipEntrySpec{.name = "c", .data = "data", .crc_override = 1}, dos_file("../evil", "x")}, "CRC error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out);
    write_stored_zip(archive, many_files(120, 50, c.bad));
    auto written = extract_archive(archive, out, false);
    ASSERT_FALSE(written);
    EXPECT_NE(to_string(written.error()).find(c.message), std::string::npos) << to_string(written.error());
    for (size_t i = 0; i < 50; ++i) {
      ASSERT_EQ(read_file(out / ("set" + std::to_string(i % 5)) / ("f" + std::to_string(i) + ".txt")),
                std::string(1000 + i, static_cast<char>('a' + i % 26)))
          << i;
    }
    EXPECT_FALSE(fs::exists(dir / "evil"));
    EXPECT_FALSE(fs::is_symlink(out / "link"));
  }
}

TEST_F(Extract, LargeArchiveReportsTheEarliestOfSeveralWriteFailures) {
  write_stored_zip(archive, many_files(120));
  os::ScopedFault late({.op = os::FsOp::Write, .path = out / "set0/f95.txt", .error = EIO});
  os::ScopedFault early({.op = os::FsOp::Write, .path = out / "set0/f20.txt", .error = ENOSPC});
  auto written = extract_archive(archive, out, false);
  ASSERT_FALSE(written);
  EXPECT_EQ(to_string(written.error()), "No space left on device (os error 28)");
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_TRUE(fs::exists(out / ("set" + std::to_string(i % 5)) / ("f" + std::to_string(i) + ".txt"))) << i;
  }
}

TEST_F(Extract, LargeArchiveWithCollidingNamesKeepsTheOrderOfWrites) {
  // A repeated name: the later entry wins, and both are listed.
  auto entries = many_files(100, 90, {dos_file("./same.txt", "second")});
  entries.insert(entries.begin() + 10, dos_file("same.txt", "first"));
  write_stored_zip(archive, entries);
  auto written = extract_archive(archive, out, false);
  ASSERT_TRUE(written) << to_string(written.error());
  EXPECT_EQ(written->size(), 102u);
  EXPECT_EQ(read_file(out / "same.txt"), "second");

  // A folder below an earlier file: the folder's entry fails as it would alone, after the file was written.
  fs::remove_all(out);
  write_stored_zip(archive, many_files(100, 60, {dos_file("set1/f6.txt/deeper.txt", "x")}));
  auto refused = extract_archive(archive, out, false);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().io(), nullptr);
  EXPECT_EQ(refused.error().io()->code, EEXIST);
  EXPECT_EQ(read_file(out / "set1" / "f6.txt"), std::string(1006, 'g'));
}

// The files and folders under a folder with their contents, as one text; the padding files left out.
std::string tree_text(const fs::path& root) {
  std::set<std::string> lines;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), root).string();
    if (name.starts_with("padding")) continue;
    lines.insert(it->is_directory() ? name + "/" : name + "=" + read_file(it->path()));
  }
  std::string text;
  for (const std::string& line : lines) text += line + " ";
  return text;
}

// A few entries whose names meet as files and folders, unpacked alone (too few entries for several threads) and
// followed by enough padding files to be unpacked by several threads: the same files, and the same failure.
TEST_F(Extract, NamesThatMeetAsFileAndFolderGiveTheSameResultWithOrWithoutThreads) {
  const std::vector<std::vector<ZipEntrySpec>> cases = {
      {dos_file("a/b", "1"), dos_file("a", "2")},        // a file where a folder already is
      {dos_file("a", "1"), dos_file("a/b", "2")},        // a folder needed where a file already is
      {dos_file("x/", ""), dos_file("x", "2")},          // a file over a folder entry
      {dos_file("k", "1"), dos_file("k/", "")},          // a folder entry over a file
      {dos_file("p/q/r", "1"), dos_file("p/q", "2")},    // a file over a deeper folder
      {dos_file("m/n/", ""), dos_file("m", "x")},        // a file over a folder made by a folder entry
      {dos_file("q", "1"), dos_file("q/./", "")},        // a folder entry over a file, spelt with a dot
      {dos_file("r/s", "1"), dos_file("r/s/t/", "")},    // a folder entry below a file
      {dos_file("./a", "1"), dos_file("a", "2")},        // one file spelt two ways: the later wins
      {dos_file("z/1", "1"), dos_file("z/./1", "2")},
      {dos_file("f1", "1"), unix_symlink("ln", "/etc"), dos_file("f2", "2")},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(n);
    const fs::path alone = dir / ("alone" + std::to_string(n));
    const fs::path padded = dir / ("padded" + std::to_string(n));
    write_stored_zip(archive, cases[n]);
    auto one_thread = extract_archive(archive, alone, false);
    std::vector<ZipEntrySpec> entries = cases[n];
    for (int i = 0; i < 64; ++i) entries.push_back(dos_file("padding" + std::to_string(i), "p"));
    write_stored_zip(archive, entries);
    auto threads = extract_archive(archive, padded, false);
    ASSERT_EQ(bool(one_thread), bool(threads));
    if (!one_thread) {
      EXPECT_EQ(to_string(threads.error()), to_string(one_thread.error()));
    }
    EXPECT_EQ(tree_text(padded), tree_text(alone));
  }
}

// Entries whose data does not come out as their headers state, put where a helper thread takes them (among many
// files) and alone (read by libzip in one thread): the same error, and the same files, either way.
TEST_F(Extract, DataThatDoesNotComeOutAsStatedFailsTheSameWithOrWithoutThreads) {
  struct Case {
    const char* what;
    ZipEntrySpec bad;
    std::string message;  // of the failure, in both
  };
  ZipEntrySpec wrong_crc{.name = "c.bin", .data = std::string(5000, 'c'), .crc_override = 7};
  ZipEntrySpec longer{.name = "l.bin", .data = std::string(3000, 'l'), .stated_size = 1000};
  ZipEntrySpec shorter{.name = "s.bin", .data = std::string(1000, 's'), .stated_size = 3000};
  const std::vector<Case> cases = {
      {"a wrong CRC", wrong_crc, "CRC error"},
      {"more data than stated", longer, "grows past its stated size of 1000 bytes"},
      {"less data than stated", shorter, ""},  // whatever libzip makes of it, the same with threads
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path alone = dir / (std::string("alone-") + c.bad.name);
    const fs::path padded = dir / (std::string("padded-") + c.bad.name);
    write_stored_zip(archive, {dos_file("first.txt", "1"), c.bad, dos_file("last.txt", "2")});
    auto one_thread = extract_archive(archive, alone, false);
    // Among 200 files, 150 before it: the helpers are well into the list when it comes.
    std::vector<ZipEntrySpec> entries;
    for (int i = 0; i < 200; ++i) {
      if (i == 150) entries.push_back(c.bad);
      entries.push_back(dos_file("padding" + std::to_string(i), std::string(2000, static_cast<char>('a' + i % 26))));
    }
    write_stored_zip(archive, entries);
    auto threads = extract_archive(archive, padded, false);
    ASSERT_EQ(bool(one_thread), bool(threads));
    if (!one_thread) {
      EXPECT_EQ(to_string(threads.error()), to_string(one_thread.error()));
      EXPECT_NE(to_string(threads.error()).find(c.message), std::string::npos) << to_string(threads.error());
      for (int i = 0; i < 150; ++i) ASSERT_TRUE(fs::exists(padded / ("padding" + std::to_string(i)))) << i;
    }
    EXPECT_EQ(fs::exists(padded / c.bad.name), fs::exists(alone / c.bad.name));
    if (fs::exists(alone / c.bad.name)) {
      EXPECT_EQ(read_file(padded / c.bad.name), read_file(alone / c.bad.name));
    }
  }

  // A deflate stream broken in the middle of an entry.
  const std::string big(300000, 'x');
  auto broken = [&](const fs::path& path, std::vector<std::pair<std::string, std::string>> files) {
    write_deflate_zip(path, files);
    std::string bytes = read_file(path);
    const size_t at = bytes.find("broken.bin");  // in its local header, which comes first
    ASSERT_NE(at, std::string::npos);
    bytes[at + 10 + 100] = static_cast<char>(~bytes[at + 10 + 100]);  // well inside its deflated data
    bytes[at + 10 + 101] = static_cast<char>(~bytes[at + 10 + 101]);
    write_file(path, bytes);
  };
  broken(archive, {{"first.txt", "1"}, {"broken.bin", big}});
  auto one_thread = extract_archive(archive, dir / "alone-deflate", false);
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 100; ++i) {
    if (i == 80) files.emplace_back("broken.bin", big);
    files.emplace_back("padding" + std::to_string(i), std::string(1000, 'p'));
  }
  broken(archive, files);
  auto threads = extract_archive(archive, dir / "padded-deflate", false);
  ASSERT_FALSE(one_thread);
  ASSERT_FALSE(threads);
  EXPECT_EQ(to_string(threads.error()), to_string(one_thread.error()));
}

// More entries than libzip is shown at once: the archive is read a slice of its central directory at a time, and
// every rule holds across the slices.
TEST_F(Extract, ArchiveOfManySlicesIsUnpackedWholeAndFailsAtItsFirstBadEntry) {
  constexpr size_t kFiles = 9000;  // three slices
  auto name_of = [](size_t i) { return "d" + std::to_string(i / 500) + "/f" + std::to_string(i) + ".txt"; };
  auto data_of = [](size_t i) { return std::to_string(i * 7919); };
  auto entries_with = [&](size_t at, std::vector<ZipEntrySpec> extra) {
    std::vector<ZipEntrySpec> entries;
    entries.reserve(kFiles + extra.size());
    for (size_t i = 0; i < kFiles; ++i) {
      if (i == at) entries.insert(entries.end(), extra.begin(), extra.end());
      entries.push_back(dos_file(name_of(i), data_of(i)));
    }
    return entries;
  };

  write_stored_zip(archive, entries_with(kFiles, {}));
  auto written = extract_archive(archive, out, false);
  ASSERT_TRUE(written) << to_string(written.error());
  ASSERT_EQ(written->size(), kFiles);
  for (size_t i = 0; i < kFiles; i += 997) {
    EXPECT_EQ((*written)[i], out / name_of(i));
    EXPECT_EQ(read_file(out / name_of(i)), data_of(i));
  }
  EXPECT_EQ((*written)[kFiles - 1], out / name_of(kFiles - 1));

  const std::string nul("\0", 1);
  struct Case {
    const char* what;
    size_t at;  // the bad entries go before this file
    std::vector<ZipEntrySpec> bad;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a traversing name in the second slice", 5000, {dos_file("../evil", "x")}, "path traversal is not allowed: ../evil"},
      {"a NUL in a name in the third slice", 8500, {dos_file("evil" + nul + ".txt", "x")},
       "ambiguous path is not allowed: evil" + nul + ".txt"},
      {"a link right after a slice begins", 4096, {unix_symlink("link", "/etc/passwd")},
       "symbolic links are not allowed: link"},
      {"a wrong CRC in the second slice", 6000, {ZipEntrySpec{.name = "c", .data = "data", .crc_override = 1}},
       "CRC error"},
      {"an encrypted entry in the third slice", 8200, {ZipEntrySpec{.name = "s", .data = "x", .flags = kZipFlagEncrypted}},
       "No password provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out);
    write_stored_zip(archive, entries_with(c.at, c.bad));
    auto refused = extract_archive(archive, out, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_string(refused.error()).find(c.message) == std::string::npos, false) << to_string(refused.error());
    for (size_t i = 0; i < c.at; i += 613) ASSERT_EQ(read_file(out / name_of(i)), data_of(i)) << i;
    ASSERT_EQ(read_file(out / name_of(c.at - 1)), data_of(c.at - 1));
    EXPECT_FALSE(fs::exists(dir / "evil"));
    EXPECT_FALSE(fs::is_symlink(out / "link"));
  }

  // Two bad entries: the one that comes first in the archive is reported, whichever pass meets it first (names are
  // judged before any data is read, data by the threads as they write).
  struct Pair {
    const char* what;
    ZipEntrySpec first, second;  // before files 5000 and 8500
    std::string message;
  };
  const std::vector<Pair> pairs = {
      {"bad data before a bad name", ZipEntrySpec{.name = "c", .data = "data", .crc_override = 1},
       dos_file("../evil", "x"), "CRC error"},
      {"a bad name before bad data", dos_file("../evil", "x"),
       ZipEntrySpec{.name = "c", .data = "data", .crc_override = 1}, "path traversal is not allowed: ../evil"},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.what);
    fs::remove_all(out);
    std::vector<ZipEntrySpec> entries = entries_with(8500, {p.second});
    entries.insert(entries.begin() + 5000, p.first);
    write_stored_zip(archive, entries);
    auto refused = extract_archive(archive, out, false);
    ASSERT_FALSE(refused);
    EXPECT_NE(to_string(refused.error()).find(p.message), std::string::npos) << to_string(refused.error());
    EXPECT_FALSE(fs::exists(dir / "evil"));
  }
}

// Archives of many entries that are not laid out plainly (something after the end record) are read by libzip
// whole, with the same result as a plain one.
TEST_F(Extract, ArchiveOfManyEntriesWithBytesAfterItsEndGivesTheSameFiles) {
  std::vector<ZipEntrySpec> entries;
  for (size_t i = 0; i < 4500; ++i) entries.push_back(dos_file("g" + std::to_string(i % 7) + "/e" + std::to_string(i), "v"));
  const std::string plain = make_stored_zip(entries);
  std::string commented = plain;
  commented[commented.size() - 2] = 5;  // the comment's length
  commented += "hello";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"plain", plain}, {"with a comment", commented}, {"with bytes after the end", plain + "trailing"}};
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    fs::remove_all(out);
    write_file(archive, bytes);
    auto written = extract_archive(archive, out, false);
    ASSERT_TRUE(written) << to_string(written.error());
    ASSERT_EQ(written->size(), entries.size());
    EXPECT_EQ(written->name(4499), "g5/e4499");
    EXPECT_EQ(read_file(out / "g5" / "e4499"), "v");
  }
}

// ---- archives after a prefix
//
// Bytes before an archive's first entry that its offsets do not count: the program of a self-extracting archive, or
// what some build tools put first. Where the end record lies says how many there are.

// 43 bytes that look like the local header of a file "stub-evil.txt" of no data, which must never be taken for one.
std::string stub() {
  std::string bytes("PK\x03\x04\x14\x00\x00\x00\x00\x00\x00\x00\x21\x00", 14);
  bytes.append(12, '\0');                // CRC, sizes
  bytes.append("\x0d\x00\x00\x00", 4);  // name length, extra length
  bytes.append("stub-evil.txt");
  return bytes;
}

// The relative paths of an extraction's written files.
std::vector<std::string> written_names(const WrittenFiles& written) {
  std::vector<std::string> names;
  for (size_t i = 0; i < written.size(); ++i) names.emplace_back(written.name(i));
  return names;
}

// An archive after a 43-byte prefix unpacks to what the archive alone unpacks to: small ones read by libzip alone,
// one of enough files for several threads, one of more entries than libzip is shown at once, with the end record
// plain and in the ZIP64 form.
TEST_F(Extract, AnArchiveAfterAPrefixUnpacksAsTheArchiveAlone) {
  const fs::path deflated = dir / "deflated.zip";
  write_deflate_zip(deflated, {{"docs/", ""}, {"docs/readme.txt", "read me"}, {"a.bin", std::string(100000, 'z')}});
  std::vector<ZipEntrySpec> slices;
  for (size_t i = 0; i < 5000; ++i) slices.push_back(dos_file("s" + std::to_string(i % 9) + "/e" + std::to_string(i), std::to_string(i)));
  const std::vector<ZipEntrySpec> two = {dos_file("x/one.txt", "1"), unix_file("two.txt", "22")};
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"deflated by libzip", read_file(deflated)},
      {"stored, ZIP64 end", with_zip64_end(make_stored_zip(two))},
      {"files for several threads", make_stored_zip(many_files(120))},
      {"more entries than a slice", make_stored_zip(slices)},
      {"more entries than a slice, ZIP64 end", with_zip64_end(make_stored_zip(slices))},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    const fs::path alone = dir / "alone", prefixed = dir / "prefixed";
    fs::remove_all(alone);
    fs::remove_all(prefixed);
    write_file(archive, bytes);
    auto expected = extract_archive(archive, alone, false);
    ASSERT_TRUE(expected) << to_string(expected.error());
    ASSERT_EQ(stub().size(), 43u);
    write_file(archive, stub() + bytes);
    for (const bool rbz : {false, true}) {
      auto written = extract_archive(archive, prefixed, rbz);
      ASSERT_TRUE(written) << to_string(written.error());
      EXPECT_EQ(written_names(*written), written_names(*expected));
      EXPECT_EQ(tree_text(prefixed), tree_text(alone));
      EXPECT_FALSE(fs::exists(prefixed / "stub-evil.txt"));
    }
  }
}

// A prefix does not make a broken archive readable: each is refused as it was, or, where only the prefix stood in
// the way, at the entry that is broken.
TEST_F(Extract, ABrokenArchiveAfterAPrefixIsStillRefused) {
  const std::string bytes = stub() + make_stored_zip({dos_file("a.txt", "aaa"), dos_file("b.txt", "bbb")});
  const size_t end = bytes.size() - 22;
  auto set32 = [](std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const size_t second_header = bytes.rfind(std::string("PK\x01\x02", 4));
  struct Case {
    const char* what;
    std::function<void(std::string&)> break_it;
    std::string text;
    bool first_made;  // a.txt is there afterwards (unpacked, or made before its data failed)
  };
  const std::vector<Case> cases = {
      {"cut short before its end record", [](std::string& b) { b.resize(b.size() - 10); }, "Not a zip archive", false},
      {"a directory offset past the file", [&](std::string& b) { set32(b, end + 16, 100000); },
       "Zip archive inconsistent", false},
      {"a directory larger than the room before the end record",
       [&](std::string& b) { set32(b, end + 12, static_cast<uint8_t>(b[end + 12]) + 100u); },
       "Zip archive inconsistent", false},
      {"more entries than the directory holds",
       [&](std::string& b) {
         b[end + 8] = 3;
         b[end + 10] = 3;
       },
       "Not a zip archive", false},
      // As libzip fails these entries without a prefix.
      {"a local header offset past the file", [&](std::string& b) { set32(b, second_header + 42, 100000); },
       "Invalid argument", true},
      {"offsets that count more than the prefix", [&](std::string& b) { set32(b, end + 16, 0); }, "CRC error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out);
    std::string broken = bytes;
    c.break_it(broken);
    write_file(archive, broken);
    auto written = extract_archive(archive, out, false);
    ASSERT_FALSE(written);
    EXPECT_EQ(to_string(written.error()), c.text);
    EXPECT_EQ(fs::exists(out / "a.txt"), c.first_made);
    EXPECT_FALSE(fs::exists(out / "stub-evil.txt"));
  }
}

// ---- names as text

// Each entry's name is read on its own: flagged UTF-8 as UTF-8, a Unicode Path field that matches its stored name as
// the field's UTF-8, other valid UTF-8 as UTF-8, anything else in GB18030 (the code page of Chinese Windows).
TEST_F(Extract, NamesAreReadAsTheirPackersWroteThem) {
  using namespace legacy_names;
  auto flagged = [](std::string name, std::string data) {
    ZipEntrySpec entry = dos_file(std::move(name), std::move(data));
    entry.flags = kZipFlagUtf8;
    return entry;
  };
  auto with_field = [](ZipEntrySpec entry, const std::string& crc_of, const std::string& utf8) {
    entry.extra = unicode_path_extra(crc_of, utf8);
    return entry;
  };
  struct Case {
    const char* what;
    std::vector<ZipEntrySpec> entries;
    bool rbz;
    std::string tree;  // tree_text of what was unpacked
  };
  const std::vector<Case> cases = {
      {"Chinese Windows: GBK without the flag",
       {dos_file(kMaterials, ""), dos_file(kWoodGrain, "wood"), dos_file(kReadme, "read"), dos_file(kTextures, "")},
       false, "材质包/ 材质包/木纹 01.jpg=wood 说明.txt=read 贴图/ "},
      {"7-Zip: ASCII, GBK and flagged UTF-8 in one folder",
       {dos_file("readme.txt", "a"), dos_file(kTextures, ""), dos_file(kBrickWall, "b"), flagged("贴图/한글.png", "k")},
       false, "readme.txt=a 贴图/ 贴图/砖墙.png=b 贴图/한글.png=k "},
      {"macOS: UTF-8 without the flag, from a Unix host",
       {unix_file("素材/", ""), unix_file("素材/Cafe\u0301 木纹.jpg", "m")}, false, "素材/ 素材/Cafe\u0301 木纹.jpg=m "},
      {"flagged UTF-8 beside a byte 0x81 without the flag",
       {flagged("中文.txt", "utf8"), dos_file("\x81" "ber.txt", "gb18030")}, false,
       "中文.txt=utf8 乥er.txt=gb18030 "},
      {"a Unicode Path field for a name the code page cannot hold",
       {with_field(dos_file("?.txt", "u"), "?.txt", "한글.txt"), with_field(dos_file(kReadme, "t"), kReadme, "說明.txt")},
       false, "說明.txt=t 한글.txt=u "},
      {"a Unicode Path field written for another name", {with_field(dos_file(kReadme, "s"), "other name", "别的.txt")},
       false, "说明.txt=s "},
      {"0x5C inside a character, in a zip package", {dos_file(kBackslashTrails + ".txt", "x")}, false,
       "淺誠衆禱.txt=x "},
      {"0x5C inside a character and as a separator, in an .rbz",
       {dos_file(kTable + "\\" + kBackslashTrails + ".rb", "x")}, true, "表/ 表/淺誠衆禱.rb=x "},
      {"GB18030's four-byte form", {dos_file(kFourByte + ".txt", "4")}, false, "𠀀.txt=4 "},
  };
  for (const auto& c : cases) {
    for (const bool many : {false, true}) {  // read by one thread, or by several after the first pass
      SCOPED_TRACE(std::string(c.what) + (many ? " (large archive)" : ""));
      fs::remove_all(out);
      write_stored_zip(archive, many ? many_files(40, 20, c.entries) : c.entries);
      auto written = extract_archive(archive, out, c.rbz);
      ASSERT_TRUE(written) << to_string(written.error());
      // The tree without the padding files of a large archive.
      std::string tree;
      const std::string whole = tree_text(out);
      for (size_t start = 0, end; (end = whole.find(' ', start)) != std::string::npos; start = end + 1) {
        const std::string line = whole.substr(start, end - start);
        if (!many || !line.starts_with("set")) tree += line + " ";
      }
      EXPECT_EQ(tree, c.tree);
      for (const std::string& name : written_names(*written)) EXPECT_TRUE(os::is_valid_utf8(name)) << name;
    }
  }
}

// A name that is no text is refused with its bytes shown, and one that is text is judged as that text.
TEST_F(Extract, ANameThatIsNoTextIsRefusedAndOneThatIsIsJudgedAsText) {
  using namespace legacy_names;
  const std::string nul("\0", 1);
  struct Case {
    const char* what;
    ZipEntrySpec entry;
    CoreErrorKind kind;
    std::string text;
    bool before_anything;  // refused before any entry is written
  };
  const std::vector<Case> cases = {
      {"neither UTF-8 nor GB18030", dos_file("\x81 bad.txt", "x"), CoreErrorKind::Zip,
       "an entry's name is neither UTF-8 nor GB18030: \"\\x81 bad.txt\"", false},
      {"bytes that GB18030 leaves out", dos_file("\x80\xFF", "x"), CoreErrorKind::Zip,
       "an entry's name is neither UTF-8 nor GB18030: \"\\x80\\xFF\"", false},
      {"a four-byte form that GB18030 does not assign", dos_file("\x84" "1" "\xA5" "0.txt", "x"), CoreErrorKind::Zip,
       "an entry's name is neither UTF-8 nor GB18030: \"\\x841\\xA50.txt\"", false},
      {"marked as UTF-8 but GBK", ZipEntrySpec{.name = kReadme, .data = "x", .flags = kZipFlagUtf8},
       CoreErrorKind::Zip, "an entry's name is marked as UTF-8 but is not UTF-8: \"\\xCB\\xB5\\xC3\\xF7.txt\"", true},
      {"a traversal spelled in GBK", dos_file(kTable + "/../" + kReadme, "x"), CoreErrorKind::SecurityViolation,
       "security violation: path traversal is not allowed: 表/../说明.txt", false},
      {"a NUL in a GBK name", dos_file(kTable + nul + ".txt", "x"), CoreErrorKind::SecurityViolation,
       "security violation: ambiguous path is not allowed: 表" + nul + ".txt", false},
  };
  for (const auto& c : cases) {
    for (const bool many : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (many ? " (large archive)" : ""));
      fs::remove_all(out);
      const std::vector<ZipEntrySpec> entries{dos_file("first.txt", "1"), c.entry};
      write_stored_zip(archive, many ? many_files(40, 20, entries) : entries);
      auto written = extract_archive(archive, out, false);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().kind(), c.kind);
      EXPECT_EQ(to_string(written.error()), c.text);
      EXPECT_EQ(fs::exists(out / "first.txt"), !c.before_anything);
    }
  }
}

// More entries than libzip is shown at once: the names of every slice are read the same way.
TEST_F(Extract, GbkNamesInEverySliceOfALargeArchive) {
  using namespace legacy_names;
  std::vector<ZipEntrySpec> entries;
  for (size_t i = 0; i < 9000; ++i)
    entries.push_back(dos_file(kTextures + std::to_string(i) + kReadme, std::to_string(i)));
  write_stored_zip(archive, entries);
  auto written = extract_archive(archive, out, false);
  ASSERT_TRUE(written) << to_string(written.error());
  ASSERT_EQ(written->size(), entries.size());
  for (size_t i = 0; i < entries.size(); i += 997) {
    const std::string name = "贴图/" + std::to_string(i) + "说明.txt";
    EXPECT_EQ(written->name(i), name);
    EXPECT_EQ(read_file(out / name), std::to_string(i));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_directory(out / "贴图"));
}

}  // namespace
}  // namespace castwell::core
