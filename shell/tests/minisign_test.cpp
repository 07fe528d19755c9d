// Signatures made at test time with Debian's minisign, checked by the updater's verifier.
#include "castwell/shell/minisign.hpp"

#include <gtest/gtest.h>

#include <random>

#include "update_fixture.hpp"

namespace castwell::shell {
namespace {

using namespace fixture;

// Fixture with two minisign keys, ours and theirs, made in a temporary directory, and a
// 300000-byte archive of pseudo-random bytes to sign.
class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    ours = make_key(dir.path(), "ours");
    theirs = make_key(dir.path(), "theirs");
    // The fixed seed makes the archive the same on every run; the cast keeps the low byte of each
    // 32-bit draw.
    std::mt19937 random(7);
    std::string bytes(300000, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    test_support::write_file(archive, bytes);
  }

  // Parses the signature text, then verifies the file against ours only, so a signature by theirs
  // parses but is refused by key.
  Expected<void, std::string> verify(const std::string& signature_file, const fs::path& file) {
    auto signature = parse_minisign_signature(signature_file);
    if (!signature) return fail(signature.error());
    return verify_minisign(ours.key, *signature, file);
  }

  // dir is declared before archive, so it is built first and archive can be derived from it.
  test_support::TempDir dir;
  fs::path archive = dir / "castwell-0.1.7-linux-x86_64.tar.gz";
  SigningKey ours;
  SigningKey theirs;
};

TEST_F(Minisign, AcceptsTheDefaultAndTheLegacySignatureOfTheWholeFile) {
  const std::string hashed = sign(ours, archive);
  const std::string legacy = sign(ours, archive, true);
  // sign makes the prehashed form by default and the legacy form when passed true; the parsed flag
  // tells the two apart.
  EXPECT_TRUE(parse_minisign_signature(hashed)->prehashed);
  EXPECT_FALSE(parse_minisign_signature(legacy)->prehashed);
  for (const std::string& signature : {hashed, legacy}) {
    const auto checked = verify(signature, archive);
    EXPECT_TRUE(checked) << checked.error();
  }
  // The feed carries the file in base64, with or without its padding.
  std::string unpadded = feed_form(hashed);
  // The padded form must end in '=', or stripping would leave the same string and the unpadded
  // case would test nothing.
  ASSERT_TRUE(unpadded.ends_with('='));
  while (unpadded.ends_with('=')) unpadded.pop_back();
  for (const std::string& form : {feed_form(hashed), unpadded}) {
    const auto decoded = decode_feed_signature(form);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_TRUE(verify_minisign(ours.key, *decoded, archive));
  }
}

TEST_F(Minisign, RefusesEveryChangeAndEveryOtherSigner) {
  const std::string hashed = sign(ours, archive);
  const std::string legacy = sign(ours, archive, true);
  const std::string by_them = sign(theirs, archive);

  const fs::path changed = dir / "changed.tar.gz";
  std::string bytes = test_support::read_file(archive);
  // Flipping the lowest bit of one byte leaves the size unchanged, so only the content check can
  // catch it.
  bytes[123456] = static_cast<char>(bytes[123456] ^ 0x01);
  test_support::write_file(changed, bytes);

  std::string new_comment = hashed;
  // The 33 characters are replaced by 33 that differ only in case, so line lengths stay equal and
  // only the signature over the trusted comment can fail.
  new_comment.replace(new_comment.find("trusted comment: castwell release"), 33, "trusted comment: castwell RELEASE");
  // Their signature under our key id: the ids agree, the signature does not.
  auto record = desktop::base64_decode(by_them.substr(by_them.find('\n') + 1, 100)).value();
  // The 100 base64 characters of the second line decode to the record; the key id starts at offset
  // 2, after the two-byte algorithm tag, and is overwritten with ours.
  std::copy(ours.key.key_id_bytes.begin(), ours.key.key_id_bytes.end(), record.begin() + 2);
  std::string their_bytes_our_id = by_them;
  their_bytes_our_id.replace(by_them.find('\n') + 1, 100, desktop::base64_encode(record));

  struct Case {
    const char* what;
    std::string signature;
    fs::path file;
    const char* reason;
  } cases[] = {
      {"a changed byte, default signature", hashed, changed, "does not match its signature"},
      {"a changed byte, legacy signature", legacy, changed, "does not match its signature"},
      {"a changed trusted comment", new_comment, archive, "trusted comment does not match"},
      {"another key's signature", by_them, archive, "signed with a key other than the updater's"},
      {"another key's signature under our key id", their_bytes_our_id, archive, "does not match its signature"},
  };
  // Each case must fail with an error naming its own reason, so a refusal for the wrong cause is
  // caught.
  for (const auto& c : cases) {
    const auto checked = verify(c.signature, c.file);
    ASSERT_FALSE(checked) << c.what;
    EXPECT_NE(checked.error().find(c.reason), std::string::npos) << c.what << ": " << checked.error();
    // The page shows a refused package as a failed update, not as a network or publishing problem.
    EXPECT_EQ(page_reading(checked.error()), PageReading::Failed) << checked.error();
  }
}

TEST_F(Minisign, RefusesMalformedSignatureFiles) {
  const std::string good = sign(ours, archive);
  std::vector<std::string> lines;
  // Splits at each newline; good ends with one, so the loop yields four lines and stops when start
  // reaches the size.
  for (std::size_t start = 0; start < good.size();) {
    const std::size_t end = good.find('\n', start);
    lines.push_back(good.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  auto joined = [](std::vector<std::string> parts) {
    std::string text;
    for (const auto& part : parts) text += part + "\n";
    return text;
  };
  auto record = desktop::base64_decode(lines[1]).value();
  // Changing the second byte of the decoded record alters the algorithm tag while keeping a valid
  // length and valid base64.
  record[1] = 'x';
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"three lines", joined({lines[0], lines[1], lines[2]})},
      {"a fifth line", joined({lines[0], lines[1], lines[2], lines[3], ""})},
      {"no untrusted comment", joined({"comment: x", lines[1], lines[2], lines[3]})},
      {"no trusted comment", joined({lines[0], lines[1], "comment: x", lines[3]})},
      {"a short signature", joined({lines[0], lines[1].substr(0, 60), lines[2], lines[3]})},
      {"not base64", joined({lines[0], "*" + lines[1].substr(1), lines[2], lines[3]})},
      {"an unknown algorithm", joined({lines[0], desktop::base64_encode(record), lines[2], lines[3]})},
      {"a short global signature", joined({lines[0], lines[1], lines[2], lines[3].substr(0, 40)})},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_minisign_signature(c.text);
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_TRUE(parsed.error().starts_with("the signature is malformed: ")) << c.what << ": " << parsed.error();
    EXPECT_EQ(page_reading(parsed.error()), PageReading::Failed) << parsed.error();
  }
  // A missing final newline and CRLF endings are both accepted; only a wrong line count or wrong
  // content is refused.
  EXPECT_TRUE(parse_minisign_signature(joined(lines).substr(0, good.size() - 1)));  // no final line end
  std::string crlf;
  for (const auto& line : lines) crlf += line + "\r\n";
  EXPECT_TRUE(parse_minisign_signature(crlf));
  EXPECT_FALSE(decode_feed_signature("not base64!"));
}

TEST_F(Minisign, AKeyWhoseIdMinisignWritesWithoutLeadingZerosMakesAWorkingSetting) {
  // One key in sixteen has an id whose first hexadecimal digit is 0, which minisign's public key file leaves out;
  // the setting always holds all 16 digits.
  SigningKey short_id;
  // At one key in sixteen, all 400 tries missing has chance (15/16)^400, about 6e-12.
  for (int attempt = 0; attempt < 400; ++attempt) {
    short_id = make_key(dir.path(), "short");
    // The first 55 characters span the public key comment up to a full-length id, so a line end
    // among them shows the id was written short.
    const std::string comment = test_support::read_file(short_id.public_file).substr(0, 55);
    if (comment.find('\n') != std::string::npos) break;  // fewer than 16 digits
  }
  // Asserted so that a run with no short id fails instead of quietly testing an ordinary key.
  ASSERT_EQ(short_id.key.key_id.front(), '0') << test_support::read_file(short_id.public_file);
  // The setting keeps a fixed length, so an id written without its leading zero would show here as
  // a shorter string.
  EXPECT_EQ(short_id.setting.size(), 152u);
  const auto signature = parse_minisign_signature(sign(short_id, archive));
  ASSERT_TRUE(signature);
  EXPECT_TRUE(verify_minisign(short_id.key, *signature, archive));

  // The tool's own public key file in base64 (padded, and without the colon of the setting's comment) is refused.
  const std::string file = test_support::read_file(ours.public_file);
  EXPECT_FALSE(desktop::parse_updater_public_key(
      desktop::base64_encode(std::vector<std::uint8_t>(file.begin(), file.end()))));
}

}  // namespace
}  // namespace castwell::shell
