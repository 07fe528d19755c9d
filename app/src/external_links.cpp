// Opening web links: the acceptance rule and the start of the desktop's link opener.
#include "castwell/app/external_links.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "castwell/os/process.hpp"

namespace castwell::app {
namespace {

// Refused are Unicode control characters and white space, so a space, tab, newline or no-break
// space anywhere in the link rejects it.
bool is_refused_code_point(UChar32 c) {
  return u_charType(c) == U_CONTROL_CHAR || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

}  // namespace

bool is_openable_external_url(std::string_view url) {
  if (!url.starts_with("https://")) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(url.data());
  const auto length = static_cast<int32_t>(url.size());
  // A link longer than int32_t can count is refused rather than cut short, since the UTF-8 macros
  // take 32-bit lengths.
  if (static_cast<std::size_t>(length) != url.size()) return false;
  int32_t at = 0;
  while (at < length) {
    UChar32 c = 0;
    // U8_NEXT moves `at` past one code point and yields a negative value for malformed UTF-8,
    // which refuses the link.
    U8_NEXT(bytes, at, length, c);
    if (c < 0 || is_refused_code_point(c)) return false;
  }
  return true;
}

Expected<void, std::string> open_external_url(std::string url) {
  return open_external_url(std::move(url), [](std::string_view program, const std::vector<std::string>& args) {
    return os::start_detached(program, args);
  });
}

Expected<void, std::string> open_external_url(std::string url, const ProgramStarter& start) {
  // The check comes first, so a refused link never starts the opener.
  if (!is_openable_external_url(url)) return fail(std::string(kOnlyHttpsLinksText));
  std::vector<std::string> args;
  args.push_back(std::move(url));
  if (auto started = start(kLinkOpener, args); !started) {
    return fail(std::string(kOpenLinkFailedPrefix) + started.error().text);
  }
  return {};
}

}  // namespace castwell::app
