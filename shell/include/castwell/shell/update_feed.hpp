#pragma once
// The update feed: the JSON document at the updater's endpoint that says which version is offered and where each
// platform's package and its signature are.
//
//   {"version": "0.1.7", "notes": "...", "pub_date": "2025-06-01T08:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../castwell-0.1.7-linux-x86_64.tar.gz",
//                                   "signature": "<base64 of the package's minisign signature file>"}}}
//
// `version` is a semantic version; `notes` and `pub_date` (RFC 3339) may be absent or null; every platform entry is
// an object with the texts `url` and `signature`. Other keys are ignored. A document that breaks any of this, or that
// repeats a key within one object, is refused whole: it never counts as an update.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "castwell/desktop/updater.hpp"
#include "castwell/os/expected.hpp"
#include "castwell/shell/app_config.hpp"

namespace castwell::shell {

// The platform entry that this build reads.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

struct FeedPackage {
  std::string url;
  std::string signature;
};

struct UpdateFeed {
  std::string version_text;
  SemanticVersion version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, FeedPackage, std::less<>> platforms;
};

// Reads a feed document; the failure says what could not be read.
Expected<UpdateFeed, std::string> parse_update_feed(std::string_view text);

// What the feed offers a program of `current_version` on `platform`: nothing unless the feed's version is strictly
// newer by semantic-version precedence; a newer version without an entry for the platform, or whose package is not
// at an https address, is a failure.
Expected<std::optional<desktop::UpdateOffer>, std::string> offered_update(const UpdateFeed& feed,
                                                                          std::string_view current_version,
                                                                          std::string_view platform = kUpdatePlatform);

}  // namespace castwell::shell
