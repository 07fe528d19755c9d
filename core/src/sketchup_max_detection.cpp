// SketchUp and 3ds Max detection: program-folder roots, their probes and the per-user add-on folders.

#include <algorithm>
#include <array>
#include <string_view>

#include "castwell/core/detection.hpp"
#include "castwell/core/hosts.hpp"
#include "castwell/os/win_path.hpp"
#include "detection_listing.hpp"

namespace castwell::core {
namespace {

constexpr const HostRow& kSketchUp = enum_row(PluginHost::SketchUp);
constexpr const HostRow& kMax = enum_row(PluginHost::Max3ds);

constexpr std::string_view kAppDataMissing = "无法确定当前用户的 APPDATA 目录";
constexpr std::string_view kLocalAppDataMissing = "无法确定当前用户的本地应用数据目录";

constexpr std::array<std::string_view, 10> kMaxLanguages = {"CHS", "CHT", "ENU", "FRA", "DEU",
                                                            "JPN", "KOR", "ESP", "ITA", "PTB"};

// The program-files variables joined with the host's folder, then the two fixed roots. Any value of a variable
// counts; an unset one is skipped. Nothing is tested here.
SearchRoots program_folder_roots(const os::WindowsView& view, std::string_view folder) {
  SearchRoots roots;
  for (std::string_view variable : {"ProgramW6432", "ProgramFiles", "ProgramFiles(x86)"})
    if (auto value = view.env_var(variable)) detail::push_resolved_root(view, roots, os::windows_join(*value, folder));
  detail::push_resolved_root(view, roots, os::windows_join("C:\\Program Files", folder));
  detail::push_resolved_root(view, roots, os::windows_join("C:\\Program Files (x86)", folder));
  return roots;
}

// Joins Windows path text with the names in order and resolves it; none when it names nothing on this machine.
std::optional<std::filesystem::path> resolve_joined(const os::WindowsView& view, std::string text,
                                                    std::initializer_list<std::string> names) {
  for (const std::string& name : names) text = os::windows_join(text, name);
  return view.resolve_path(text);
}

// A folder with a year in its name that holds the executable; its add-on folder is computed only then, so a
// machine without an installation never meets a missing per-user variable.
template <class T, class AddOnFolder>
Result<std::optional<T>> probe_program_dir(const std::filesystem::path& folder, std::string_view executable_name,
                                           AddOnFolder add_on_folder) {
  std::optional<uint16_t> year = year_from_folder_name(folder);
  if (!year) return std::optional<T>();
  // Looked up as Windows finds it: "3DSMAX.EXE" is the same program.
  std::optional<std::filesystem::path> executable = os::find_entry_ignoring_case(folder, executable_name);
  if (!executable || !detail::is_non_folder(*executable)) return std::optional<T>();
  std::filesystem::path add_ons = TRY(add_on_folder(*year));
  return std::optional<T>(T{*year, folder, std::move(*executable), std::move(add_ons)});
}

}  // namespace

// ---- SketchUp

Result<std::vector<HostInstallation>> detect_sketchup_installations() {
  return detect_sketchup_installations(*os::default_windows_view());
}

Result<std::vector<HostInstallation>> detect_sketchup_installations(const os::WindowsView& view) {
  return list_sketchup_installations(view, sketchup_search_roots(view));
}

SearchRoots sketchup_search_roots(const os::WindowsView& view) { return program_folder_roots(view, "SketchUp"); }

Result<std::vector<HostInstallation>> list_sketchup_installations(const SearchRoots& roots) {
  return list_sketchup_installations(*os::default_windows_view(), roots);
}

Result<std::vector<HostInstallation>> list_sketchup_installations(const os::WindowsView& view,
                                                                  const SearchRoots& roots) {
  return detail::list_installations<HostInstallation>(
      roots, [&view](const std::filesystem::path& folder) { return probe_sketchup_dir(view, folder); });
}

Result<std::optional<HostInstallation>> probe_sketchup_dir(const os::WindowsView& view,
                                                           const std::filesystem::path& folder) {
  return probe_program_dir<HostInstallation>(folder, "SketchUp.exe",
                                             [&view](uint16_t year) { return sketchup_plugins_dir(view, year); });
}

Result<std::filesystem::path> sketchup_plugins_dir(const os::WindowsView& view, uint16_t year) {
  auto appdata = view.env_var("APPDATA");
  if (!appdata) return fail(CoreError::not_found(std::string(kAppDataMissing)));
  const std::string year_folder = "SketchUp " + std::to_string(year);
  auto path =
      resolve_joined(view, *appdata, {"SketchUp", year_folder, "SketchUp", std::string(kSketchUp.add_on_folder)});
  // A value that names no place on this machine (a missing drive, a server share) leaves the folder undetermined.
  if (!path) return fail(CoreError::not_found(std::string(kAppDataMissing)));
  return *path;
}

Result<HostInstallation> select_sketchup_installation(const std::vector<HostInstallation>& installations,
                                                      std::optional<uint16_t> requested) {
  return detail::select_installation(installations, requested, kSketchUp);
}

// ---- 3ds Max

Result<std::vector<MaxInstallation>> detect_3dsmax_installations() {
  return detect_3dsmax_installations(*os::default_windows_view());
}

Result<std::vector<MaxInstallation>> detect_3dsmax_installations(const os::WindowsView& view) {
  return list_3dsmax_installations(view, max_search_roots(view));
}

SearchRoots max_search_roots(const os::WindowsView& view) { return program_folder_roots(view, "Autodesk"); }

Result<std::vector<MaxInstallation>> list_3dsmax_installations(const SearchRoots& roots) {
  return list_3dsmax_installations(*os::default_windows_view(), roots);
}

Result<std::vector<MaxInstallation>> list_3dsmax_installations(const os::WindowsView& view, const SearchRoots& roots) {
  return detail::list_installations<MaxInstallation>(
      roots, [&view](const std::filesystem::path& folder) { return probe_3dsmax_dir(view, folder); });
}

Result<std::optional<MaxInstallation>> probe_3dsmax_dir(const os::WindowsView& view,
                                                        const std::filesystem::path& folder) {
  return probe_program_dir<MaxInstallation>(folder, "3dsmax.exe",
                                            [&view](uint16_t year) { return max_scripts_dir(view, year); });
}

Result<std::filesystem::path> max_scripts_dir(const os::WindowsView& view, uint16_t year) {
  auto base = view.env_var("LOCALAPPDATA");
  if (!base) base = view.env_var("APPDATA");
  if (!base) return fail(CoreError::not_found(std::string(kLocalAppDataMissing)));
  auto year_folder = resolve_joined(view, *base, {"Autodesk", "3dsMax", std::to_string(year) + " - 64bit"});
  if (!year_folder) return fail(CoreError::not_found(std::string(kLocalAppDataMissing)));

  std::optional<std::string> language;
  for (std::string_view code : kMaxLanguages) {
    if (detail::is_folder(*year_folder / code)) {
      language = std::string(code);
      break;
    }
  }
  if (!language) {
    // A folder that cannot be listed counts as empty. Names are three ASCII capitals, so byte order is code
    // point order.
    std::vector<std::string> names;
    if (auto entries = os::list_dir(*year_folder))
      for (const std::filesystem::path& entry : *entries)
        if (auto name = max_language_folder(entry)) names.push_back(std::move(*name));
    if (!names.empty()) language = *std::min_element(names.begin(), names.end());
  }
  return *year_folder / language.value_or("ENU") / kMax.add_on_folder;
}

std::optional<std::string> max_language_folder(const std::filesystem::path& entry) {
  auto meta = os::symlink_metadata(entry);
  if (!meta || !meta->is_dir()) return std::nullopt;
  std::string name = entry.filename().string();
  if (name.size() != 3) return std::nullopt;
  for (char c : name)
    if (c < 'A' || c > 'Z') return std::nullopt;
  return name;
}

Result<MaxInstallation> select_3dsmax_installation(const std::vector<MaxInstallation>& installations,
                                                   std::optional<uint16_t> requested) {
  return detail::select_installation(installations, requested, kMax);
}

}  // namespace castwell::core
