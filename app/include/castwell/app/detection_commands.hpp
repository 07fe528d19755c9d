#pragma once
// The page commands that list one host's installations (detect_photoshop, detect_sketchup, detect_3dsmax: each host
// row's detect_command), found in the host's default places or, when the caller names folders, under exactly those
// folders.

#include <optional>
#include <string>
#include <vector>

#include "castwell/core/enums.hpp"
#include "castwell/core/error.hpp"
#include "castwell/core/installations.hpp"

namespace castwell::app {

// Search roots as the page gives them: none, or texts that become paths holding exactly their characters.
// None and an empty list both mean the host's default places.
using SearchRootTexts = std::optional<std::vector<std::string>>;

// The host's installations found, newest year first (an empty list is no failure), or the engine's error.
core::Result<core::InstallationList> detect_host(core::PluginHost host, SearchRootTexts search_roots);

}  // namespace castwell::app
