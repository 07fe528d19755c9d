// The shared detection steps and the Photoshop detection.

#include <array>
#include <string_view>

#include "castwell/core/detection.hpp"
#include "castwell/core/hosts.hpp"
#include "castwell/os/unicode_text.hpp"
#include "castwell/os/win_path.hpp"
#include "detection_listing.hpp"

namespace castwell::core {
namespace {

constexpr const HostRow& kPhotoshop = enum_row(PluginHost::Photoshop);

// Each Photoshop key is read at its native location and under WOW6432Node, where 32-bit programs
// register.
constexpr std::array<std::u16string_view, 2> kPhotoshopKeys = {u"SOFTWARE\\Adobe\\Photoshop",
                                                              u"SOFTWARE\\WOW6432Node\\Adobe\\Photoshop"};
constexpr std::array<std::u16string_view, 2> kAppPathKeys = {
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Photoshop.exe",
    u"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Photoshop.exe"};
// Every key is opened once with each of these rights.
constexpr std::array<uint32_t, 2> kAccessRights = {os::kKeyRead64, os::kKeyRead32};
// The empty name reads the key's default value.
constexpr std::array<std::u16string_view, 5> kPathValueNames = {u"", u"ApplicationPath", u"InstallPath",
                                                                 u"InstallLocation", u"Path"};

// A registry key's own path values, then those of each of its direct sub-keys.
void read_key_and_subkeys(const os::WindowsView& view, const os::RegistryKey& key, uint32_t access,
                          SearchRoots& roots) {
  read_photoshop_registry_paths(view, key, roots);
  // Enumeration ends at the first index past the last sub-key. Indexes that fail are skipped, so the count (or a
  // fixed cap) bounds the walk: a key deleted while it is read fails every index and would otherwise never end.
  auto count = key.subkey_count();
  // A count above the cap is clipped to it, and an unreadable count falls back to the cap alone.
  const uint32_t limit = count ? std::min(*count, kSubkeyEnumerationCap) : kSubkeyEnumerationCap;
  for (uint32_t index = 0; index < limit; ++index) {
    auto name = key.enum_subkey(index);
    if (!name) {
      if (name.error() == os::RegError::NoMoreItems) break;
      continue;
    }
    if (!os::is_valid_utf16(*name)) continue;
    // Opened with the same access rights as its parent key.
    auto subkey = key.open_subkey(*name, access);
    if (!subkey) continue;
    read_photoshop_registry_paths(view, **subkey, roots);
  }
}

}  // namespace

bool same_windows_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return os::windows_paths_equal(a.native(), b.native());
}

// Roots keep their first-seen order; a path equal to one already held, by the Windows comparison,
// is dropped.
void push_unique_root(SearchRoots& roots, std::filesystem::path path) {
  for (const std::filesystem::path& root : roots)
    if (same_windows_path(root, path)) return;
  roots.push_back(std::move(path));
}

// Finds the first group of four ASCII digits, counted from the start of each digit run, that lies
// within 2000 to 2100. Example: Adobe Photoshop 2024 gives 2024; for 12024 the first four digits
// 1202 fail and reset, and the remaining 4 is too short, so no year.
std::optional<uint16_t> year_from_folder_name(const std::filesystem::path& path) {
  std::optional<std::string> name = os::windows_file_name(path.native());
  if (!name) return std::nullopt;
  // Bytes that are not ASCII digits (other scripts' digits, invalid UTF-8) all reset the group alike.
  unsigned value = 0;
  int digits = 0;
  for (char c : *name) {
    if (c < '0' || c > '9') {
      value = 0, digits = 0;
      continue;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (++digits == 4) {
      if (value >= 2000 && value <= 2100) return static_cast<uint16_t>(value);
      value = 0, digits = 0;
    }
  }
  return std::nullopt;
}

Result<std::vector<HostInstallation>> detect_photoshop_installations() {
  // Uses the default Windows view; the overload taking a view runs the same detection against any
  // other.
  return detect_photoshop_installations(*os::default_windows_view());
}

Result<std::vector<HostInstallation>> detect_photoshop_installations(const os::WindowsView& view) {
  return list_photoshop_installations(photoshop_search_roots(view));
}

// Roots are gathered in a fixed order: program-folder variables, the default Adobe folder, three
// Adobe folders on each drive letter that resolves to a folder, then registry paths from both
// hives.
SearchRoots photoshop_search_roots(const os::WindowsView& view) {
  SearchRoots roots;
  for (std::string_view variable : {"ProgramW6432", "ProgramFiles", "ProgramFiles(x86)"}) {
    auto value = view.env_var(variable);
    // Variables whose value is not valid UTF-8 are skipped.
    if (value && os::is_valid_utf8(*value)) detail::push_resolved_root(view, roots, os::windows_join(*value, "Adobe"));
  }
  detail::push_resolved_root(view, roots, "C:\\Program Files\\Adobe");

  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string drive{letter, ':', '\\'};
    auto root = view.resolve_path(drive);
    if (!root || !detail::is_folder(*root)) continue;
    for (std::string_view folder : {"Program Files\\Adobe", "Program Files (x86)\\Adobe", "Adobe"})
      detail::push_resolved_root(view, roots, drive + std::string(folder));
  }

  // Each hive tries both key paths of each set with both access rights; install keys also
  // contribute their direct sub-keys, App Paths keys only themselves.
  for (os::RegistryHive hive : {os::RegistryHive::LocalMachine, os::RegistryHive::CurrentUser}) {
    for (std::u16string_view path : kPhotoshopKeys) {
      for (uint32_t access : kAccessRights) {
        auto key = view.open_key(hive, path, access);
        if (key) read_key_and_subkeys(view, **key, access, roots);
      }
    }
    for (std::u16string_view path : kAppPathKeys) {
      for (uint32_t access : kAccessRights) {
        auto key = view.open_key(hive, path, access);
        if (key) read_photoshop_registry_paths(view, **key, roots);
      }
    }
  }
  return roots;
}

// Values that are not registry strings, or that are empty after trimming white space and any
// number of surrounding quotes, are skipped. A value naming an .exe file in any letter case is
// reduced to its folder: C:\Adobe\Adobe Photoshop 2024\Photoshop.exe gives C:\Adobe\Adobe
// Photoshop 2024.
void read_photoshop_registry_paths(const os::WindowsView& view, const os::RegistryKey& key, SearchRoots& roots) {
  for (std::u16string_view name : kPathValueNames) {
    auto value = key.query_value(name);
    if (!value) continue;
    std::optional<std::string> text = os::registry_string_text(*value);
    if (!text) continue;
    std::string_view path = os::trim_unicode_white_space(*text);
    while (!path.empty() && path.front() == '"') path.remove_prefix(1);
    while (!path.empty() && path.back() == '"') path.remove_suffix(1);
    if (path.empty()) continue;
    std::string folder(path);
    if (auto extension = os::windows_extension(folder); extension && os::ascii_equal_ignoring_case(*extension, "exe")) {
      auto parent = os::windows_parent(folder);
      // An executable path with no parent gives no root.
      if (!parent) continue;
      folder = std::move(*parent);
    }
    detail::push_resolved_root(view, roots, folder);
  }
}

Result<std::vector<HostInstallation>> list_photoshop_installations(const SearchRoots& roots) {
  return detail::list_installations<HostInstallation>(
      roots, [](const std::filesystem::path& folder) -> Result<std::optional<HostInstallation>> {
        return probe_photoshop_dir(folder);
      });
}

// A folder counts only when it exists, its name carries a year and it holds a Photoshop.exe entry
// that is not a folder; the add-on folder is derived under it from the Photoshop row.
std::optional<HostInstallation> probe_photoshop_dir(const std::filesystem::path& folder) {
  if (!detail::is_folder(folder)) return std::nullopt;
  std::optional<uint16_t> year = year_from_folder_name(folder);
  if (!year) return std::nullopt;
  // Looked up as Windows finds it: "PHOTOSHOP.EXE" is the same program.
  std::optional<std::filesystem::path> executable = os::find_entry_ignoring_case(folder, "Photoshop.exe");
  if (!executable || !detail::is_non_folder(*executable)) return std::nullopt;
  return HostInstallation{*year, folder, std::move(*executable), folder / kPhotoshop.add_on_folder};
}

// Selection rules are shared with other hosts; only the Photoshop row is passed.
Result<HostInstallation> select_photoshop_installation(const std::vector<HostInstallation>& installations,
                                                       std::optional<uint16_t> requested) {
  return detail::select_installation(installations, requested, kPhotoshop);
}

// Works on whichever installation list the variant holds and keeps its order, one add-on folder
// per installation.
std::vector<std::filesystem::path> add_on_folders(const InstallationList& installations) {
  std::vector<std::filesystem::path> folders;
  std::visit(
      [&folders](const auto& list) {
        for (const auto& installation : list) folders.push_back(add_on_folder_of(installation));
      },
      installations);
  return folders;
}

}  // namespace castwell::core
