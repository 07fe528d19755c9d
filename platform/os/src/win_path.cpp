/*
 * Splits Windows path text into a prefix (drive, UNC share, device or verbatim form), an optional
 * root and its components, without touching the file system. split_windows_path does the work, and
 * the other functions compare paths, or take the name, extension or parent of one, from its
 * result. The offsets in WinPath index into the original text, so windows_parent can cut that text
 * directly. In verbatim paths only the backslash separates, and "." is kept as a component.
 */
#include "castwell/os/win_path.hpp"

namespace castwell::os {
namespace {

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The text up to the next separator. Inside a verbatim prefix only the backslash separates.
std::string_view next_component(std::string_view text, bool verbatim) {
  std::size_t end = 0;
  while (end < text.size() && !(verbatim ? text[end] == '\\' : is_windows_separator(text[end]))) ++end;
  return text.substr(0, end);
}

bool is_verbatim(WinPrefixKind kind) noexcept {
  return kind == WinPrefixKind::VerbatimDisk || kind == WinPrefixKind::VerbatimUnc ||
         kind == WinPrefixKind::Verbatim;
}

// Reads the prefix into `out` and returns its length in bytes (0 when there is none).
std::size_t parse_prefix(std::string_view s, WinPath& out) {
  if (s.size() >= 2 && is_windows_separator(s[0]) && is_windows_separator(s[1])) {
    if (s.size() >= 4 && s.substr(0, 4) == "\\\\?\\") {
      std::string_view rest = s.substr(4);
      if (rest.substr(0, 4) == "UNC\\") {
        std::string_view after = rest.substr(4);
        std::string_view server = next_component(after, true);
        std::string_view share;
        if (server.size() < after.size()) share = next_component(after.substr(server.size() + 1), true);
        out.prefix = WinPrefixKind::VerbatimUnc;
        out.prefix_first = server;
        out.prefix_second = share;
        // The length counts the 8 bytes of \\?\UNC\, the server and, if present, a backslash and
        // the share. \\?\UNC\srv\sh\x gives 8+3+1+2 = 13.
        return 8 + server.size() + (share.empty() ? 0 : 1 + share.size());
      }
      // \\?\C: is 6 bytes. A backslash after it is read as the root by split_windows_path.
      if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':' && (rest.size() == 2 || rest[2] == '\\')) {
        out.prefix = WinPrefixKind::VerbatimDisk;
        out.prefix_first = std::string(1, ascii_upper(rest[0]));
        return 6;
      }
      std::string_view name = next_component(rest, true);
      out.prefix = WinPrefixKind::Verbatim;
      out.prefix_first = name;
      return 4 + name.size();
    }
    // \\.\name gives a device prefix whose name ends at either separator.
    if (s.size() >= 4 && s[2] == '.' && is_windows_separator(s[3])) {
      std::string_view name = next_component(s.substr(4), false);
      out.prefix = WinPrefixKind::DeviceNs;
      out.prefix_first = name;
      return 4 + name.size();
    }
    std::string_view after = s.substr(2);
    std::string_view server = next_component(after, false);
    std::string_view share;
    if (server.size() < after.size()) share = next_component(after.substr(server.size() + 1), false);
    // UNC needs both a server and a share. For \\server alone the function returns 0, and the
    // leading separator then reads as a root.
    if (!server.empty() && !share.empty()) {
      out.prefix = WinPrefixKind::Unc;
      out.prefix_first = server;
      out.prefix_second = share;
      return 2 + server.size() + 1 + share.size();
    }
    return 0;
  }
  // "C:" with no separator after it is a drive prefix with no root, as in "C:foo".
  if (s.size() >= 2 && is_ascii_letter(s[0]) && s[1] == ':') {
    out.prefix = WinPrefixKind::Disk;
    out.prefix_first = std::string(1, ascii_upper(s[0]));
    return 2;
  }
  return 0;
}

}  // namespace

WinPath split_windows_path(std::string_view text) {
  WinPath out;
  std::size_t pos = parse_prefix(text, out);
  const bool verbatim = is_verbatim(out.prefix);
  auto body_separator = [verbatim](char c) { return verbatim ? c == '\\' : is_windows_separator(c); };

  const bool physical_root = pos < text.size() && body_separator(text[pos]);
  // UNC and device prefixes always count as rooted, even when nothing follows the share.
  out.has_root = physical_root || out.prefix == WinPrefixKind::Unc || out.prefix == WinPrefixKind::DeviceNs;
  if (physical_root) ++pos;
  out.prefix_and_root_length = pos;

  bool first = true;
  while (pos <= text.size()) {
    std::size_t end = pos;
    while (end < text.size() && !body_separator(text[end])) ++end;
    std::string_view piece = text.substr(pos, end - pos);
    // A "." counts only at the very start of a relative path (and anywhere in a verbatim path).
    const bool keep = !piece.empty() && (piece != "." || verbatim || (first && !out.has_root));
    if (keep) {
      out.components.emplace_back(piece);
      out.component_offsets.push_back(pos);
    }
    first = false;
    // Stopping here is the only exit for the last piece, since the loop condition alone would
    // allow one more pass.
    if (end == text.size()) break;
    pos = end + 1;
  }
  return out;
}

bool windows_paths_equal(std::string_view a, std::string_view b) {
  const WinPath x = split_windows_path(a);
  const WinPath y = split_windows_path(b);
  // Components compare exactly, so a difference in case makes paths unequal, while the separator
  // style and dropped "." pieces do not. Drive letters were already uppercased.
  return x.prefix == y.prefix && x.prefix_first == y.prefix_first && x.prefix_second == y.prefix_second &&
         x.has_root == y.has_root && x.components == y.components;
}

std::optional<std::string> windows_file_name(std::string_view text) {
  WinPath parts = split_windows_path(text);
  if (parts.components.empty()) return std::nullopt;
  const std::string& last = parts.components.back();
  // A final "." or ".." names no file.
  if (last == "." || last == "..") return std::nullopt;
  return last;
}

std::optional<std::string> windows_extension(std::string_view text) {
  std::optional<std::string> name = windows_file_name(text);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  // A dot only at the start, as in ".profile", means no extension. "a.tar.gz" gives "gz", and
  // "name." gives an empty extension.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::optional<std::string> windows_parent(std::string_view text) {
  WinPath parts = split_windows_path(text);
  if (parts.components.empty()) return std::nullopt;
  const bool verbatim = is_verbatim(parts.prefix);
  // Cuts the text at the start of the last component and drops the separators before it, but never
  // cuts into the prefix and root. "C:\a\b" gives "C:\a", "C:\a" gives "C:\", and a bare "a" gives
  // an empty string.
  std::size_t end = parts.component_offsets.back();
  while (end > parts.prefix_and_root_length &&
         (verbatim ? text[end - 1] == '\\' : is_windows_separator(text[end - 1])))
    --end;
  return std::string(text.substr(0, end));
}

std::string windows_join(std::string_view base, std::string_view name) {
  std::string out(base);
  const bool bare_drive = base.size() == 2 && is_ascii_letter(base[0]) && base[1] == ':';
  // An empty base or a bare drive gets no backslash, so "C:" and "x" give "C:x", while "D" and "x"
  // give "D\x".
  if (!base.empty() && !bare_drive && !is_windows_separator(base.back())) out += '\\';
  out += name;
  return out;
}

}  // namespace castwell::os
