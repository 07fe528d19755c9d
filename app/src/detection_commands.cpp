#include "castwell/app/detection_commands.hpp"

#include "castwell/core/hosts.hpp"
#include "castwell/os/windows_view.hpp"

namespace castwell::app {

core::Result<core::InstallationList> detect_host(core::PluginHost host, SearchRootTexts search_roots) {
  const core::HostDetection& detection = core::enum_row(host).detection;
  if (!search_roots || search_roots->empty()) return detection.detect(*os::default_windows_view());
  // Each text is one path as it stands: no trimming, no expansion, no check that it exists.
  core::SearchRoots roots;
  roots.reserve(search_roots->size());
  for (std::string& text : *search_roots) roots.emplace_back(std::move(text));
  return detection.list(roots);
}

}  // namespace castwell::app
