#pragma once
// Opening a web link in the user's default browser, for the page command open_external_url.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "castwell/os/expected.hpp"
#include "castwell/os/io_error.hpp"

namespace castwell::app {

// The program that hands a link to the desktop's default browser.
inline constexpr std::string_view kLinkOpener = "xdg-open";

inline constexpr std::string_view kOnlyHttpsLinksText = "只允许打开 HTTPS 外部链接";
inline constexpr std::string_view kOpenLinkFailedPrefix = "无法打开外部链接：";

// True when the link may be opened: its first eight bytes are exactly "https://" (lower case), and it holds no
// control character (general category Cc) and no white space (the White_Space property) anywhere, decoded by code
// point. A text that is not valid UTF-8 is refused too. Nothing else is checked.
bool is_openable_external_url(std::string_view url);

// Starts a program with an argument vector and does not wait for it (os::start_detached by default).
using ProgramStarter =
    std::function<os::IoResult<void>(std::string_view program, const std::vector<std::string>& args)>;

// Hands an accepted link to kLinkOpener as its one argument and returns once the opener has started; whether a
// browser then shows the link is never learned. Failures: kOnlyHttpsLinksText for a refused link (nothing is
// started), kOpenLinkFailedPrefix followed by the system's description when the opener cannot be started.
Expected<void, std::string> open_external_url(std::string url);
Expected<void, std::string> open_external_url(std::string url, const ProgramStarter& start);

}  // namespace castwell::app
