#pragma once
// The 3ds Max startup launcher: a MAXScript file in the scripts folder's "startup" folder that records where the
// installed plug-in lives and adds a "VornAI" menu with its two entry scripts to 3ds Max's main menu bar.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "castwell/core/error.hpp"
#include "castwell/core/install.hpp"
#include "castwell/core/state_records.hpp"

namespace castwell::core {

struct LauncherInstall {
  std::vector<std::filesystem::path> written;  // the launcher alone
  std::vector<BackupEntry> backups;            // in the order they were made
};

// The launcher text for a 3ds Max year: the menu-manager script before 2025, the menu-callback script from 2025
// on, with the plug-in root written into it as a MAXScript string.
std::string render_3dsmax_launcher(uint16_t max_year, const std::filesystem::path& plugin_root);

// Writes the launcher into `scripts_dir`/startup through a staging file and a rename. A launcher already there is
// backed up; from 3ds Max 2025 on an older launcher directly in `scripts_dir` is moved aside first. On failure every
// backup made is moved back. With a journal, the launcher's changes are recorded there before they are made.
Result<LauncherInstall> install_3dsmax_launcher(const std::filesystem::path& scripts_dir,
                                                const std::filesystem::path& plugin_root, uint16_t max_year,
                                                Nanos stamp, InstallJournal* journal = nullptr);

}  // namespace castwell::core
