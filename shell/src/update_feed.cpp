// Reading the update feed and choosing what it offers.
#include "castwell/shell/update_feed.hpp"

#include <set>
#include <vector>

namespace castwell::shell {
namespace {

using Json = nlohmann::json;

// Accepts exactly count decimal digits starting at index at, and only if their value lies in [low,
// high]. A run that would pass the end of text fails before any character is read, so callers may
// probe fixed positions before checking the length. For example, "12:" with at 0 and count 2 gives
// 12.
bool digits(std::string_view text, std::size_t at, std::size_t count, int low, int high) {
  if (at + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return value >= low && value <= high;
}

// RFC 3339 date and time: 2025-06-01T08:00:00Z, with optional fractions of a second and a numeric offset.
bool is_rfc3339(std::string_view t) {
  // The fixed part fills indices 0 to 18: year, month, day, a T, t or space separator, hour,
  // minute and second. A size of at least 20 leaves room for at least one zone character. Seconds
  // allow 60 for a leap second.
  if (!digits(t, 0, 4, 0, 9999) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, 1, 12) || t[7] != '-' ||
      !digits(t, 8, 2, 1, 31) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(t, 11, 2, 0, 23) ||
      t[13] != ':' || !digits(t, 14, 2, 0, 59) || t[16] != ':' || !digits(t, 17, 2, 0, 60))
    return false;
  // Index 19 is the first character after the seconds. A dot there starts a fraction that must
  // hold at least one digit, so ".Z" is refused.
  std::size_t at = 19;
  if (t[at] == '.') {
    const std::size_t start = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == start) return false;
  }
  // Whatever follows the seconds and any fraction must be exactly a zone: "Z", "z" or a
  // six-character ±HH:MM. Any trailing text therefore fails.
  const std::string_view zone = t.substr(at);
  if (zone == "Z" || zone == "z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2, 0, 23) && zone[3] == ':' &&
         digits(zone, 4, 2, 0, 59);
}

// Parses the JSON while keeping a set of keys for each object that is still open. A feed in which
// an object names the same key twice is refused, so its meaning never depends on which duplicate
// wins.
Expected<Json, std::string> parse_without_repeated_keys(std::string_view text) {
  // One set per nesting level, kept as a stack, so an inner object's keys never clash with its
  // parent's. For example, {"a":{"a":1}} passes.
  std::vector<std::set<std::string>> open_objects;
  // Only the first repeated key is recorded, and it is the one the message names.
  std::optional<std::string> repeated;
  const Json::parser_callback_t note_keys = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Json::parse_event_t::key && !open_objects.empty()) {
      auto key = parsed.get<std::string>();
      if (!open_objects.back().insert(key).second && !repeated) repeated = key;
    }
    // Returning true keeps every value. The callback only watches the parse and never drops
    // anything.
    return true;
  };
  try {
    // The whole parse finishes before the repeated key is checked. If a syntax error is thrown
    // later in the text, that error is reported instead of an earlier repeat.
    Json document = Json::parse(text.begin(), text.end(), note_keys);
    if (repeated) return fail("the key \"" + *repeated + "\" appears twice in one object");
    return document;
  } catch (const Json::exception& e) {
    return fail(std::string("it is not JSON (") + e.what() + ")");
  }
}

// A missing key and an explicit null both mean absent. Any other type that is not a string is an
// error rather than being ignored.
Expected<std::optional<std::string>, std::string> optional_text(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return fail(std::string("\"") + key + "\" is not a text");
  return std::optional<std::string>(found->get<std::string>());
}

// where names the object in the message, so a platform entry "x" with no url yields: the platform
// entry "x" has no "url".
Expected<std::string, std::string> required_text(const Json& object, const char* key, std::string_view where) {
  auto found = object.find(key);
  if (found == object.end()) return fail(std::string(where) + " has no \"" + key + "\"");
  if (!found->is_string()) return fail(std::string(where) + "'s \"" + key + "\" is not a text");
  return found->get<std::string>();
}

// Checks version, notes, pub_date and platforms in that order, and the first problem ends reading
// with its own message. version_text keeps the feed's own spelling, while version holds the parsed
// form used for comparisons.
Expected<UpdateFeed, std::string> read_feed(const Json& document) {
  if (!document.is_object()) return fail(std::string("it is not a JSON object"));
  UpdateFeed feed;
  // With "it" as where, messages read as "it has no "version"", which makes sense after the prefix
  // added by parse_update_feed.
  feed.version_text = TRY(required_text(document, "version", "it"));
  auto version = parse_semantic_version(feed.version_text);
  if (!version) return fail("its version \"" + feed.version_text + "\" is not a semantic version");
  feed.version = *version;
  feed.notes = TRY(optional_text(document, "notes"));
  feed.pub_date = TRY(optional_text(document, "pub_date"));
  if (feed.pub_date && !is_rfc3339(*feed.pub_date))
    return fail("its pub_date \"" + *feed.pub_date + "\" is not an RFC 3339 date and time");
  auto platforms = document.find("platforms");
  if (platforms == document.end()) return fail(std::string("it has no \"platforms\""));
  if (!platforms->is_object()) return fail(std::string("its \"platforms\" is not an object"));
  // Every platform entry must be an object with text url and signature, and one bad entry rejects
  // the whole feed. An empty platforms object passes here; offered_update then reports the missing
  // package.
  for (const auto& [name, entry] : platforms->items()) {
    const std::string where = "the platform entry \"" + name + "\"";
    if (!entry.is_object()) return fail(where + " is not an object");
    FeedPackage package;
    package.url = TRY(required_text(entry, "url", where));
    package.signature = TRY(required_text(entry, "signature", where));
    feed.platforms.emplace(name, std::move(package));
  }
  return feed;
}

}  // namespace

// Reading has two stages, JSON syntax and then structure. Messages from either stage share the
// same prefix.
Expected<UpdateFeed, std::string> parse_update_feed(std::string_view text) {
  auto document = parse_without_repeated_keys(text);
  if (!document) return fail("the update feed cannot be read: " + document.error());
  auto feed = read_feed(*document);
  if (!feed) return fail("the update feed cannot be read: " + feed.error());
  return feed;
}

// Gives no offer when the feed's version does not outrank the running one. It gives an error when
// the feed's version does outrank it but this platform has no usable package. Otherwise it gives
// the offer.
Expected<std::optional<desktop::UpdateOffer>, std::string> offered_update(const UpdateFeed& feed,
                                                                          std::string_view current_version,
                                                                          std::string_view platform) {
  auto current = parse_semantic_version(current_version);
  if (!current) return fail("the running version \"" + std::string(current_version) + "\" is not a semantic version");
  // A result of 0 or less means the feed is equal or older. For example, feed 0.1.6 against
  // running 0.1.6 gives no offer, while 0.1.7 goes on. Platform lookup comes only after this, so a
  // feed lacking this platform is not an error when no update is due.
  if (compare_precedence(feed.version, *current) <= 0) return std::optional<desktop::UpdateOffer>();
  auto package = feed.platforms.find(platform);
  if (package == feed.platforms.end())
    return fail("the update feed offers version " + feed.version_text + " but no package for " +
                std::string(platform));
  if (!package->second.url.starts_with("https://"))
    return fail("the update feed's package for " + std::string(platform) + " is not at an https address");
  desktop::UpdateOffer offer;
  // The offer carries the feed's own version text, not a re-serialised form.
  offer.version = feed.version_text;
  offer.current_version = std::string(current_version);
  offer.notes = feed.notes;
  offer.pub_date = feed.pub_date;
  offer.url = package->second.url;
  offer.signature = package->second.signature;
  return std::optional<desktop::UpdateOffer>(std::move(offer));
}

}  // namespace castwell::shell
