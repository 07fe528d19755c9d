/*
 * Tests reading the latest-release manifest: schema and version text plus optional windows and
 * macos artifacts, each with a download URL and an optional preview URL, checksum and size. Object
 * and positional array forms are both accepted, unknown keys are skipped, and the preview URL and
 * size each take a camelCase or a snake_case key. Refused inputs are matched by message prefix,
 * since every failure from bytes ends with its position.
 */
#include "castwell/core/manifest_json.hpp"

#include <string>

#include <gtest/gtest.h>

#include "castwell/testing/result_matchers.hpp"

namespace castwell::core {
namespace {

using test_support::FailedWithMessage;
using test_support::Succeeded;

// Wraps an artifact text as the windows value of a manifest with valid schema and version.
std::string with_windows(const std::string& artifact) {
  return R"({"schema":"castwell-installer/v1","version":"2.0.0","windows":)" + artifact + "}";
}

TEST(ReadLatestManifest, AcceptedShapes) {
  // The unknown `notes` and the nested unknown `linux` are skipped even though the latter holds a
  // number where a URL would be; a null previewUrl reads as absent.
  auto full = read_latest_manifest(
      R"({"schema":"castwell-installer/v1","version":"2.0.0","notes":[{"x":1}],
          "windows":{"downloadUrl":"https://d/w.zip","preview_url":"https://d/w.png","sha256":"ab","size_bytes":12,
                     "linux":{"downloadUrl":7}},
          "macos":{"downloadUrl":"https://d/m.zip","previewUrl":null,"sizeBytes":18446744073709551615}})");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(*full, (LatestManifest{"castwell-installer/v1", "2.0.0",
                                   LatestArtifact{"https://d/w.zip", "https://d/w.png", "ab", 12},
                                   LatestArtifact{"https://d/m.zip", std::nullopt, std::nullopt, UINT64_MAX}}));

  // Trailing whitespace after the document is accepted, and an empty download URL reads as an
  // empty string.
  auto bare = read_latest_manifest(with_windows(R"({"downloadUrl":""})") + " \r\n\t");
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(*bare, (LatestManifest{"castwell-installer/v1", "2.0.0", LatestArtifact{"", {}, {}, {}}, std::nullopt}));

  // The reader checks no values: any schema text, an empty version and a zero size read.
  auto loose = read_latest_manifest(R"({"schema":"","version":"","windows":null})");
  ASSERT_TRUE(loose);
  EXPECT_EQ(*loose, (LatestManifest{"", "", std::nullopt, std::nullopt}));

  // Array forms.
  auto two = read_latest_manifest(R"(["s","v"])");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (LatestManifest{"s", "v", std::nullopt, std::nullopt}));
  auto arrays = read_latest_manifest(R"(["s","v",null,["https://m"]])");
  ASSERT_TRUE(arrays);
  EXPECT_EQ(*arrays, (LatestManifest{"s", "v", std::nullopt, LatestArtifact{"https://m", {}, {}, {}}}));
}

TEST(ReadLatestManifest, SecondKeysFillTheSameField) {
  struct Case {
    const char* artifact;
    std::optional<std::string> preview;
    std::optional<uint64_t> size;
  };
  const Case cases[] = {
      {R"({"downloadUrl":"d","previewUrl":"p"})", "p", std::nullopt},
      {R"({"downloadUrl":"d","preview_url":"p"})", "p", std::nullopt},
      {R"({"downloadUrl":"d","sizeBytes":0})", std::nullopt, 0},
      {R"({"size_bytes":5,"downloadUrl":"d"})", std::nullopt, 5},
      {R"({"downloadUrl":"d","PreviewUrl":"p","SIZEBYTES":1})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto manifest = read_latest_manifest(with_windows(c.artifact));
    ASSERT_TRUE(manifest) << c.artifact << ": " << manifest.error().text();
    EXPECT_EQ(manifest->windows->preview_url, c.preview) << c.artifact;
    EXPECT_EQ(manifest->windows->size_bytes, c.size) << c.artifact;
  }
}

TEST(ReadLatestManifest, AnArtifactIsReadOnItsOwnInEitherForm) {
  // read_latest_artifact works as a document reader on its own, in either form.
  auto map = read_json_document(R"({"downloadUrl":"https://h/p.zip","size_bytes":7})", read_latest_artifact);
  ASSERT_TRUE(map) << map.error().text();
  EXPECT_EQ(map->download_url, "https://h/p.zip");
  EXPECT_EQ(map->size_bytes, 7u);
  // Positional elements are download URL, preview, checksum and size, so "ab" in the third slot is
  // the checksum.
  auto array = read_json_document(R"(["https://h/p.zip",null,"ab"])", read_latest_artifact);
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(array->sha256, "ab");
  // The length message counts 4 elements even though only the first is required.
  EXPECT_THAT(read_json_document("[]", read_latest_artifact),
              FailedWithMessage(::testing::HasSubstr("struct LatestArtifact with 4 elements")));
}

TEST(ReadLatestManifest, RefusedShapes) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // A field met twice under either of its keys fails naming the camelCase key; keys are
  // case-sensitive, so a wrong-case or snake_case download key leaves the field missing. A
  // byte-order mark before the document fails as a missing value.
  const Case cases[] = {
      {"{}", "missing field `schema`"},
      {R"({"version":"1"})", "missing field `schema`"},
      {R"({"schema":"s"})", "missing field `version`"},
      {R"({"schema":"s","version":1})", "invalid type: integer `1`, expected a string"},
      {R"({"schema":"s","schema":"s","version":"1"})", "duplicate field `schema`"},
      // A field met twice under either of its keys fails naming its first key, whatever the values.
      {with_windows(R"({"downloadUrl":"d","previewUrl":"p","preview_url":"p"})"), "duplicate field `previewUrl`"},
      {with_windows(R"({"downloadUrl":"d","preview_url":null,"previewUrl":"p"})"), "duplicate field `previewUrl`"},
      {with_windows(R"({"downloadUrl":"d","size_bytes":1,"sizeBytes":1})"), "duplicate field `sizeBytes`"},
      {with_windows(R"({"downloadUrl":"d","sizeBytes":1,"size_bytes":2})"), "duplicate field `sizeBytes`"},
      {with_windows(R"({"download_url":"d"})"), "missing field `downloadUrl`"},
      {with_windows(R"({"DownloadUrl":"d"})"), "missing field `downloadUrl`"},
      {with_windows(R"({"downloadUrl":"d","sizeBytes":18446744073709551616})"),
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {with_windows(R"({"downloadUrl":"d","sizeBytes":-1})"), "invalid value: integer `-1`, expected u64"},
      {with_windows(R"({"downloadUrl":"d","sizeBytes":1.5})"), "invalid type: floating point `1.5`, expected u64"},
      {with_windows(R"({"downloadUrl":"d","sizeBytes":1e3})"), "invalid type: floating point `1000.0`, expected u64"},
      {with_windows(R"({"downloadUrl":"d","sizeBytes":"12"})"), "invalid type: string \"12\", expected u64"},
      {with_windows(R"("https://d")"), "invalid type: string \"https://d\", expected struct LatestArtifact"},
      {with_windows("[]"), "invalid length 0, expected struct LatestArtifact with 4 elements"},
      {with_windows(R"(["d",null,null,null,null])"), "trailing characters"},
      {R"({"schema":"s","version":"1","macos":{"previewUrl":"p"}})", "missing field `downloadUrl`"},
      {R"({"schema":"s","version":"1","macos":"m"})", "invalid type: string \"m\", expected struct LatestArtifact"},
      {R"(["s"])", "invalid length 1, expected struct LatestManifest with 4 elements"},
      {R"(["s","v",null,null,null])", "trailing characters"},
      {"null", "invalid type: null, expected struct LatestManifest"},
      {"\xEF\xBB\xBF{}", "expected value"},
  };
  // Every failure from bytes carries its position after the message.
  for (const auto& c : cases) {
    // Only the start of the message is compared, since positions vary between cases.
    EXPECT_THAT(read_latest_manifest(c.body), FailedWithMessage(::testing::StartsWith(c.expected + " at line ")))
        << c.body;
  }
  // Empty input and text after the document must fail; their messages are not pinned.
  EXPECT_THAT(read_latest_manifest(""), ::testing::Not(Succeeded()));
  EXPECT_THAT(read_latest_manifest(R"({"schema":"s","version":"1"} x)"), ::testing::Not(Succeeded()));
}

}  // namespace
}  // namespace castwell::core
