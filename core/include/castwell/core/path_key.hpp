#pragma once
// Paths as keys: the text by which the engine compares, indexes and nests the paths its records and journals
// name, without asking the file system.

#include <string>
#include <string_view>

namespace castwell::core {

// True when the text has no component that is empty (a doubled or trailing separator), "." or "..": it is its own
// key. "/" alone is.
bool is_path_key(std::string_view path);

// True when a component of the text is "..".
bool has_parent_component(std::string_view path);

// The key of a path: lexically normal, without a trailing separator ("/a/b/", "/a/./b" and "/a/c/../b" are
// "/a/b"). A text that is a key already comes back as it is, which is what the paths the installers make are.
std::string path_key(std::string_view path);

}  // namespace castwell::core
