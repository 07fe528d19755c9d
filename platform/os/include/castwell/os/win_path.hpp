#pragma once
// Windows path syntax as pure text. Paths that come from the Windows side (environment variables, the registry,
// fixed folders such as "C:\Program Files\Adobe") and the roots that detection compares follow Windows rules: the
// slash and the backslash both separate, drive letters ignore case, "\\server\share" and "\\?\" prefixes exist.
// std::filesystem applies POSIX rules on this platform, so these functions never use its predicates.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castwell::os {

enum class WinPrefixKind : unsigned char {
  None,
  Disk,          // C:
  VerbatimDisk,  // \\?\C:
  Unc,           // \\server\share
  VerbatimUnc,   // \\?\UNC\server\share
  Verbatim,      // \\?\name
  DeviceNs,      // \\.\name
};

// A path split into its parts. `components` holds the names between separators in order; a leading "." of a
// relative path is kept as ".", ".." is kept as "..", every other "." and every empty name are dropped.
struct WinPath {
  WinPrefixKind prefix = WinPrefixKind::None;
  std::string prefix_first;   // the drive letter in upper case, the server, or the verbatim / device name
  std::string prefix_second;  // the share of a UNC prefix
  bool has_root = false;      // a root separator follows the prefix (always for UNC and device prefixes)
  std::vector<std::string> components;
  // Where each component starts in the text that was split, and where the prefix and root end.
  std::vector<std::size_t> component_offsets;
  std::size_t prefix_and_root_length = 0;
};

WinPath split_windows_path(std::string_view text);

// True when both texts split into the same parts: same prefix kind, drive letters equal ignoring case, every other
// text equal byte for byte, same root, same components. Nothing is resolved or folded away.
bool windows_paths_equal(std::string_view a, std::string_view b);

// The last component when it is a name (not ".", "..", a prefix or a root).
std::optional<std::string> windows_file_name(std::string_view text);

// The text after the last dot of the file name; none when the name has no dot or starts with its only dot.
std::optional<std::string> windows_extension(std::string_view text);

// The path without its last component, trailing separators trimmed (the root stays); none when the path ends in
// a prefix or a root, or is empty.
std::optional<std::string> windows_parent(std::string_view text);

// `base` joined with the relative name `name` under Windows rules: a backslash between them unless `base` is empty,
// ends in a separator, or is a bare drive ("C:").
std::string windows_join(std::string_view base, std::string_view name);

inline bool is_windows_separator(char c) noexcept { return c == '\\' || c == '/'; }

}  // namespace castwell::os
