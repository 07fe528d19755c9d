#pragma once
// The JSON bodies that five page commands answer with: the start-up payload, a catalog, the two kinds of
// installation list and the workspace listing. Each is one compact JSON text (keys in declaration order, every key
// written). Only a path can fail to be written (one that is not valid Unicode): the body then fails whole with
// "path contains invalid UTF-8 characters" and nothing of it is used.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "castwell/core/catalog.hpp"
#include "castwell/core/hosts.hpp"
#include "castwell/core/installations.hpp"
#include "castwell/core/json.hpp"
#include "castwell/core/state_records.hpp"

namespace castwell::core {

// The values of the workspace listing (workspace_state, uninstall_item) and of the start-up payload (bootstrap).
struct WorkspaceState {
  std::vector<InstalledItem> installed;
  std::vector<DownloadTask> downloads;
  std::filesystem::path asset_dir;
  std::filesystem::path state_path;
  // Where the state file went when start-up found it damaged and began a fresh one; written as the key
  // "damaged_state_path" after the others only when set, so every other answer keeps its four keys.
  std::optional<std::filesystem::path> damaged_state_path;
};

struct BootstrapPayload {
  Catalog catalog;
  // Each host's installations, written in the host table's order, each under its row's payload key
  // ("installations", "sketchup_installations", "three_ds_max_installations").
  PerHost<InstallationList> installations;
  std::string platform = "windows";
  std::string source;
};

// One installation record as a compact object appended to `out`, and a list of them as "[", the objects separated
// by ",", and "]". Only a path that is not valid Unicode fails; `out` then holds part of the text.
JsonResult<void> serialize_host_installation(const HostInstallation& installation, std::string& out);
JsonResult<void> serialize_max_installation(const MaxInstallation& installation, std::string& out);
JsonResult<void> serialize_host_installations(const std::vector<HostInstallation>& installations, std::string& out);
JsonResult<void> serialize_max_installations(const std::vector<MaxInstallation>& installations, std::string& out);

// The command bodies. Each takes its value over and releases it once the text is written.
JsonResult<std::string> workspace_state_body(WorkspaceState state);          // workspace_state, uninstall_item
JsonResult<std::string> bootstrap_body(BootstrapPayload payload);            // bootstrap
JsonResult<std::string> catalog_body(Catalog catalog);                       // load_catalog (cannot fail)
JsonResult<std::string> host_installations_body(std::vector<HostInstallation> installations);  // detect_photoshop,
                                                                                                // detect_sketchup
JsonResult<std::string> max_installations_body(std::vector<MaxInstallation> installations);    // detect_3dsmax
// The detection commands' answer, by the list's record: host_installations_body or max_installations_body.
JsonResult<std::string> installations_body(InstallationList installations);

}  // namespace castwell::core
