#pragma once
// The updater's public key setting: the minisign public key with which a downloaded update is verified before it is
// installed. The setting holds the whole two-line public key file in standard base64 (152 characters, no padding):
//
//   untrusted comment: minisign public key: <key id, 16 upper-case hex digits>\n
//   <56 base64 characters: "Ed", the 8-byte key id (little-endian), the 32-byte Ed25519 public key>\n
//
// The build checks the setting with this parser before it compiles anything, and the updater plug-in reads its
// key with it. scripts/updater-public-key turns a key made with `minisign -G` into this form.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "castwell/os/expected.hpp"

namespace castwell::desktop {

struct UpdaterPublicKey {
  std::string key_id;                      // as the comment line shows it
  std::array<std::uint8_t, 8> key_id_bytes;  // as the key line stores it
  std::array<std::uint8_t, 32> ed25519;
};

// The key of a setting, or the reason why the setting is not a well-formed key (a text for the build to show).
Expected<UpdaterPublicKey, std::string> parse_updater_public_key(std::string_view setting);

// The setting's form of an Ed25519 public key with its 8-byte key id: what parse_updater_public_key reads back.
std::string format_updater_public_key(const std::array<std::uint8_t, 8>& key_id,
                                      const std::array<std::uint8_t, 32>& ed25519);

}  // namespace castwell::desktop
