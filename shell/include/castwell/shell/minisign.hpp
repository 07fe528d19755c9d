#pragma once
// Minisign signatures, checked with libsodium. A signature file has four lines:
//
//   untrusted comment: <anything>
//   <base64 of 74 bytes: the algorithm "ED" or "Ed", the signer's 8-byte key id, the 64-byte Ed25519 signature>
//   trusted comment: <text>
//   <base64 of the 64-byte global signature: Ed25519 over the signature bytes followed by the trusted comment text>
//
// "ED" (minisign's default) signs the BLAKE2b-512 digest of the file, "Ed" (legacy, `minisign -l`) the file itself.
// A file is accepted only when the key ids match, the signature holds for the whole file and the global signature
// holds for the trusted comment. The failure texts say which check failed; they name no address, path or key id.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "castwell/desktop/updater_key.hpp"
#include "castwell/os/expected.hpp"

namespace castwell::shell {

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads a signature file's text. Line ends may be "\n" or "\r\n"; a final line end is optional.
Expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);
// Reads the update feed's form of a signature: the signature file in standard base64 (padding optional).
Expected<MinisignSignature, std::string> decode_feed_signature(std::string_view base64);

// Fails unless `signature` was made by `key` (compared by key id only).
Expected<void, std::string> check_signer(const desktop::UpdaterPublicKey& key, const MinisignSignature& signature);
// Checks the signer, the signature over the whole file at `path` and the trusted comment's global signature.
Expected<void, std::string> verify_minisign(const desktop::UpdaterPublicKey& key, const MinisignSignature& signature,
                                            const std::filesystem::path& path);

}  // namespace castwell::shell
