#include <string>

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

// The base's components, without the empty one a trailing separator gives.
std::vector<std::filesystem::path> components_of(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : p) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

bool begins_with(const std::filesystem::path& joined, const std::filesystem::path& base) {
  const auto base_parts = components_of(base);
  const auto joined_parts = components_of(joined);
  if (joined_parts.size() < base_parts.size()) return false;
  for (size_t i = 0; i < base_parts.size(); ++i) {
    if (base_parts[i] != joined_parts[i]) return false;
  }
  return true;
}

}  // namespace

Result<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view relative) {
  const std::string name(relative);
  if (is_windows_absolute(relative)) return fail(CoreError::security_violation("absolute path is not allowed: " + name));
  if (relative.find('\0') != std::string_view::npos || relative.find('\\') != std::string_view::npos)
    return fail(CoreError::security_violation("ambiguous path is not allowed: " + name));
  if (has_non_normal_component(relative))
    return fail(CoreError::security_violation("path traversal is not allowed: " + name));

  std::string joined = base.native();
  if (!joined.empty() && joined.back() != '/') joined.push_back('/');
  joined += relative;
  std::filesystem::path result(std::move(joined));
  if (!begins_with(result, base)) return fail(CoreError::security_violation("path escapes base directory: " + name));
  return result;
}

}  // namespace castwell::core
