/*
 * Tests the compressed front-end table built into the program. It must hold exactly the page
 * build's four files, decompress each to the bytes on disk, match only whole keys, and give
 * nothing for a truncated, extended or corrupt stream. It must also decompress files larger than
 * its work buffers. The file also runs the embed tool on damaged page builds, and checks that the
 * Content-Security-Policy header merges SHA-256 script hashes into the configured policy, with
 * global hashes for every page and others per page.
 */
#include "castwell/shell/embedded_files.hpp"

#include <gtest/gtest.h>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <filesystem>
#include <functional>
#include <set>

#include "castwell/shell/app_context.hpp"
#include "castwell/desktop/base64.hpp"
#include "castwell/testing/temp_dir.hpp"

namespace castwell::shell {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> page_file(std::string_view key) {
  // Keys start with "/", so substr(1) makes the key relative. Joining an absolute path would
  // replace the page folder instead of extending it.
  return bytes_of(test_support::read_file(fs::path(CASTWELL_PAGE_DIR) / key.substr(1)));
}

// Returns the first key ending in ".js", or an empty string when there is none, and then later
// lookups fail.
std::string script_key() {
  for (const auto& file : embedded_file_entries(embedded_front_end()))
    if (file.key.ends_with(".js")) return std::string(file.key);
  return {};
}

TEST(EmbeddedFrontEnd, HoldsExactlyThePagesFourFilesAndGivesEachBackWhole) {
  const EmbeddedFrontEnd table = embedded_front_end();
  std::set<std::string> on_disk;
  // generic_string uses forward slashes, so on-disk names compare equal to table keys.
  for (const auto& entry : fs::recursive_directory_iterator(CASTWELL_PAGE_DIR))
    if (entry.is_regular_file()) on_disk.insert("/" + fs::relative(entry.path(), CASTWELL_PAGE_DIR).generic_string());
  std::set<std::string> keys;
  for (const auto& file : embedded_file_entries(table)) keys.insert(std::string(file.key));
  // Set equality catches both a file missing from the table and an extra entry.
  EXPECT_EQ(keys, on_disk);
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_TRUE(keys.contains("/index.html"));
  EXPECT_TRUE(keys.contains("/brand-logo.png"));

  for (const auto& file : embedded_file_entries(table)) {
    const auto plain = lookup_embedded_file(table, file.key);
    ASSERT_TRUE(plain) << file.key;
    const auto expected = page_file(file.key);
    EXPECT_EQ(*plain, expected) << file.key;
    // Checking for a non-empty file stops two empty results from counting as a match.
    EXPECT_FALSE(expected.empty()) << file.key;
  }
}

TEST(EmbeddedFrontEnd, ThePageLoadsTheEmbeddedScriptAndStyleSheet) {
  const auto html = lookup_embedded_file(embedded_front_end(), "/index.html").value();
  const std::string text(html.begin(), html.end());
  EXPECT_NE(text.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(text.find("<div id=\"app\"></div>"), std::string::npos);
  for (const auto& file : embedded_file_entries(embedded_front_end())) {
    if (!file.key.starts_with("/assets/")) continue;
    // Each asset must appear as crossorigin src="…" if it is a script, or href="…" otherwise,
    // using the exact key.
    EXPECT_NE(text.find("crossorigin " + std::string(file.key.ends_with(".js") ? "src" : "href") + "=\"" +
                          std::string(file.key) + "\""),
                std::string::npos)
          << file.key;
  }
}

TEST(EmbeddedFrontEnd, LookupMatchesWholeKeysOnly) {
  const EmbeddedFrontEnd table = embedded_front_end();
  // Wrong case, a missing leading slash, a trailing slash or space, a prefix, the empty key, "/"
  // alone and a doubled slash must all miss.
  for (const char* key : {"/INDEX.html", "/Index.html", "index.html", "/index.html/", "/index.htm", "/index.html ",
                          "", "/", "/assets/", "//index.html"})
    EXPECT_FALSE(lookup_embedded_file(table, key)) << '"' << key << '"';
  EXPECT_TRUE(lookup_embedded_file(table, "/index.html"));
}

TEST(EmbeddedFrontEnd, ADamagedStreamGivesNothingNeverAPrefix) {
  for (const auto& original : embedded_file_entries(embedded_front_end())) {
    const std::vector<std::uint8_t> stored(original.data.begin(), original.data.end());
    // Wraps the given bytes in a one-entry table under the same key, with empty global and
    // per-page hash lists, so only the data changes between lookups.
    auto lookup_with = [&](const std::vector<std::uint8_t>& data) {
      const EmbeddedFile files[] = {{original.key, data}};
      return lookup_embedded_file(EmbeddedFrontEnd{files, {}, {}}, original.key);
    };
    ASSERT_TRUE(lookup_with(stored)) << original.key;
    // Every proper prefix, from zero bytes up to one short, must fail. The decoder therefore has
    // to see the stream's end, not hand back what it has decoded so far.
    for (std::size_t length = 0; length < stored.size(); ++length) {
      const std::vector<std::uint8_t> truncated(stored.begin(), stored.begin() + static_cast<long>(length));
      ASSERT_FALSE(lookup_with(truncated)) << original.key << " cut to " << length << " bytes";
    }
    // A single extra byte after a complete stream must also fail, so the whole input has to be
    // consumed.
    auto trailing = stored;
    trailing.push_back(0);
    EXPECT_FALSE(lookup_with(trailing)) << original.key << " with a byte after its end";
  }
}

TEST(EmbeddedFrontEnd, ACorruptStreamGivesNothing) {
  // Brotli itself has no checksum: the bytes below are not a stream (an invalid window size in the header).
  const std::vector<std::uint8_t> garbage{0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34};
  const EmbeddedFile files[] = {{"/index.html", garbage}};
  EXPECT_FALSE(lookup_embedded_file(EmbeddedFrontEnd{files, {}, {}}, "/index.html"));
}

TEST(EmbeddedFrontEnd, DecompressesFilesLargerThanTheWorkBuffers) {
  // The build's files are small; this one goes through many rounds of the 4 KiB buffers both ways.
  std::string large;
  // A linear congruential generator with a fixed seed makes the data reproducible. Its top 8 bits
  // modulo 26 pick letters varied enough that the compressed size stays large.
  std::uint32_t seed = 12345;
  for (int i = 0; i < 60000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    large += static_cast<char>('a' + (seed >> 24) % 26);
  }
  // Starts at the encoder's worst-case bound, then shrinks to the size actually written.
  std::vector<std::uint8_t> stored(BrotliEncoderMaxCompressedSize(large.size()));
  std::size_t size = stored.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, large.size(),
                                    reinterpret_cast<const std::uint8_t*>(large.data()), &size, stored.data()));
  stored.resize(size);
  // Compressed input above 3 × 4096 bytes makes sure the input side really loops, not only the
  // output side.
  ASSERT_GT(stored.size(), 3 * 4096u);
  const EmbeddedFile files[] = {{"/big.js", stored}};
  EXPECT_EQ(lookup_embedded_file(EmbeddedFrontEnd{files, {}, {}}, "/big.js"), bytes_of(large));
}

// The build step that makes the table refuses a page build that is not exactly the four files.
TEST(EmbedTool, StopsTheBuildOnAnIncompletePage) {
  const std::string html =
      "<!doctype html><script type=\"module\" crossorigin src=\"/assets/a.js\"></script>"
      "<link rel=\"stylesheet\" crossorigin href=\"/assets/a.css\">";
  auto make_page = [&](const fs::path& dir) {
    test_support::write_file(dir / "index.html", html);
    test_support::write_file(dir / "assets" / "a.js", "export {};");
    test_support::write_file(dir / "assets" / "a.css", "body{}");
    test_support::write_file(dir / "brand-logo.png", "png");
  };
  auto run = [](const fs::path& dir) {
    // The tool runs through the shell with single-quoted paths and stderr discarded. A nonzero
    // status from std::system means it refused.
    const std::string command = std::string(CASTWELL_EMBED_TOOL) + " '" + dir.string() + "' '" +
                                (dir / "out.cpp").string() + "' 2>/dev/null";
    return std::system(command.c_str());
  };
  // Each case damages a fresh, intact page in exactly one way: a missing folder or file, an extra
  // file, an inline script or a second script tag.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
  } cases[] = {
      {"no page build at all", [](const fs::path& d) { fs::remove_all(d); }},
      {"no index.html", [](const fs::path& d) { fs::remove(d / "index.html"); }},
      {"no script", [](const fs::path& d) { fs::remove(d / "assets" / "a.js"); }},
      {"no logo", [](const fs::path& d) { fs::remove(d / "brand-logo.png"); }},
      {"a further file", [](const fs::path& d) { test_support::write_file(d / "assets" / "b.js", "x"); }},
      {"an inline script",
       [&](const fs::path& d) { test_support::write_file(d / "index.html", html + "<script>alert(1)</script>"); }},
      {"two scripts",
       [&](const fs::path& d) {
         test_support::write_file(d / "index.html", html + "<script type=\"module\" src=\"/assets/a.js\"></script>");
       }},
  };
  {
    // The intact page runs first, to prove the tool succeeds and emits the script key. The
    // failures below then come from each damage alone.
    test_support::TempDir dir;
    make_page(dir.path());
    ASSERT_EQ(run(dir.path()), 0);
    EXPECT_NE(test_support::read_file(dir / "out.cpp").find("\"/assets/a.js\""), std::string::npos);
  }
  for (const auto& c : cases) {
    test_support::TempDir dir;
    // The page sits in a subfolder so that "no page build at all" can delete it while the
    // temporary folder lives on.
    make_page(dir / "page");
    c.damage(dir / "page");
    EXPECT_NE(run(dir / "page"), 0) << c.what;
    // A refused build must leave no output file behind.
    EXPECT_FALSE(fs::exists(dir / "page" / "out.cpp")) << c.what;
  }
}

// Formats the digest as a CSP source: 32 bytes become 44 base64 characters, plus "'sha256-" (8)
// and a closing quote (1), which makes 53.
std::string sha256_source(const std::vector<std::uint8_t>& bytes) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return "'sha256-" + desktop::base64_encode(std::vector<std::uint8_t>(digest, digest + length)) + "'";
}

TEST(ContentSecurityPolicy, ThePageGetsTheConfiguredPolicyAndTheScriptsHash) {
  const EmbeddedFrontEnd table = embedded_front_end();
  const std::string hash = sha256_source(lookup_embedded_file(table, script_key()).value());
  ASSERT_EQ(hash.size(), 53u);

  // index.html gets exactly the script's hash. A page with no entry of its own, such as
  // other.html, gets the same single hash.
  const auto hashes = page_csp_hashes(table, "/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].kind, CspHashKind::Script);
  EXPECT_EQ(hashes[0].source, hash);
  const auto other = page_csp_hashes(table, "/other.html");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].source, hash);

  // The configured policy has no script-src, so a new "script-src 'self'" directive carrying the
  // hash is appended.
  EXPECT_EQ(content_security_policy_header(configured_content_security_policy(), table, "/index.html"),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; "
            "connect-src ipc: http://ipc.localhost http://127.0.0.1:1420; script-src 'self' " +
                hash);
}

// Global hashes join every page's policy, and a page's own hashes join only its policy. Each hash
// goes into the existing directive of its kind, after the global ones, and separators are
// normalised to "; " with the stray space before the ";" dropped.
TEST(ContentSecurityPolicy, HashesJoinDirectivesThatAlreadyExist) {
  const CspHash global[] = {{CspHashKind::Script, "'sha256-A'"}};
  const CspHash page_only[] = {{CspHashKind::Style, "'sha256-B'"}, {CspHashKind::Script, "'sha256-C'"}};
  const PageCspHashes pages[] = {{"/p.html", page_only}};
  const EmbeddedFrontEnd table{{}, global, pages};
  EXPECT_EQ(content_security_policy_header("default-src 'self';script-src 'self' blob: ; style-src 'self'", table,
                                           "/p.html"),
            "default-src 'self'; script-src 'self' blob: 'sha256-A' 'sha256-C'; style-src 'self' 'sha256-B'");
  // A page with no entry gets only the global hash, in a newly added script-src 'self' directive.
  EXPECT_EQ(content_security_policy_header("default-src 'self'", table, "/q.html"),
            "default-src 'self'; script-src 'self' 'sha256-A'");
}

}  // namespace
}  // namespace castwell::shell
