/*
 * Converts between the updater's public-key setting and its parts, checking each layer when
 * reading. The setting is base64 of a 114-byte, two-line text: a comment line ending in a 16-digit
 * hex key id, then a line that is base64 of a 42-byte record. That record holds 'E','d', an 8-byte
 * key id and a 32-byte Ed25519 key. Parsing also requires the comment's id to match the record's.
 * Formatting builds the same layout, so its output parses back.
 */
#include "castwell/desktop/updater_key.hpp"

#include <algorithm>
#include <vector>

#include "castwell/desktop/base64.hpp"

namespace castwell::desktop {

namespace {
constexpr std::string_view kCommentPrefix = "untrusted comment: minisign public key: ";
// 40-byte prefix + 16 hex digits + LF + 56 key characters + LF = 114 bytes. That is 38 groups of 3
// bytes, giving exactly 152 characters.
constexpr std::size_t kSettingLength = 152;  // base64 of the 114-byte file, which needs no padding
constexpr std::size_t kFileLength = 114;
// 42 bytes are 14 groups of 3, giving 56 characters with no padding.
constexpr std::size_t kKeyLineLength = 56;   // base64 of the 42-byte key record
constexpr std::size_t kKeyRecordLength = 42;
constexpr char kHexDigits[] = "0123456789ABCDEF";

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Example: id bytes 01 02 03 04 05 06 07 08 give "0807060504030201".
std::string hex_of_key_id(const std::array<std::uint8_t, 8>& id) {
  // The key id is stored little-endian and shown as one 64-bit number, most significant digit first.
  std::string hex;
  for (int i = 7; i >= 0; --i) {
    hex += kHexDigits[id[static_cast<std::size_t>(i)] >> 4];
    hex += kHexDigits[id[static_cast<std::size_t>(i)] & 0xF];
  }
  return hex;
}
}  // namespace

Expected<UpdaterPublicKey, std::string> parse_updater_public_key(std::string_view setting) {
  if (setting.empty()) return fail(std::string("the updater public key is empty"));
  if (setting.size() != kSettingLength || !std::all_of(setting.begin(), setting.end(), is_base64_char))
    return fail(std::string("the updater public key must be 152 characters of base64 without padding"));
  const auto file = base64_decode(setting);
  if (!file || file->size() != kFileLength)
    return fail(std::string("the updater public key is not valid base64 of a minisign public key file"));

  const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  const auto first_end = text.find('\n');
  if (first_end == std::string_view::npos || text.back() != '\n')
    return fail(std::string("the updater public key file must have two lines, each ended by a line feed"));
  const std::string_view comment = text.substr(0, first_end);
  // This length drops the final LF. With one line only, first_end is size-1, so the length wraps
  // and substr clamps to an empty view. The size check below then refuses it.
  const std::string_view key_line = text.substr(first_end + 1, text.size() - first_end - 2);

  if (!comment.starts_with(kCommentPrefix))
    return fail(std::string("the updater public key's comment line is not that of a minisign public key"));
  const std::string_view id_text = comment.substr(kCommentPrefix.size());
  if (id_text.size() != 16 || !std::all_of(id_text.begin(), id_text.end(), [](char c) {
        // Only upper-case digits are allowed, because the comparison with the id rebuilt from the
        // record is exact.
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
      }))
    return fail(std::string("the updater public key's comment must end with a 16-digit upper-case hexadecimal key id"));

  if (key_line.size() != kKeyLineLength)
    return fail(std::string("the updater public key's key line must be 56 base64 characters"));
  const auto record = base64_decode(key_line);
  if (!record || record->size() != kKeyRecordLength)
    return fail(std::string("the updater public key's key line is not base64 of a 42-byte key"));
  if ((*record)[0] != 'E' || (*record)[1] != 'd')
    return fail(std::string("the updater public key is not an Ed25519 minisign key"));

  UpdaterPublicKey key;
  std::copy_n(record->begin() + 2, 8, key.key_id_bytes.begin());
  std::copy_n(record->begin() + 10, 32, key.ed25519.begin());
  key.key_id = hex_of_key_id(key.key_id_bytes);
  // A comment id edited apart from the key record is refused here.
  if (key.key_id != id_text)
    return fail(std::string("the updater public key's comment names key id ") + std::string(id_text) +
                " but the key is " + key.key_id);
  return key;
}

std::string format_updater_public_key(const std::array<std::uint8_t, 8>& key_id,
                                      const std::array<std::uint8_t, 32>& ed25519) {
  std::vector<std::uint8_t> record{'E', 'd'};
  record.insert(record.end(), key_id.begin(), key_id.end());
  record.insert(record.end(), ed25519.begin(), ed25519.end());
  // Builds the same 114-byte text that parse_updater_public_key expects, then base64-encodes it as
  // a whole.
  const std::string file = std::string(kCommentPrefix) + hex_of_key_id(key_id) + "\n" + base64_encode(record) + "\n";
  return base64_encode(std::vector<std::uint8_t>(file.begin(), file.end()));
}

}  // namespace castwell::desktop
