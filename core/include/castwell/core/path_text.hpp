#pragma once
// A path as plain text, for messages and names: error texts, backup names, script text.

#include <filesystem>
#include <string>

namespace castwell::core {

// The text of a path with every invalid part replaced by U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

}  // namespace castwell::core
