#pragma once
// Detection of the host applications: Photoshop, SketchUp and 3ds Max installations found in the program folders
// (and, for Photoshop, on every drive and through the registry), each with the folder that receives its add-ons.
//
// Every detection builds its search roots afresh, probes each root and the folders directly inside it, and returns
// the installations newest year first without neighbouring duplicates. Search roots are paths of this machine:
// Windows path text (variables, registry values, fixed folders) is resolved through the Windows view where the roots
// are formed. Path equality follows Windows syntax (see os/win_path.hpp).
//
// The functions without a view use the machine's own view (os::default_windows_view()); tests pass their own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "castwell/core/error.hpp"
#include "castwell/core/installations.hpp"
#include "castwell/os/registry.hpp"
#include "castwell/os/windows_view.hpp"

namespace castwell::core {

using SearchRoots = std::vector<std::filesystem::path>;

// Sub-key enumeration of a registry key stops after the key's sub-key count, or after this many indexes when the
// count cannot be read, so that a key whose every index keeps failing cannot stall detection.
inline constexpr uint32_t kSubkeyEnumerationCap = 16384;

// ---- shared machinery

// Equality of two paths under Windows path syntax: same components, drive letters ignoring case, names exact.
bool same_windows_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Appends `path` unless an equal path is already among the roots (the first appearance keeps its place).
void push_unique_root(SearchRoots& roots, std::filesystem::path path);

// The first group of four ASCII digits from 2000 to 2100 in the last component of the path.
std::optional<uint16_t> year_from_folder_name(const std::filesystem::path& path);

// ---- Photoshop

Result<std::vector<HostInstallation>> detect_photoshop_installations();
Result<std::vector<HostInstallation>> detect_photoshop_installations(const os::WindowsView& view);

SearchRoots photoshop_search_roots(const os::WindowsView& view);

// Adds the folders named by the key's path values (default, ApplicationPath, InstallPath, InstallLocation, Path).
void read_photoshop_registry_paths(const os::WindowsView& view, const os::RegistryKey& key, SearchRoots& roots);

Result<std::vector<HostInstallation>> list_photoshop_installations(const SearchRoots& roots);
std::optional<HostInstallation> probe_photoshop_dir(const std::filesystem::path& folder);

Result<HostInstallation> select_photoshop_installation(const std::vector<HostInstallation>& installations,
                                                       std::optional<uint16_t> requested);

// ---- SketchUp

Result<std::vector<HostInstallation>> detect_sketchup_installations();
Result<std::vector<HostInstallation>> detect_sketchup_installations(const os::WindowsView& view);

SearchRoots sketchup_search_roots(const os::WindowsView& view);

Result<std::vector<HostInstallation>> list_sketchup_installations(const SearchRoots& roots);
Result<std::vector<HostInstallation>> list_sketchup_installations(const os::WindowsView& view,
                                                                  const SearchRoots& roots);
Result<std::optional<HostInstallation>> probe_sketchup_dir(const os::WindowsView& view,
                                                           const std::filesystem::path& folder);

// APPDATA\SketchUp\SketchUp <year>\SketchUp\Plugins.
Result<std::filesystem::path> sketchup_plugins_dir(const os::WindowsView& view, uint16_t year);

Result<HostInstallation> select_sketchup_installation(const std::vector<HostInstallation>& installations,
                                                      std::optional<uint16_t> requested);

// ---- 3ds Max

Result<std::vector<MaxInstallation>> detect_3dsmax_installations();
Result<std::vector<MaxInstallation>> detect_3dsmax_installations(const os::WindowsView& view);

SearchRoots max_search_roots(const os::WindowsView& view);

Result<std::vector<MaxInstallation>> list_3dsmax_installations(const SearchRoots& roots);
Result<std::vector<MaxInstallation>> list_3dsmax_installations(const os::WindowsView& view, const SearchRoots& roots);
Result<std::optional<MaxInstallation>> probe_3dsmax_dir(const os::WindowsView& view,
                                                        const std::filesystem::path& folder);

// LOCALAPPDATA (else APPDATA)\Autodesk\3dsMax\<year> - 64bit\<language>\scripts.
Result<std::filesystem::path> max_scripts_dir(const os::WindowsView& view, uint16_t year);

// The entry's name when it can serve as a language folder: a real folder (not a link) named by three ASCII
// capital letters.
std::optional<std::string> max_language_folder(const std::filesystem::path& entry);

Result<MaxInstallation> select_3dsmax_installation(const std::vector<MaxInstallation>& installations,
                                                   std::optional<uint16_t> requested);

// ---- a host's detection as the host table holds it (hosts.hpp)

// The installation that an install of a host's plug-ins goes to: its year and its add-on folder.
struct HostTarget {
  uint16_t year = 0;
  std::filesystem::path add_on_folder;
};

// What the program asks of each host's detection, whatever the host's installation record: the installations in the
// host's default places on the machine that a view shows, those under exactly the given roots (each newest year
// first), and, of a list that the two gave, the one a plug-in installs to (the first that meets the host's floor).
struct HostDetection {
  Result<InstallationList> (*detect)(const os::WindowsView& view);
  Result<InstallationList> (*list)(const SearchRoots& roots);
  Result<HostTarget> (*newest_supported)(const InstallationList& installations);
};

namespace detection_detail {

template <class T, Result<std::vector<T>> (*Detect)(const os::WindowsView&)>
Result<InstallationList> detect_list(const os::WindowsView& view) {
  return InstallationList(TRY(Detect(view)));
}

template <class T, Result<std::vector<T>> (*List)(const SearchRoots&)>
Result<InstallationList> list_under(const SearchRoots& roots) {
  return InstallationList(TRY(List(roots)));
}

// A list of another record holds none of this host's installations.
template <class T, Result<T> (*Select)(const std::vector<T>&, std::optional<uint16_t>)>
Result<HostTarget> select_newest(const InstallationList& installations) {
  static const std::vector<T> kNone;
  const auto* own = std::get_if<std::vector<T>>(&installations);
  const T chosen = TRY(Select(own != nullptr ? *own : kNone, std::nullopt));
  return HostTarget{chosen.year, add_on_folder_of(chosen)};
}

}  // namespace detection_detail

// The detection of a host whose installations are `T`, from its default detection, its listing under roots and its
// selection.
template <class T, Result<std::vector<T>> (*Detect)(const os::WindowsView&),
          Result<std::vector<T>> (*List)(const SearchRoots&),
          Result<T> (*Select)(const std::vector<T>&, std::optional<uint16_t>)>
inline constexpr HostDetection kHostDetection{detection_detail::detect_list<T, Detect>,
                                              detection_detail::list_under<T, List>,
                                              detection_detail::select_newest<T, Select>};

}  // namespace castwell::core
