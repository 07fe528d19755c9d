#pragma once
// The listing, ordering and selection steps that the three host detections share.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "castwell/core/detection.hpp"
#include "castwell/core/hosts.hpp"
#include "castwell/os/fs.hpp"

namespace castwell::core::detail {

// True when the path is a folder, links followed; a path that cannot be examined is no folder.
inline bool is_folder(const std::filesystem::path& path) {
  auto meta = os::metadata(path);
  return meta && meta->is_dir();
}

// True when something that is not a folder exists at the path, links followed.
inline bool is_non_folder(const std::filesystem::path& path) {
  auto meta = os::metadata(path);
  return meta && !meta->is_dir();
}

// Resolves Windows path text through the view and adds the result; text that names nothing here adds nothing.
inline void push_resolved_root(const os::WindowsView& view, SearchRoots& roots, std::string_view windows_path) {
  if (auto path = view.resolve_path(windows_path)) push_unique_root(roots, std::move(*path));
}

// Probes each root and each folder directly inside it, then orders the finds newest year first (stable) and drops
// each one whose path equals the path of the one kept before it. `probe` returns Result<std::optional<T>>.
template <class T, class Probe>
Result<std::vector<T>> list_installations(const SearchRoots& roots, Probe probe) {
  std::vector<T> found;
  for (const std::filesystem::path& root : roots) {
    if (std::optional<T> installation = TRY(probe(root))) found.push_back(std::move(*installation));
    if (!is_folder(root)) continue;
    std::vector<std::filesystem::path> entries = TRY(os::list_dir(root));
    for (const std::filesystem::path& entry : entries) {
      if (!is_folder(entry)) continue;
      if (std::optional<T> installation = TRY(probe(entry))) found.push_back(std::move(*installation));
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const T& a, const T& b) { return a.year > b.year; });
  std::vector<T> result;
  result.reserve(found.size());
  for (T& installation : found) {
    if (!result.empty() && same_windows_path(result.back().path, installation.path)) continue;
    result.push_back(std::move(installation));
  }
  return result;
}

// The first installation that meets the host's floor and the requested year; NotFound naming the host otherwise.
template <class T>
Result<T> select_installation(const std::vector<T>& installations, std::optional<uint16_t> requested,
                              const HostRow& host) {
  for (const T& installation : installations)
    if (installation.year >= host.floor && (!requested || installation.year == *requested)) return installation;
  const std::string wanted = requested ? std::to_string(*requested) : std::to_string(host.floor) + "+";
  return fail(CoreError::not_found("no " + std::string(host.name) + " installation compatible with " + wanted));
}

}  // namespace castwell::core::detail
