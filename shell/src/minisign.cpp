// Minisign signature files and their check with libsodium.
#include "castwell/shell/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "castwell/desktop/base64.hpp"
#include "castwell/os/fs.hpp"

namespace castwell::shell {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// 256 KiB per read, so the prehashed path holds only one chunk of the package at a time.
constexpr std::size_t kReadChunk = 256 * 1024;

// sodium_init returns 0 when it starts the library and 1 when it had already started, so only a
// negative result is a failure and calling it before each check is harmless.
Expected<void, std::string> sodium_ready() {
  if (sodium_init() < 0) return fail(std::string("the signature library could not start"));
  return {};
}

// Feeds the whole file to `consume` in pieces.
template <class Consume>
Expected<void, std::string> read_whole(const std::filesystem::path& path, Consume consume) {
  auto file = os::open_read(path);
  if (!file) return fail("the downloaded package cannot be read for its check: " + file.error().text);
  std::vector<unsigned char> buffer(kReadChunk);
  for (;;) {
    auto n = file->read(buffer.data(), buffer.size());
    if (!n) return fail("the downloaded package cannot be read for its check: " + n.error().text);
    // A read of zero bytes ends the file; an empty file calls `consume` not at all, so the legacy
    // path checks an empty message.
    if (*n == 0) return {};
    consume(buffer.data(), *n);
  }
}

}  // namespace

// Splits on '\n' and drops a '\r' before it; a final newline adds no empty line, because the loop
// stops once the text is empty, so "a\nb\nc\nd\n" gives four lines while a blank line anywhere
// makes five.
Expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  if (lines.size() != 4) return fail(std::string("the signature is malformed: a minisign signature has four lines"));
  if (!lines[0].starts_with(kUntrustedPrefix))
    return fail(std::string("the signature is malformed: its first line is not an untrusted comment"));
  if (!lines[2].starts_with(kTrustedPrefix))
    return fail(std::string("the signature is malformed: its third line is not a trusted comment"));

  // The record holds two algorithm bytes, eight key id bytes and 64 signature bytes: 2 + 8 + 64 =
  // 74.
  const auto record = desktop::base64_decode(lines[1]);
  if (!record || record->size() != 74)
    return fail(std::string("the signature is malformed: its second line is not base64 of a 74-byte signature"));
  MinisignSignature signature;
  if ((*record)[0] == 'E' && (*record)[1] == 'D') {
    signature.prehashed = true;
  } else if ((*record)[0] == 'E' && (*record)[1] == 'd') {
    signature.prehashed = false;
  } else {
    return fail(std::string("the signature is malformed: its algorithm is neither ED nor Ed"));
  }
  std::copy_n(record->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(record->begin() + 10, 64, signature.signature.begin());
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));

  const auto global = desktop::base64_decode(lines[3]);
  if (!global || global->size() != 64)
    return fail(std::string("the signature is malformed: its last line is not base64 of a 64-byte global signature"));
  std::copy(global->begin(), global->end(), signature.global_signature.begin());
  return signature;
}

// The feed carries the whole signature file base64-encoded once more: this decode yields the
// four-line text, whose second and fourth lines parse_minisign_signature decodes again.
Expected<MinisignSignature, std::string> decode_feed_signature(std::string_view base64) {
  const auto file = desktop::base64_decode(base64);
  if (!file) return fail(std::string("the signature is malformed: it is not base64 text"));
  return parse_minisign_signature(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Expected<void, std::string> check_signer(const desktop::UpdaterPublicKey& key, const MinisignSignature& signature) {
  // The key ids stay out of the text: hexadecimal digits can spell words the page reads as a network failure.
  if (signature.key_id != key.key_id_bytes) return fail(std::string("the package is signed with a key other than the updater's"));
  return {};
}

Expected<void, std::string> verify_minisign(const desktop::UpdaterPublicKey& key, const MinisignSignature& signature,
                                            const std::filesystem::path& path) {
  // The key id is compared before the package is opened, so a signature by another key fails
  // without reading the file.
  TRY(sodium_ready());
  TRY(check_signer(key, signature));
  bool valid = false;
  if (signature.prehashed) {
    crypto_generichash_state state;
    // No key and the 64-byte maximum output give the unkeyed BLAKE2b digest that an "ED" signature
    // signs in place of the file.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    TRY(read_whole(path, [&](const unsigned char* data, std::size_t n) { crypto_generichash_update(&state, data, n); }));
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    valid = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                        key.ed25519.data()) == 0;
  } else {
    // The legacy form signs the file itself, so the whole file is needed at once.
    std::vector<unsigned char> whole;
    TRY(read_whole(path, [&](const unsigned char* data, std::size_t n) { whole.insert(whole.end(), data, data + n); }));
    valid = crypto_sign_verify_detached(signature.signature.data(), whole.data(), whole.size(), key.ed25519.data()) ==
            0;
  }
  // The file's signature is checked first; the global signature is checked only for a package that
  // already matches.
  if (!valid) return fail(std::string("the package does not match its signature"));

  // The global signature covers the 64 file-signature bytes followed by the trusted comment's
  // bytes, so altering the comment, or pairing it with another file signature, fails the check
  // below.
  std::vector<unsigned char> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.ed25519.data()) != 0)
    return fail(std::string("the signature's trusted comment does not match its global signature"));
  return {};
}

}  // namespace castwell::shell
