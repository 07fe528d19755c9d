/*
 * Tells whether a slash-separated path is already a key, with no empty, "." or ".." components,
 * and builds a normalized key when it is not.
 */
#include "castwell/core/path_key.hpp"

#include <filesystem>

namespace castwell::core {
namespace {

// True when a component is ".." or, unless `parent_marks_only`, empty or ".".
bool has_odd_component(std::string_view text, bool parent_marks_only) {
  // A leading slash marks the root, not an empty component; the lone path "/" is still let through
  // below, since its one remaining part is empty.
  size_t start = text.starts_with('/') ? 1 : 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (part == "..") return true;
    if (!parent_marks_only && (part.empty() || part == ".") && !(part.empty() && text == "/")) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool is_path_key(std::string_view path) { return !path.empty() && !has_odd_component(path, false); }

bool has_parent_component(std::string_view path) { return has_odd_component(path, true); }

std::string path_key(std::string_view path) {
  if (is_path_key(path)) return std::string(path);
  // Example: a/./b/ normalizes to a/b/ and then loses its trailing slash, giving a/b; the size
  // check keeps the root / intact.
  std::string key = std::filesystem::path(path).lexically_normal().native();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace castwell::core
