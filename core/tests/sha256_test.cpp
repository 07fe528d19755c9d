#include "castwell/core/sha256.hpp"

#include <gtest/gtest.h>

#include "castwell/testing/temp_dir.hpp"

namespace castwell::core {
namespace {

TEST(Sha256File, DigestsOfKnownContents) {
  testing::TempDir dir;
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
    testing::write_file(path, c.contents);
    EXPECT_EQ(sha256_file(path).value(), c.digest);
  }
}

TEST(Sha256File, MissingFileIsAnIoError) {
  testing::TempDir dir;
  const auto result = sha256_file(dir / "missing");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreErrorKind::Io);
  EXPECT_EQ(to_string(result.error()), "No such file or directory (os error 2)");
}

TEST(DigestMatches, IgnoresAsciiCaseOnlyAndNeedsEqualLength) {
  EXPECT_TRUE(digest_matches("ABCdef", "abcdef"));
  EXPECT_FALSE(digest_matches("abcde", "abcdef"));
  EXPECT_FALSE(digest_matches("abcdeg", "abcdef"));
  EXPECT_TRUE(digest_matches("", ""));
}

}  // namespace
}  // namespace castwell::core
