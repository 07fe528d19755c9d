#pragma once
// The page commands detect_photoshop, detect_sketchup and detect_3dsmax: the installations of one host, found in
// its default places or, when the caller names folders, under exactly those folders.

#include <optional>
#include <string>
#include <vector>

#include "castwell/core/error.hpp"
#include "castwell/core/installations.hpp"

namespace castwell::app {

// Search roots as the page gives them: none, or texts that become paths holding exactly their characters.
// None and an empty list both mean the host's default places.
using SearchRootTexts = std::optional<std::vector<std::string>>;

// The installations found, newest year first (an empty list is no failure), or the engine's error.
core::Result<std::vector<core::HostInstallation>> detect_photoshop(SearchRootTexts search_roots);
core::Result<std::vector<core::HostInstallation>> detect_sketchup(SearchRootTexts search_roots);
core::Result<std::vector<core::MaxInstallation>> detect_3dsmax(SearchRootTexts search_roots);

}  // namespace castwell::app
