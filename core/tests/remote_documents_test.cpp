// Catalog files, fetched catalogs and installer manifests: the order of checks and the kind of each failure.
#include "castwell/core/remote_documents.hpp"

#include <gtest/gtest.h>

#include "castwell/core/catalog_json.hpp"
#include "castwell/testing/https_server.hpp"
#include "castwell/testing/result_matchers.hpp"
#include "castwell/testing/temp_dir.hpp"
#include "valid_item.hpp"

namespace castwell::core {
namespace {

using test_support::error_message;
using test_support::FailedWithMessage;
using test_support::HttpsResponse;
using test_support::HttpsServer;
using test_support::Succeeded;
using test_support::TempDir;
using test_support::write_file;

// The tests compare what they load or fetch against a fresh call of this function, so it has to
// build the same catalog each time: schema version 1 and one valid item sized 10 bytes.
Catalog sample_catalog() {
  CatalogItem item = valid_item();
  item.size_bytes = 10;
  Catalog catalog;
  catalog.schema_version = 1;
  catalog.items.push_back(item);
  return catalog;
}

// The pretty form followed by newline, blanks and CRLF must still load and compare equal to the
// original, so whitespace after the document is accepted and serialization round-trips.
TEST(LoadCatalogFile, ReadsAValidCatalogAndAllowsTrailingWhitespace) {
  TempDir dir;
  const Catalog catalog = sample_catalog();
  write_file(dir / "catalog.json", serialize_catalog_pretty(catalog) + "\n  \r\n");
  auto loaded = load_catalog_file(dir / "catalog.json");
  ASSERT_THAT(loaded, Succeeded());
  EXPECT_EQ(*loaded, catalog);
}

// Each case fails at a different check and must report its own kind: a byte order mark or trailing
// non-blank text is a Json failure, the Latin-1 byte is an Io failure rather than a Json one, and
// a well-formed document with schema version 2 is InvalidCatalog.
TEST(LoadCatalogFile, FailureKindsInOrder) {
  TempDir dir;
  const std::string good = serialize_catalog(sample_catalog());
  Catalog v2 = sample_catalog();
  v2.schema_version = 2;
  struct Case {
    const char* name;
    std::string contents;
    CoreErrorKind kind;
    std::string text;  // the display text, or empty to check only the kind
  };
  const std::vector<Case> cases = {
      {"bom.json", "\xEF\xBB\xBF" + good, CoreErrorKind::Json, ""},
      {"trailing.json", good + " x", CoreErrorKind::Json, ""},
      {"latin1.json", "{\"schema_version\":1,\"items\":[],\"x\":\"\xE9\"}", CoreErrorKind::Io, ""},
      {"v2.json", serialize_catalog(v2), CoreErrorKind::InvalidCatalog, "invalid catalog: unsupported schema version 2"},
  };
  // Each case gets its own file in the same folder, so bom.json is still there for the position
  // check below.
  for (const auto& c : cases) {
    write_file(dir / c.name, c.contents);
    auto loaded = load_catalog_file(dir / c.name);
    ASSERT_FALSE(loaded) << c.name;
    // The error message is streamed alongside the case name so that a wrong kind shows what was
    // actually reported.
    EXPECT_EQ(loaded.error().kind(), c.kind) << c.name << ": " << error_message(loaded.error());
    if (!c.text.empty()) {
      EXPECT_THAT(loaded, FailedWithMessage(c.text));
    }
  }
  auto bom = load_catalog_file(dir / "bom.json");
  ASSERT_NE(bom.error().json(), nullptr);
  EXPECT_EQ(bom.error().json()->line, 1u);
  EXPECT_EQ(bom.error().json()->column, 1u);
  // A file that does not exist is reported as Io, the same kind as the undecodable Latin-1 file.
  auto missing = load_catalog_file(dir / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreErrorKind::Io);
}

// `text` followed by blanks up to `size` bytes: a valid document of any length.
std::string padded_to(std::string text, size_t size) {
  // Pads with blanks when size is larger than the text; every caller here passes a size at least
  // as long as the serialized catalog, since a smaller one would cut the text.
  text.resize(size, ' ');
  return text;
}

// A document exactly kMaxCatalogDocumentBytes long loads, so the bound is inclusive; one blank
// more is refused.
TEST(LoadCatalogFile, AFileLongerThanTheBoundIsRefusedAsUnreadable) {
  TempDir dir;
  const std::string good = serialize_catalog(sample_catalog());
  write_file(dir / "at-bound.json", padded_to(good, kMaxCatalogDocumentBytes));
  ASSERT_THAT(load_catalog_file(dir / "at-bound.json"), Succeeded());

  // Past the bound by a blank, by a gigabyte that is never written (a sparse file), and a device that never ends
  // and states no size: each is a file-system error, as a file that cannot be read is.
  write_file(dir / "over-bound.json", padded_to(good, kMaxCatalogDocumentBytes + 1));
  // The sparse file reports a size of 1 << 30 bytes, one gigabyte, without that data ever being
  // written.
  write_file(dir / "sparse.json", good);
  std::filesystem::resize_file(dir / "sparse.json", std::uint64_t{1} << 30);
  // All three must fail with the same Io kind and message, including /dev/zero, which states no
  // size, so refusal cannot depend only on a size given up front.
  for (const std::filesystem::path& path :
       {dir / "over-bound.json", dir / "sparse.json", std::filesystem::path("/dev/zero")}) {
    auto loaded = load_catalog_file(path);
    ASSERT_FALSE(loaded) << path;
    EXPECT_EQ(loaded.error().kind(), CoreErrorKind::Io) << path;
    EXPECT_THAT(loaded, FailedWithMessage("File too large (os error 27)")) << path;
  }
}

// Each test gets its own HttpsServer; source() turns one of its paths into a RemoteSource that
// trusts only the server's CA file and has a five-second limit.
class RemoteDocumentsTest : public ::testing::Test {
 protected:
  RemoteSource source(const std::string& path) {
    // Trust names the test server's CA file; the clock is left at its default.
    const HttpSettings trusting{.trust = HttpTrust{server.ca_file(), {}}, .clock = {}};
    auto s = remote_source(server.url(path), trusting, std::chrono::seconds(5));
    EXPECT_TRUE(s);
    return *s;
  }
  HttpsServer server;
};

// A fetched catalog must equal the same sample that the file tests load.
TEST_F(RemoteDocumentsTest, FetchesAValidCatalog) {
  server.serve("/catalog.json", HttpsResponse::bytes(serialize_catalog(sample_catalog())));
  auto catalog = fetch_catalog(source("/catalog.json"));
  ASSERT_THAT(catalog, Succeeded());
  EXPECT_EQ(*catalog, sample_catalog());
}

// Transport and decoding failures come back as HttpError kinds, Status for the 404 and Decode for
// the HTML page, while a document that parses but breaks a catalog rule keeps the plain
// invalid-catalog message.
TEST_F(RemoteDocumentsTest, CatalogFailuresAreHttpUnlessARuleFails) {
  Catalog v2 = sample_catalog();
  v2.schema_version = 2;
  server.serve("/missing.json", HttpsResponse::status_only(404, "not here"));
  server.serve("/page.json", HttpsResponse::bytes("<!doctype html><html></html>"));
  server.serve("/v2.json", HttpsResponse::bytes(serialize_catalog(v2)));

  auto missing = fetch_catalog(source("/missing.json"));
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().http(), nullptr);
  EXPECT_EQ(missing.error().http()->kind, HttpError::Kind::Status);

  auto page = fetch_catalog(source("/page.json"));
  ASSERT_FALSE(page);
  ASSERT_NE(page.error().http(), nullptr);
  EXPECT_EQ(page.error().http()->kind, HttpError::Kind::Decode);
  // The Decode message includes the JSON parser's position in the body.
  EXPECT_THAT(page, FailedWithMessage(::testing::HasSubstr("at line 1 column")));

  auto v2_result = fetch_catalog(source("/v2.json"));
  ASSERT_FALSE(v2_result);
  EXPECT_THAT(v2_result, FailedWithMessage("invalid catalog: unsupported schema version 2"));
}

// A Windows artifact carrying all four fields; the digest is 64 'b' characters and the size is
// 2048.
const std::string kArtifact =
    R"({"downloadUrl":"https://dl.vorn.test/tool-2.zip","previewUrl":"https://dl.vorn.test/tool-2.png",)"
    R"("sha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","sizeBytes":2048})";

// Builds a manifest with a schema, version 2.0.0, an optional windows value (left out when empty)
// and extra text pasted in before the closing brace, so extra must begin with a comma;
// manifest_text("s", "") gives {"schema":"s","version":"2.0.0"}.
std::string manifest_text(const std::string& schema, const std::string& windows, const std::string& extra = "") {
  std::string text = R"({"schema":")" + schema + R"(","version":"2.0.0")";
  if (!windows.empty()) text += R"(,"windows":)" + windows;
  return text + extra + "}";
}

// The macos artifact is ignored. For /moved.json, manifest_url is the address that was asked for,
// not the redirect target.
TEST_F(RemoteDocumentsTest, BuildsTheReleaseFromTheWindowsArtifactUnderTheSourceLocation) {
  server.serve("/installer.json",
               HttpsResponse::bytes(manifest_text("castwell-installer/v1", kArtifact,
                                                  R"(,"macos":{"downloadUrl":"https://dl.vorn.test/mac.zip"})")));
  server.serve("/moved.json", HttpsResponse::redirect(server.url("/installer.json")));
  for (const char* path : {"/installer.json", "/moved.json"}) {
    auto release = fetch_latest_release(source(path));
    ASSERT_THAT(release, Succeeded()) << path;
    EXPECT_EQ(release->manifest_url, server.url(path));
    EXPECT_EQ(release->version, "2.0.0");
    EXPECT_EQ(release->download_url, "https://dl.vorn.test/tool-2.zip");
    EXPECT_EQ(release->preview_url, "https://dl.vorn.test/tool-2.png");
    EXPECT_EQ(release->sha256, std::string(64, 'b'));
    EXPECT_EQ(release->size_bytes, 2048u);
  }
  // Without digest and size the release still passes its rules; installing it is refused later.
  server.serve("/bare.json", HttpsResponse::bytes(manifest_text(
                                 "castwell-installer/v1", R"({"downloadUrl":"https://dl.vorn.test/tool-2.zip"})")));
  // A windows artifact with only a download URL passes; sha256 and size_bytes come back as empty
  // optionals.
  auto bare = fetch_latest_release(source("/bare.json"));
  ASSERT_THAT(bare, Succeeded());
  EXPECT_FALSE(bare->sha256);
  EXPECT_FALSE(bare->size_bytes);
}

// The first two cases have both a wrong schema and no usable windows artifact, and report the
// artifact, so that check runs first. The schema is compared exactly, so a capital letter or a
// trailing space fails, and it is quoted in the message.
TEST_F(RemoteDocumentsTest, ManifestRulesInOrder) {
  struct Case {
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {manifest_text("other/v9", ""), "invalid catalog: installer manifest has no windows artifact"},
      {manifest_text("other/v9", "null"), "invalid catalog: installer manifest has no windows artifact"},
      {manifest_text("Castwell-installer/v1", kArtifact),
       "invalid catalog: unsupported installer manifest schema 'Castwell-installer/v1'"},
      {manifest_text("castwell-installer/v1 ", kArtifact),
       "invalid catalog: unsupported installer manifest schema 'castwell-installer/v1 '"},
  };
  for (const auto& c : cases) {
    server.serve("/installer.json", HttpsResponse::bytes(c.body));
    auto release = fetch_latest_release(source("/installer.json"));
    ASSERT_FALSE(release) << c.body;
    EXPECT_THAT(release, FailedWithMessage(c.text));
  }
  // A plain http download URL fails as UnsupportedUrl, not as an invalid catalog.
  server.serve("/installer.json",
               HttpsResponse::bytes(manifest_text("castwell-installer/v1", R"({"downloadUrl":"http://dl.vorn.test/a.zip"})")));
  auto plain = fetch_latest_release(source("/installer.json"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind(), CoreErrorKind::UnsupportedUrl);
}

// A server error and a body that isn't JSON are both Http failures for manifests, as they are for
// catalogs.
TEST_F(RemoteDocumentsTest, ManifestTransportAndDecodingFailuresAreHttp) {
  server.serve("/gone.json", HttpsResponse::status_only(500));
  server.serve("/page.json", HttpsResponse::bytes("<html>"));
  for (const char* path : {"/gone.json", "/page.json"}) {
    auto release = fetch_latest_release(source(path));
    ASSERT_FALSE(release) << path;
    EXPECT_EQ(release.error().kind(), CoreErrorKind::Http) << path;
  }
}

TEST_F(RemoteDocumentsTest, BodiesLongerThanTheBoundAreRefusedBeforeTheyAreHeld) {
  const std::string manifest = manifest_text("castwell-installer/v1", kArtifact);
  const std::string catalog = serialize_catalog(sample_catalog());
  // Reduces both fetches to Result<void>, so one loop covers manifests and catalogs; TRY returns
  // the error early.
  const auto fetched = [&](const std::string& path) -> Result<void> {
    if (path.starts_with("/manifest")) {
      TRY(fetch_latest_release(source(path)));
    } else {
      TRY(fetch_catalog(source(path)));
    }
    return {};
  };
  // Manifests and catalogs share the same byte bound, and each gets an at-bound, an over-bound and
  // an endless body.
  for (const auto& [name, document] : {std::pair{"/manifest", manifest}, std::pair{"/catalog", catalog}}) {
    server.serve(std::string(name) + "-at-bound",
                 HttpsResponse::bytes(padded_to(document, kMaxCatalogDocumentBytes)));
    server.serve(std::string(name) + "-over-bound",
                 HttpsResponse::bytes(padded_to(document, kMaxCatalogDocumentBytes + 1)));
    // The Endless fault sends the body without a stated length, and it is still expected to fail
    // as TooLarge, like the over-bound body.
    HttpsResponse endless = HttpsResponse::bytes(document + std::string(65536, ' '));
    endless.fault = test_support::HttpsFault::Endless;  // no stated length
    server.serve(std::string(name) + "-endless", endless);

    // The at-bound body succeeds, so the bound on fetched bodies is inclusive, as it is for files.
    EXPECT_THAT(fetched(std::string(name) + "-at-bound"), Succeeded()) << name;
    for (const char* refused : {"-over-bound", "-endless"}) {
      auto result = fetched(std::string(name) + refused);
      ASSERT_FALSE(result) << name << refused;
      ASSERT_NE(result.error().http(), nullptr) << name << refused;
      EXPECT_EQ(result.error().http()->kind, HttpError::Kind::TooLarge) << name << refused;
      // The message names the limit in bytes, so a change to the bound also changes this expected
      // text.
      EXPECT_THAT(result, FailedWithMessage(::testing::HasSubstr("larger than 16777216 bytes"))) << name << refused;
    }
  }
}

}  // namespace
}  // namespace castwell::core
