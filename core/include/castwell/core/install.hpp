#pragma once
// Installing a downloaded package: the checks before anything is written, the write check of a target folder, the
// staging folder, the installer of each package format with its backups and rollback, and the mapping of
// file-system failures to the engine's errors.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "castwell/core/catalog.hpp"
#include "castwell/core/clock.hpp"
#include "castwell/core/error.hpp"
#include "castwell/core/state_records.hpp"

namespace castwell::core {

class InstallJournal;
class SetAside;

struct InstallRequest {
  CatalogItem item;                      // with its latest release applied
  std::filesystem::path archive_path;    // the downloaded package
  std::filesystem::path target_dir;      // the folder the item installs into
  std::optional<uint16_t> host_year;    // the year of the installation chosen for a plug-in; none for an asset
  // When set, every change to the target folders is recorded here before it is made, and the journal is marked
  // activated when the package is in place; the caller finishes or rolls it back (install_journal.hpp).
  InstallJournal* journal = nullptr;
  // When set, what a failed install takes away (the entries it had placed, its staging folder with the unpacked
  // rest) is moved into it, for the caller to delete after it has reported the failure; otherwise it is deleted
  // before install_package returns.
  SetAside* set_aside = nullptr;
};

// Checks the item, the package and the host year, proves `target_dir` writable, then unpacks and places the package
// with the installer of its format and returns what was installed. Nothing is written before the checks pass; a
// failed installer's staging folder is removed. What earlier installs left behind in the target folder when their
// process died is removed first: staging folders of the same item, unless a running install's journal names one,
// and write-check probes (also in the startup folder of a 3ds Max plug-in).
Result<InstalledItem> install_package(const InstallRequest& request);

// Creates the folder when missing, then creates and deletes a probe file in it. A refused permission is
// PermissionDenied naming the folder, any other failure Io. A probe that is gone by the time it is deleted (another
// install's clean-up took it) does not fail the check.
Result<void> check_target_writable(const std::filesystem::path& folder);

// A file-system failure at an install target: PermissionDenied with the target's text for a refused permission,
// otherwise Io carrying the failure.
CoreError install_io_error(const os::IoError& failure, const std::filesystem::path& target);
// An error of a step at an install target: an Io refused permission becomes PermissionDenied with the target's
// text; any other error is returned unchanged.
CoreError install_error_for_target(CoreError error, const std::filesystem::path& target);
// A failed named action: PermissionDenied with the target's text for a refused permission, otherwise InstallFailed
// "cannot {action} at {acted_on}: {failure}".
CoreError install_action_error(const os::IoError& failure, const std::filesystem::path& target,
                               const std::filesystem::path& acted_on, std::string_view action);

// The root of an unpacked package: its child "payload" folder when there is one, else its only entry when that is a
// folder, else the extraction folder itself. An empty folder is InstallFailed "package payload is empty".
Result<std::filesystem::path> resolve_payload_root(const std::filesystem::path& extracted);

// The installers, called by install_package with the staging folder, its "payload" folder and the install's stamp.
// Each unpacks the archive with its format's reading of backslashes (enums.hpp).
using PackageInstaller = Result<InstalledItem> (*)(const InstallRequest& request,
                                                   const std::filesystem::path& staging,
                                                   const std::filesystem::path& payload, Nanos stamp);
// The installer of a format, from the installers' table (one row per format, checked when compiled).
PackageInstaller installer_for(PackageFormat format) noexcept;

// zip_directory and zip_asset: install_zip_directory with the final path `safe_join(target_dir, install_name)` and,
// when the item has a legacy install name, the legacy path joined the same way; a refused join fails at once.
Result<InstalledItem> install_zip_package(const InstallRequest& request, const std::filesystem::path& staging,
                                          const std::filesystem::path& payload, Nanos stamp);
// The package root becomes `final_path`, replacing an earlier install (kept as a backup) and moving a folder under
// the legacy name aside; a 3ds Max plug-in also gets its startup launcher.
Result<InstalledItem> install_zip_directory(const InstallRequest& request, const std::filesystem::path& staging,
                                            const std::filesystem::path& payload,
                                            const std::filesystem::path& final_path,
                                            const std::optional<std::filesystem::path>& legacy_path, Nanos stamp);
// cep_directory: every entry of the package root goes into `target_dir`, replacing what has its name. A package
// whose one top folder is itself an extension (it holds CSXS/manifest.xml) installs that folder whole.
Result<InstalledItem> install_cep_directory(const InstallRequest& request, const std::filesystem::path& staging,
                                            const std::filesystem::path& payload, Nanos stamp);
// rbz_plugin: every entry of the package root, in byte order of the names, goes into `target_dir`.
Result<InstalledItem> install_rbz_plugin(const InstallRequest& request, const std::filesystem::path& staging,
                                         const std::filesystem::path& payload, Nanos stamp);

}  // namespace castwell::core
