#include <string>
#include <string_view>

#include "castwell/core/archive.hpp"

namespace castwell::core {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Absolute by Windows rules: "C:/..." or "C:\..." (a drive and its root), or two leading separators (UNC "\\server",
// device "\\.\", verbatim "\\?\" and their forward-slash spellings).
bool is_windows_absolute(std::string_view name) {
  if (name.size() >= 3 && is_drive_letter(name[0]) && name[1] == ':' && is_separator(name[2])) return true;
  return name.size() >= 2 && is_separator(name[0]) && is_separator(name[1]);
}

// A component that is not a plain name: a drive-relative prefix at the start ("C:" not followed by a separator),
// a root (a leading "/") or a parent mark. Runs after the ambiguity test, so "/" is the only separator left.
bool has_non_normal_component(std::string_view name) {
  if (name.size() >= 2 && is_drive_letter(name[0]) && name[1] == ':') return true;
  if (!name.empty() && name[0] == '/') return true;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The components of a path as std::filesystem::path iterates them on this platform, without the empty one a
// trailing separator gives: "/" for a leading separator, then every run of characters between separators.
class Components {
 public:
  explicit Components(std::string_view text) : text_(text) {}
  // The next component; empty when there is none left.
  std::string_view next() {
    if (at_ == 0 && !text_.empty() && text_[0] == '/') {
      while (at_ < text_.size() && text_[at_] == '/') ++at_;
      return text_.substr(0, 1);
    }
    while (at_ < text_.size() && text_[at_] == '/') ++at_;
    const size_t start = at_;
    while (at_ < text_.size() && text_[at_] != '/') ++at_;
    return text_.substr(start, at_ - start);
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

// True when `joined` begins, component by component, with `base`.
bool begins_with(std::string_view joined, std::string_view base) {
  Components joined_parts(joined), base_parts(base);
  for (std::string_view part = base_parts.next(); !part.empty(); part = base_parts.next()) {
    if (joined_parts.next() != part) return false;
  }
  return true;
}

}  // namespace

Result<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view relative) {
  auto refused = [&](const char* why) { return CoreError::security_violation(why + std::string(relative)); };
  if (is_windows_absolute(relative)) return fail(refused("absolute path is not allowed: "));
  if (relative.find('\0') != std::string_view::npos || relative.find('\\') != std::string_view::npos)
    return fail(refused("ambiguous path is not allowed: "));
  if (has_non_normal_component(relative)) return fail(refused("path traversal is not allowed: "));

  std::string joined = base.native();
  if (!joined.empty() && joined.back() != '/') joined.push_back('/');
  joined += relative;
  if (!begins_with(joined, base.native())) return fail(refused("path escapes base directory: "));
  return std::filesystem::path(std::move(joined));
}

}  // namespace castwell::core
