// Build step: compresses the page's four built files with Brotli into a generated C++ source that holds the table
// of embedded files, and records the SHA-256 hash source of the module script for the content security policy.
//
//   embed_frontend <page build folder> <generated source>
//
// The build folder must hold exactly index.html, the one module script and the one style sheet that index.html
// loads from /assets/, and brand-logo.png. Anything missing or extra stops the build with a message: a program that
// embeds half a page (or nothing) must not be built.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "castwell/desktop/base64.hpp"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "embed_frontend: %s\n", message.c_str());
  std::exit(1);
}

Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) stop("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes compress(const Bytes& plain, bool text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  Bytes out(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             plain.size(), plain.data(), &size, out.data()))
    stop("Brotli compression failed");
  out.resize(size);

  // Decode it again: the program must get back exactly what the page's build wrote.
  Bytes check(plain.size());
  std::size_t check_size = check.size();
  if (BrotliDecoderDecompress(out.size(), out.data(), &check_size, check.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
      check_size != plain.size() || check != plain)
    stop("a compressed file does not decompress to its original bytes");
  return out;
}

std::string sha256_source(const Bytes& plain) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(plain.data(), plain.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
    stop("SHA-256 failed");
  return "'sha256-" + castwell::desktop::base64_encode(Bytes(digest, digest + length)) + "'";
}

// The one path that index.html loads through tags matching `tag` (attribute `attribute`), which must lie in /assets/.
std::string referenced_asset(const std::string& html, const std::regex& tag, const std::string& what) {
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), tag); it != std::sregex_iterator(); ++it)
    found.push_back((*it)[1].str());
  if (found.size() != 1)
    stop("index.html must load exactly one " + what + " (found " + std::to_string(found.size()) + ")");
  if (!found[0].starts_with("/assets/") || found[0].find("..") != std::string::npos)
    stop("the " + what + " of index.html must be a file in /assets/, not " + found[0]);
  return found[0];
}

std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) stop("usage: embed_frontend <page build folder> <generated source>");
  const fs::path dist = argv[1];
  const fs::path output = argv[2];
  if (!fs::is_regular_file(dist / "index.html"))
    stop("the page's build output " + (dist / "index.html").string() +
         " is missing: run scripts/install-deps (npm ci in ui/) and build again");

  const Bytes index = read_bytes(dist / "index.html");
  const std::string html(index.begin(), index.end());
  if (std::regex_search(html, std::regex(R"(<script(?![^>]*\bsrc=)[^>]*>)", std::regex::icase)))
    stop("index.html holds an inline script, which the page's security policy would block");
  const std::string script = referenced_asset(
      html, std::regex(R"(<script\b[^>]*\btype="module"[^>]*\bsrc="([^"]+)\")", std::regex::icase), "module script");
  const std::string style = referenced_asset(
      html, std::regex(R"(<link\b[^>]*\brel="stylesheet"[^>]*\bhref="([^"]+)\")", std::regex::icase), "style sheet");
  if (!script.ends_with(".js")) stop("the module script must be a .js file: " + script);
  if (!style.ends_with(".css")) stop("the style sheet must be a .css file: " + style);

  // Stored in this order; lookup compares whole keys, so the order only fixes what embedded_file_entries lists.
  const std::vector<std::string> keys = {script, "/brand-logo.png", "/index.html", style};
  std::set<std::string> expected(keys.begin(), keys.end());
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (entry.is_directory()) continue;
    const std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
    if (!expected.contains(key))
      stop("the page's build wrote " + key + ", which is not one of the four embedded files");
  }
  for (const auto& key : keys) {
    if (!fs::is_regular_file(dist / key.substr(1))) stop("the page's build did not write " + key);
  }

  std::ostringstream src;
  src << "// Generated by embed_frontend from the page's build; do not edit.\n"
      << "#include \"castwell/shell/embedded_files.hpp\"\n\n"
      << "namespace castwell::shell {\nnamespace {\n";
  std::string script_hash;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Bytes plain = read_bytes(dist / keys[i].substr(1));
    if (keys[i] == script) script_hash = sha256_source(plain);
    const bool text = !keys[i].ends_with(".png");
    const Bytes stored = compress(plain, text);
    src << "// " << keys[i] << ": " << plain.size() << " bytes, stored in " << stored.size() << "\n"
        << "constexpr std::uint8_t kFile" << i << "[] = {";
    for (std::size_t b = 0; b < stored.size(); ++b) {
      src << (b % 20 == 0 ? "\n    " : " ") << static_cast<unsigned>(stored[b]) << ",";
    }
    src << "\n};\n";
  }
  src << "constexpr EmbeddedFile kFiles[] = {\n";
  for (std::size_t i = 0; i < keys.size(); ++i)
    src << "    {" << cpp_string(keys[i]) << ", std::span<const std::uint8_t>(kFile" << i << ")},\n";
  src << "};\n"
      << "constexpr CspHash kGlobalHashes[] = {{CspHashKind::Script, " << cpp_string(script_hash) << "}};\n"
      << "// The page has no inline script or style that would need a hash of its own.\n"
      << "constexpr PageCspHashes kPageHashes[] = {{\"/index.html\", {}}};\n"
      << "}  // namespace\n\n"
      << "EmbeddedFrontEnd embedded_front_end() { return {kFiles, kGlobalHashes, kPageHashes}; }\n\n"
      << "}  // namespace castwell::shell\n";

  const fs::path temporary = output.string() + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << src.str();
    if (!out.flush()) stop("cannot write " + temporary.string());
  }
  fs::rename(temporary, output);
  return 0;
}
