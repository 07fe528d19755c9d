/*
 * Turns a path's native text into UTF-8 with the lossy conversion.
 */
#include "castwell/core/path_text.hpp"

#include "castwell/os/unicode_text.hpp"

namespace castwell::core {

std::string path_text_lossy(const std::filesystem::path& path) { return os::utf8_lossy(path.native()); }

}  // namespace castwell::core
