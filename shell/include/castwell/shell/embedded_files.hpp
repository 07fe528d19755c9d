#pragma once
// The page's files, compiled into the program as Brotli streams by the build (tools/embed_frontend.cpp), and the
// content security policy that the page is served with.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace castwell::shell {

// One embedded file: its request path ("/index.html", "/assets/index-XXXXXXXX.js") and one complete Brotli stream.
struct EmbeddedFile {
  std::string_view key;
  std::span<const std::uint8_t> data;
};

enum class CspHashKind { Script, Style };

// One hash source of the policy: "'sha256-<base64 of the SHA-256 of the plain file>'".
struct CspHash {
  CspHashKind kind;
  std::string_view source;
};

// The hashes that one page adds to the global list.
struct PageCspHashes {
  std::string_view page;
  std::span<const CspHash> hashes;
};

// The table of embedded files and the policy's hash entries. Everything is constant data; the value only refers to it.
struct EmbeddedFrontEnd {
  std::span<const EmbeddedFile> files;
  std::span<const CspHash> global_hashes;    // apply to every page
  std::span<const PageCspHashes> page_hashes;
};

// The page files of this build (generated source).
EmbeddedFrontEnd embedded_front_end();

// The plain bytes of the file whose key equals `key` exactly (case-sensitive), decompressed afresh on every call into
// a new buffer. Nothing when there is no such file or when its stream is damaged: never a partial file.
std::optional<std::vector<std::uint8_t>> lookup_embedded_file(const EmbeddedFrontEnd& front_end, std::string_view key);

// Every key with its stored (compressed) bytes, in table order.
std::span<const EmbeddedFile> embedded_file_entries(const EmbeddedFrontEnd& front_end);

// The global hashes followed by those that the page table lists for `page` (none for a page it does not name).
std::vector<CspHash> page_csp_hashes(const EmbeddedFrontEnd& front_end, std::string_view page);

// The Content-Security-Policy header of a page: the configured policy with the page's hashes added, script hashes to
// a script-src that also holds 'self', style hashes to style-src.
std::string content_security_policy_header(std::string_view configured_policy, const EmbeddedFrontEnd& front_end,
                                           std::string_view page);

}  // namespace castwell::shell
