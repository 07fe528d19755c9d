#include "castwell/app/detection_commands.hpp"

#include "castwell/core/detection.hpp"

namespace castwell::app {
namespace {

// Runs the listing under the given roots when there is at least one, else the default detection.
template <class Installation>
core::Result<std::vector<Installation>> detect(
    SearchRootTexts search_roots, core::Result<std::vector<Installation>> (*list)(const core::SearchRoots&),
    core::Result<std::vector<Installation>> (*detect_default)()) {
  if (!search_roots || search_roots->empty()) return detect_default();
  // Each text is one path as it stands: no trimming, no expansion, no check that it exists.
  core::SearchRoots roots;
  roots.reserve(search_roots->size());
  for (std::string& text : *search_roots) roots.emplace_back(std::move(text));
  return list(roots);
}

}  // namespace

core::Result<std::vector<core::HostInstallation>> detect_photoshop(SearchRootTexts search_roots) {
  return detect<core::HostInstallation>(std::move(search_roots), &core::list_photoshop_installations,
                                        &core::detect_photoshop_installations);
}

core::Result<std::vector<core::HostInstallation>> detect_sketchup(SearchRootTexts search_roots) {
  return detect<core::HostInstallation>(std::move(search_roots), &core::list_sketchup_installations,
                                        &core::detect_sketchup_installations);
}

core::Result<std::vector<core::MaxInstallation>> detect_3dsmax(SearchRootTexts search_roots) {
  return detect<core::MaxInstallation>(std::move(search_roots), &core::list_3dsmax_installations,
                                       &core::detect_3dsmax_installations);
}

}  // namespace castwell::app
