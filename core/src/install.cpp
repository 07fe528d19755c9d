#include "castwell/core/install.hpp"

#include <algorithm>
#include <cerrno>

#include "castwell/core/archive.hpp"
#include "castwell/core/catalog_rules.hpp"
#include "castwell/core/hosts.hpp"
#include "castwell/core/install_journal.hpp"
#include "castwell/core/install_names.hpp"
#include "castwell/core/path_text.hpp"
#include "castwell/core/rollback.hpp"
#include "castwell/core/set_aside.hpp"
#include "castwell/core/sha256.hpp"
#include "castwell/os/fs.hpp"

namespace castwell::core {

namespace fs = std::filesystem;

CoreError install_io_error(const os::IoError& failure, const fs::path& target) {
  if (failure.is_permission_denied()) return CoreError::permission_denied(path_text_lossy(target));
  return CoreError(failure);
}

CoreError install_error_for_target(CoreError error, const fs::path& target) {
  if (const os::IoError* io = error.io(); io && io->is_permission_denied())
    return CoreError::permission_denied(path_text_lossy(target));
  return error;
}

CoreError install_action_error(const os::IoError& failure, const fs::path& target, const fs::path& acted_on,
                               std::string_view action) {
  if (failure.is_permission_denied()) return CoreError::permission_denied(path_text_lossy(target));
  return CoreError::install_failed("cannot " + std::string(action) + " at " + path_text_lossy(acted_on) + ": " +
                                   failure.text);
}

Result<void> check_target_writable(const fs::path& folder) {
  // A folder made here is the one the install then writes in: its name is on the storage device from the start.
  if (auto made = os::create_dir_all_synced(folder); !made) return fail(install_io_error(made.error(), folder));
  const fs::path probe = folder / (std::string(kWriteCheckPrefix) + nanos_text(unique_nanos()));
  auto file = os::create_new(probe);
  if (!file) return fail(install_io_error(file.error(), folder));
  (void)file->close();
  // Another install's clean-up of leftover probes may have taken this one away already; the folder took the file,
  // which is all the check asks.
  if (auto removed = os::remove_file(probe); !removed && removed.error().code != ENOENT)
    return fail(install_io_error(removed.error(), folder));
  return {};
}

namespace {

// A plug-in must meet its host's floor and the item's own year limits for that host, both ends inclusive.
Result<void> check_host_year(const InstallRequest& request) {
  const CatalogItem& item = request.item;
  const HostRow& host = enum_row(item.host);
  const std::string name(host.name);
  if (!request.host_year) return fail(host.incompatible("a " + name + " year is required for plugin installation"));
  const uint16_t year = *request.host_year;
  const std::optional<uint16_t>& max_year = item.*host.max_year.member;
  if (year < std::max(host.floor, (item.*host.min_year.member).value_or(0)) || (max_year && year > *max_year))
    return fail(host.incompatible("item '" + item.id + "' is not compatible with " + name + " " +
                                  std::to_string(year)));
  return {};
}

Result<void> verify_package(const InstallRequest& request) {
  const fs::path& archive = request.archive_path;
  auto kind = os::metadata(archive);
  if (!kind || !kind->is_file())
    return fail(CoreError::not_found("package archive does not exist: " + path_text_lossy(archive)));
  const os::Metadata meta = TRY(os::metadata(archive));
  if (meta.size != request.item.size_bytes)
    return fail(CoreError::verification_failed("package size mismatch: expected " +
                                               std::to_string(request.item.size_bytes) + ", got " +
                                               std::to_string(meta.size)));
  const std::string digest = TRY(sha256_file(archive));
  if (!digest_matches(request.item.sha256, digest))
    return fail(CoreError::verification_failed("package SHA-256 mismatch: expected " + request.item.sha256 +
                                               ", got " + digest));
  return {};
}

// Removes a write-check probe that a process killed during its check left behind; only a file (or link) has that
// name by our doing. A probe of a check that runs right now may go too: the check does not mind.
void remove_if_leftover_probe(const fs::path& entry) {
  if (!is_stamped_name(entry.filename().native(), kWriteCheckPrefix)) return;
  auto meta = os::symlink_metadata(entry);
  if (meta && !meta->is_dir()) (void)os::remove_file(entry);
}

// Removes what installs that died part-way left in the target folder: the item's staging folders (the process died
// while unpacking) and write-check probes, also those in the startup folder of a 3ds Max plug-in's launcher. A
// staging folder that a running install's journal names is that install's and stays.
void remove_leftovers(const InstallRequest& request) {
  const std::string prefix = staging_prefix(request.item.id);
  auto entries = os::list_dir(request.target_dir);
  if (!entries) return;
  std::vector<fs::path> live;
  bool live_known = false;
  for (const fs::path& entry : *entries) {
    remove_if_leftover_probe(entry);
    if (!is_stamped_name(entry.filename().native(), prefix)) continue;
    if (request.journal && !live_known) {
      live = live_journal_temporaries(request.journal->folder());
      live_known = true;
    }
    if (std::find(live.begin(), live.end(), entry) != live.end()) continue;
    (void)remove_path(entry);
  }
  const CatalogItem& item = request.item;
  if (item.kind == PackageKind::Plugin && enum_row(item.host).folder == HostFolderRule::AddOnsAndLauncher) {
    if (auto startup = os::list_dir(request.target_dir / "startup"))
      for (const fs::path& entry : *startup) remove_if_leftover_probe(entry);
  }
}

}  // namespace

Result<InstalledItem> install_package(const InstallRequest& request) {
  const CatalogItem& item = request.item;
  TRY(validate_catalog_item(item));
  TRY(validate_identifier(item.install_name));
  TRY(verify_package(request));
  if (item.kind == PackageKind::Plugin) TRY(check_host_year(request));
  TRY(check_target_writable(request.target_dir));

  remove_leftovers(request);
  const Nanos stamp = unique_nanos();
  const fs::path staging = request.target_dir / (staging_prefix(item.id) + nanos_text(stamp));
  const fs::path payload = staging / "payload";
  if (request.journal) TRY(request.journal->record({{JournalStep::Kind::Temporary, staging, {}}}));
  auto installed = installer_for(item.format)(request, staging, payload, stamp);
  if (!installed) {
    if (request.set_aside != nullptr && os::symlink_metadata(staging)) {
      (void)request.set_aside->take(staging);
    } else {
      (void)remove_path(staging);
    }
    return installed;
  }
  if (request.journal) TRY(request.journal->mark_activated());
  return installed;
}

}  // namespace castwell::core
