/*
 * Serves the embedded front end. Files are stored brotli-compressed and found by exact key, and
 * each lookup decompresses the whole stream. A page's Content-Security-Policy header is built by
 * splitting the configured policy into directives and appending the global and page-specific
 * hashes: script hashes to script-src, style hashes to style-src.
 */
#include "castwell/shell/embedded_files.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace castwell::shell {

namespace {
constexpr std::size_t kWorkBufferSize = 4096;

struct DecoderFree {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Decompresses one whole stream through fixed-size input and output buffers. A stream that fails to decode, ends
// early, or is followed by further bytes gives nothing.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderFree> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> plain;
  // Only a first guess: the decompressed data usually outgrows the stream.
  plain.reserve(stream.size());
  std::uint8_t input[kWorkBufferSize];
  std::uint8_t output[kWorkBufferSize];
  std::size_t consumed = 0;  // bytes of `stream` moved into `input` so far
  std::size_t available_in = 0;
  const std::uint8_t* next_in = input;
  for (;;) {
    // Refills only once the decoder has used the whole previous chunk, since next_in points into
    // input and overwriting it would lose unread bytes.
    if (available_in == 0 && consumed < stream.size()) {
      const std::size_t n = std::min(kWorkBufferSize, stream.size() - consumed);
      std::copy_n(stream.data() + consumed, n, input);
      consumed += n;
      available_in = n;
      next_in = input;
    }
    std::size_t available_out = kWorkBufferSize;
    std::uint8_t* next_out = output;
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // The bytes written so far are kept before the result is looked at; on failure they are
    // dropped with plain.
    plain.insert(plain.end(), output, next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0 || consumed != stream.size()) return std::nullopt;  // bytes after the stream's end
        return plain;
      // The output buffer was full; the next pass gives it a fresh one, and unread input stays in
      // place because available_in is not zero.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The decoder still wants input, but the whole stream has already been handed over.
        if (consumed == stream.size()) return std::nullopt;  // truncated
        continue;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The name is the text before the first space: "script-src 'self'" gives "script-src", and a bare
// name gives itself.
std::string_view directive_name(std::string_view directive) { return directive.substr(0, directive.find(' ')); }
}  // namespace

std::optional<std::vector<std::uint8_t>> lookup_embedded_file(const EmbeddedFrontEnd& front_end,
                                                              std::string_view key) {
  // Linear search; the first file whose key is equal wins.
  for (const EmbeddedFile& file : front_end.files) {
    if (file.key == key) return decompress(file.data);
  }
  return std::nullopt;
}

std::span<const EmbeddedFile> embedded_file_entries(const EmbeddedFrontEnd& front_end) { return front_end.files; }

std::vector<CspHash> page_csp_hashes(const EmbeddedFrontEnd& front_end, std::string_view page) {
  // Global hashes come first, then those of every entry for this page, in order; several entries
  // for one page all add.
  std::vector<CspHash> hashes(front_end.global_hashes.begin(), front_end.global_hashes.end());
  for (const PageCspHashes& entry : front_end.page_hashes) {
    if (entry.page == page) hashes.insert(hashes.end(), entry.hashes.begin(), entry.hashes.end());
  }
  return hashes;
}

std::string content_security_policy_header(std::string_view configured_policy, const EmbeddedFrontEnd& front_end,
                                           std::string_view page) {
  std::vector<std::string> directives;
  // Running while start equals the size keeps the last piece; empty pieces are dropped, so "a;
  // ;b;" gives "a" and "b".
  for (std::size_t start = 0; start <= configured_policy.size();) {
    const std::size_t end = std::min(configured_policy.find(';', start), configured_policy.size());
    const std::string_view directive = trim(configured_policy.substr(start, end - start));
    if (!directive.empty()) directives.emplace_back(directive);
    start = end + 1;
  }

  const std::vector<CspHash> hashes = page_csp_hashes(front_end, page);
  auto add_sources = [&directives](std::string_view name, CspHashKind kind, const std::vector<CspHash>& all) {
    auto it = std::find_if(directives.begin(), directives.end(),
                           [name](const std::string& d) { return directive_name(d) == name; });
    // A missing directive is added as "name 'self'" so the hashes have a directive to join.
    if (it == directives.end()) {
      directives.push_back(std::string(name) + " 'self'");
      it = directives.end() - 1;
    }
    for (const CspHash& hash : all) {
      if (hash.kind == kind) *it += " " + std::string(hash.source);
    }
  };
  // script-src is always in the result, even with no script hash; style-src changes only when a
  // style hash exists. Example: "default-src 'self'" with one script hash h gives "default-src
  // 'self'; script-src 'self' h".
  add_sources("script-src", CspHashKind::Script, hashes);
  const bool has_style_hash =
      std::any_of(hashes.begin(), hashes.end(), [](const CspHash& h) { return h.kind == CspHashKind::Style; });
  if (has_style_hash) add_sources("style-src", CspHashKind::Style, hashes);

  std::string header;
  for (const std::string& directive : directives) {
    if (!header.empty()) header += "; ";
    header += directive;
  }
  return header;
}

}  // namespace castwell::shell
