/*
 * Tests the updater public key setting in three ways: a fresh libsodium Ed25519 key pair with a
 * random 8-byte id is formatted and read back, the key compiled into the product must parse, and
 * altered settings must be refused. Each refused setting is built from a good one by
 * base64-decoding it into its comment line and key line and changing one thing, so every case
 * differs from a valid setting in a single way.
 */
#include "castwell/desktop/updater_key.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>

#include "castwell/desktop/base64.hpp"
#include "castwell/shell/product_settings.hpp"

namespace castwell::shell {
namespace {

using desktop::base64_decode;
using desktop::base64_encode;
using desktop::format_updater_public_key;
using desktop::parse_updater_public_key;

// Holds only what the setting carries, an 8-byte key id and a 32-byte public key; make_key_pair
// discards the secret key.
struct KeyPair {
  std::array<std::uint8_t, 8> id;
  std::array<std::uint8_t, 32> public_key;
};

KeyPair make_key_pair() {
  // sodium_init returns 1 when libsodium is already initialised, so checking for at least 0 lets
  // every test call this again.
  EXPECT_GE(sodium_init(), 0);
  KeyPair pair;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret;
  crypto_sign_keypair(pair.public_key.data(), secret.data());
  randombytes_buf(pair.id.data(), pair.id.size());
  return pair;
}

std::string encode_text(std::string_view text) {
  return base64_encode(std::vector<std::uint8_t>(text.begin(), text.end()));
}

TEST(UpdaterKey, ReadsBackAFreshKeyPair) {
  const KeyPair pair = make_key_pair();
  const std::string setting = format_updater_public_key(pair.id, pair.public_key);
  // Having no '=' means no base64 padding, so 152 characters decode to exactly 114 bytes (152 / 4
  // * 3).
  EXPECT_EQ(setting.size(), 152u);
  EXPECT_EQ(setting.find('='), std::string::npos);

  const auto key = parse_updater_public_key(setting);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->ed25519, pair.public_key);
  EXPECT_EQ(key->key_id_bytes, pair.id);
  // Shown as one little-endian number: the last stored byte comes first.
  EXPECT_EQ(key->key_id.size(), 16u);
  // Three bytes hold two hex digits plus the terminator, and pair.id[7] is printed because the
  // shown id begins with the last stored byte.
  char first[3];
  std::snprintf(first, sizeof first, "%02X", pair.id[7]);
  EXPECT_EQ(key->key_id.substr(0, 2), first);
}

TEST(UpdaterKey, TheConfiguredKeyIsWellFormed) {
  const auto key = parse_updater_public_key(product::kUpdaterPublicKey);
  EXPECT_TRUE(key) << key.error();
}

TEST(UpdaterKey, RefusesMalformedSettings) {
  const KeyPair pair = make_key_pair();
  const std::string good = format_updater_public_key(pair.id, pair.public_key);
  const auto decoded = base64_decode(good).value();
  const std::string file(decoded.begin(), decoded.end());
  const auto newline = file.find('\n');
  const std::string comment = file.substr(0, newline);
  // The 56 characters after the first line feed are the base64 key record, without its own line
  // feed.
  const std::string key_line = file.substr(newline + 1, 56);
  std::string wrong_id_comment = comment;
  // Switching the last character between '0' and '1' always changes the id named in the comment.
  wrong_id_comment.back() = wrong_id_comment.back() == '0' ? '1' : '0';
  std::string lower_comment = comment;
  // Only the text from offset 40 onward is lower-cased, so the case alters the id digits and
  // leaves the comment's fixed prefix as it was.
  std::transform(lower_comment.begin() + 40, lower_comment.end(), lower_comment.begin() + 40,
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  // The same key under the algorithm marker of pre-hashed signatures.
  auto record = base64_decode(key_line).value();
  // Only the algorithm byte changes, so the refusal must come from that marker and not from the
  // key bytes.
  record[1] = 'D';
  const std::string other_algorithm = base64_encode(record);

  struct Case {
    const char* what;
    std::string setting;
    std::string_view reason;
  } cases[] = {
      {"empty", "", "is empty"},
      {"one character short", good.substr(1), "152 characters"},
      {"outside the alphabet", "*" + good.substr(1), "152 characters"},
      {"the command-line tool's own file, one byte shorter and padded",
       encode_text("untrusted comment: minisign public key " + comment.substr(40) + "\n" + key_line + "\n"),
       "152 characters"},
      {"the key id in the comment differs", encode_text(wrong_id_comment + "\n" + key_line + "\n"), "names key id"},
      {"lower-case key id", encode_text(lower_comment + "\n" + key_line + "\n"), "upper-case"},
      {"no final line feed", encode_text(comment + "\n" + key_line + "X"), "line feed"},
      {"another algorithm", encode_text(comment + "\n" + other_algorithm + "\n"), "not an Ed25519"},
      {"another comment", encode_text("untrusted comment: minisign secret key: " + comment.substr(40) + "\n" +
                                      key_line + "\n"),
       "comment line"},
  };
  // The reason is matched as a substring, so only that fragment of each error's wording is pinned
  // down.
  for (const auto& c : cases) {
    const auto key = parse_updater_public_key(c.setting);
    ASSERT_FALSE(key) << c.what;
    EXPECT_NE(key.error().find(c.reason), std::string::npos) << c.what << ": " << key.error();
  }
}

}  // namespace
}  // namespace castwell::shell
