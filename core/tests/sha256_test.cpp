#include "castwell/core/sha256.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "castwell/os/fault.hpp"
#include "castwell/os/fs.hpp"
#include "castwell/testing/temp_dir.hpp"

namespace castwell::core {
namespace {

TEST(Sha256File, DigestsOfKnownContents) {
  test_support::TempDir dir;
  struct Case {
    std::string contents;
    std::string digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Larger than one 64 KiB read.
      {std::string(70000, 'a'), "66915c0872933db504e7578828dd85b7e74a4e0a061f9756793b89c4151bd4b5"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto path = dir / ("f" + std::to_string(n++));
    test_support::write_file(path, c.contents);
    EXPECT_EQ(sha256_file(path).value(), c.digest);
  }
}

TEST(Sha256File, MissingFileIsAnIoError) {
  test_support::TempDir dir;
  const auto result = sha256_file(dir / "missing");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreErrorKind::Io);
  EXPECT_EQ(to_string(result.error()), "No such file or directory (os error 2)");
}

TEST(Sha256Stream, PiecesAndFilePrefixesGiveTheDigestOfTheWhole) {
  test_support::TempDir dir;
  const std::string data = std::string(70000, 'a') + "tail";
  const auto path = dir / "data";
  test_support::write_file(path, data);
  const std::string whole = sha256_file(path).value();

  Sha256Stream pieces;
  for (size_t at = 0; at < data.size(); at += 4096) pieces.update(std::string_view(data).substr(at, 4096));
  EXPECT_EQ(pieces.finish(), whole);
  // The stream starts afresh after finish.
  EXPECT_EQ(pieces.finish(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // The first part from the file, more than one read of it, and the rest given as bytes.
  Sha256Stream resumed;
  ASSERT_TRUE(resumed.update_from_file(path, 69000));
  resumed.update(std::string_view(data).substr(69000));
  EXPECT_EQ(resumed.finish(), whole);
}

TEST(Sha256Stream, AFileShorterThanThePartAskedForIsAnIoError) {
  test_support::TempDir dir;
  test_support::write_file(dir / "short", "abc");
  Sha256Stream stream;
  auto added = stream.update_from_file(dir / "short", 4);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind(), CoreErrorKind::Io);
  auto missing = stream.update_from_file(dir / "missing", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()), "No such file or directory (os error 2)");
}

// A file written in pieces by one thread while a follower hashes it: the digest of the whole file, whatever was on
// disk before, however the pieces fall against the follower's reads, and whether it is finished or dropped midway.
TEST(FileDigestFollower, GivesTheDigestOfTheWholeFileAsWritten) {
  test_support::TempDir dir;
  std::string data(3 * 1024 * 1024 + 4321, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  struct Case {
    const char* what;
    size_t on_disk;  // bytes there before the follower starts
    size_t piece;    // the writer's pieces
  };
  const Case cases[] = {
      {"fresh, small pieces", 0, 4096},       {"fresh, pieces of 64 KiB", 0, 65536},
      {"resumed at an odd offset", 1000003, 65536}, {"resumed, one large piece", 70000, 1 << 21},
      {"everything on disk already", data.size(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir / "part";
    test_support::write_file(path, std::string_view(data).substr(0, c.on_disk));
    auto out = os::open_append(path, false);
    ASSERT_TRUE(out);
    auto follower = FileDigestFollower::start(path, c.on_disk);
    ASSERT_TRUE(follower) << to_string(follower.error());
    std::thread writer([&] {
      for (size_t at = c.on_disk; at < data.size(); at += c.piece) {
        const size_t n = std::min(c.piece, data.size() - at);
        ASSERT_TRUE(out->write_all(data.data() + at, n));
        follower->written(at + n);
      }
    });
    writer.join();
    ASSERT_TRUE(out->close());
    auto digest = follower->finish();
    ASSERT_TRUE(digest) << to_string(digest.error());
    EXPECT_EQ(*digest, sha256_file(path).value());
  }

  // Dropped without finishing, while the writer is still reporting: it stops and leaves nothing running.
  const auto path = dir / "dropped";
  test_support::write_file(path, data);
  {
    auto follower = FileDigestFollower::start(path, 0);
    ASSERT_TRUE(follower);
    follower->written(data.size() / 2);
  }
}

TEST(FileDigestFollower, AFileThatCannotBeReadAsFarAsReportedIsAnIoError) {
  test_support::TempDir dir;
  const auto path = dir / "part";
  test_support::write_file(path, std::string(500000, 'x'));
  {
    // Reported longer than it is (cut behind the writer's back).
    auto follower = FileDigestFollower::start(path, 400000);
    ASSERT_TRUE(follower);
    follower->written(600000);
    auto digest = follower->finish();
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().kind(), CoreErrorKind::Io);
  }
  {
    os::ScopedFault unreadable({.op = os::FsOp::Read, .path = path, .error = EIO});
    auto follower = FileDigestFollower::start(path, 500000);
    ASSERT_TRUE(follower);
    auto digest = follower->finish();
    ASSERT_FALSE(digest);
    EXPECT_EQ(to_string(digest.error()), "Input/output error (os error 5)");
  }
  auto missing = FileDigestFollower::start(dir / "missing", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()), "No such file or directory (os error 2)");
}

TEST(DigestMatches, IgnoresAsciiCaseOnlyAndNeedsEqualLength) {
  EXPECT_TRUE(digest_matches("ABCdef", "abcdef"));
  EXPECT_FALSE(digest_matches("abcde", "abcdef"));
  EXPECT_FALSE(digest_matches("abcdeg", "abcdef"));
  EXPECT_TRUE(digest_matches("", ""));
}

}  // namespace
}  // namespace castwell::core
