/*
 * Implements the configuration's helpers: a strict semantic-version parser with its printer and
 * precedence order, a parser for absolute http and https addresses, and the updater section's JSON
 * form. Parsing cuts the build part at the first '+', then the pre-release at the first '-' of
 * what remains, and splits the rest into three numeric parts. compare_precedence relies on the
 * parser having refused leading zeros in numeric pre-release identifiers. Malformed input gives
 * nothing, never a partly filled value.
 */
#include "castwell/shell/app_config.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace castwell::shell {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A numeric part of a version: digits without a leading zero (a lone "0" is fine).
std::optional<std::uint64_t> numeric_part(std::string_view text) {
  // The leading-zero and all-digit checks come first, so "01" and "+1" are refused; from_chars
  // then refuses only values above the 64-bit range.
  if (text.empty() || (text.size() > 1 && text[0] == '0') || !std::all_of(text.begin(), text.end(), is_digit))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones of a pre-release without leading zeros.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  // The bound is inclusive so that a trailing dot is caught: for "rc." the second pass sees start
  // 3 equal to the size and an empty part, which fails.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('.', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return is_alnum(c) || c == '-'; }))
      return false;
    // Only pre-release identifiers keep this rule; a build part such as "001" is accepted.
    if (numeric_rule && std::all_of(part.begin(), part.end(), is_digit) && part.size() > 1 && part[0] == '0')
      return false;
    start = end + 1;
  }
  return true;
}
}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // The build part is taken off first, so in "1.0.0+build-5" the '-' stays inside the build
  // instead of starting a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(version.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // Later hyphens belong to the pre-release: "1.2.3-rc-1" gives the pre-release "rc-1".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(version.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto first = text.find('.');
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto major = numeric_part(text.substr(0, first));
  const auto minor = numeric_part(text.substr(first + 1, second - first - 1));
  const auto patch = numeric_part(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::string to_string(const SemanticVersion& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  if (!version.pre_release.empty()) text += "-" + version.pre_release;
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

std::optional<ParsedUrl> parse_http_url(std::string_view text) {
  ParsedUrl url;
  url.text = std::string(text);
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  url.scheme = std::string(text.substr(0, scheme_end));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(scheme_end + 3);
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  const std::string_view path = rest.substr(authority_end);
  url.path = path.empty() || path[0] != '/' ? "/" + std::string(path) : std::string(path);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no user information

  std::string_view host = authority;
  std::string_view port;
  // A bracketed host keeps its brackets, and anything after ']' other than a ':' with a port is
  // refused.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    // The last colon splits host and port; "h:" leaves an empty port, which is accepted with no
    // port set.
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  if (!host.starts_with('[') &&
      !std::all_of(host.begin(), host.end(), [](char c) { return is_alnum(c) || c == '.' || c == '-'; }))
    return std::nullopt;
  url.host = std::string(host);
  if (!port.empty()) {
    const auto value = numeric_part(port);
    // Port digits follow the version-number rules, so "080" is refused, and so are 0 and values
    // above 65535.
    if (!value || *value == 0 || *value > 65535) return std::nullopt;
    url.port = static_cast<std::uint16_t>(*value);
  }
  return url;
}

std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0)
    return order;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // A release is above every pre-release of it.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  std::string_view left = a.pre_release;
  std::string_view right = b.pre_release;
  for (;;) {
    const std::string_view x = left.substr(0, left.find('.'));
    const std::string_view y = right.substr(0, right.find('.'));
    const bool x_numeric = std::all_of(x.begin(), x.end(), is_digit);
    const bool y_numeric = std::all_of(y.begin(), y.end(), is_digit);
    std::strong_ordering order = std::strong_ordering::equal;
    if (x_numeric && y_numeric) {
      // Numbers without leading zeros (the parser's rule): the longer one is larger, else digit by digit.
      order = x.size() != y.size() ? x.size() <=> y.size() : x.compare(y) <=> 0;
    } else if (x_numeric != y_numeric) {
      order = x_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = x.compare(y) <=> 0;
    }
    if (order != 0) return order;
    const bool x_more = x.size() < left.size();
    const bool y_more = y.size() < right.size();
    // When either side has no identifier left, the longer list is greater: "rc" against "rc.1" is
    // false <=> true, less.
    if (!x_more || !y_more) return x_more <=> y_more;
    left.remove_prefix(x.size() + 1);
    right.remove_prefix(y.size() + 1);
  }
}

std::string_view to_text(InstallMode mode) noexcept {
  switch (mode) {
    case InstallMode::Passive: return "passive";
    case InstallMode::BasicUi: return "basicUi";
    case InstallMode::Quiet: return "quiet";
  }
  // Reached only by a value outside the named enumerators, which is written as "passive".
  return "passive";
}

nlohmann::json to_json(const UpdaterSettings& updater) {
  return nlohmann::json{{"endpoints", updater.endpoints},
                        {"pubkey", updater.pubkey},
                        {"windows", {{"installMode", std::string(to_text(updater.install_mode))}}}};
}

}  // namespace castwell::shell
