// The installers of the package formats. Each unpacks the archive into the staging folder (inside the target
// folder, so every move below is a rename on one volume), moves whatever a new entry replaces aside to a backup
// name first, and puts everything back when a later step fails. No move ever replaces what is at its destination.
//
// What an installer returns is on the storage device, so that a power cut after the install is recorded loses
// nothing of it: the unpacked files and folders are synced before the first move, and the folders whose entries
// the moves changed are synced after the last.

#include <algorithm>
#include <iterator>

#include "castwell/core/archive.hpp"
#include "castwell/core/clock.hpp"
#include "castwell/core/hosts.hpp"
#include "castwell/core/install.hpp"
#include "castwell/core/install_journal.hpp"
#include "castwell/core/install_names.hpp"
#include "castwell/core/launcher.hpp"
#include "castwell/core/path_text.hpp"
#include "castwell/core/rollback.hpp"
#include "castwell/core/set_aside.hpp"
#include "castwell/os/fs.hpp"

namespace castwell::core {

namespace fs = std::filesystem;

namespace {

InstalledItem installed_item(const InstallRequest& request, fs::path target_path, std::vector<fs::path> written,
                             std::vector<BackupEntry> backups) {
  InstalledItem item;
  item.item_id = request.item.id;
  item.kind = request.item.kind;
  item.version = request.item.version;
  item.target_path = std::move(target_path);
  if (!backups.empty()) item.backup_path = backups.front().backup_path;
  item.installed_paths = std::move(written);
  item.backup_entries = std::move(backups);
  item.installed_at_epoch = now_epoch_seconds();
  return item;
}

// Removes the staging folder once the package is active. The new files are live by now and the item must be
// recorded, or neither uninstall nor the backups could be found again; so a folder that cannot be removed (a file
// in it held open, say) is tried once more and then left behind under its dot name.
void discard_staging(const fs::path& staging) {
  if (!remove_path(staging)) (void)remove_path(staging);
}

// Extracts the package, reading backslashes in its names as its format's row says.
Result<fs::path> unpack(const InstallRequest& request, const fs::path& payload) {
  const bool normalize_backslashes = enum_row(request.item.format).normalize_backslashes;
  if (auto extracted = extract_archive(request.archive_path, payload, normalize_backslashes, os::Durability::Synced);
      !extracted)
    return fail(install_error_for_target(std::move(extracted).error(), request.target_dir));
  return resolve_payload_root(payload);
}

bool is_cep_extension_folder(const fs::path& folder) {
  auto manifest = os::metadata(folder / "CSXS" / "manifest.xml");
  return manifest && manifest->is_file();
}

// Makes the moves into the target folder durable: each folder whose entries they changed (where the entries went,
// and the folder they left) is synced.
Result<void> sync_moves(std::vector<fs::path> folders, const fs::path& target) {
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const fs::path& folder : folders)
    if (auto synced = os::sync_folder(folder); !synced) return fail(install_io_error(synced.error(), target));
  return {};
}

// Records the changes an installer is about to make in the install's journal, when it has one.
Result<void> journal(const InstallRequest& request, const std::vector<JournalStep>& steps) {
  if (request.journal == nullptr) return {};
  return request.journal->record(steps);
}

// One entry of a package that is moved into the target folder, and what it replaces there.
struct EntryMove {
  fs::path entry;                     // in the staging folder
  fs::path destination;               // in the target folder
  std::optional<fs::path> backup;     // where what stands at the destination goes first
};

// The journal steps of a list of entry moves, in the order they are made.
std::vector<JournalStep> steps_of(const std::vector<EntryMove>& moves) {
  std::vector<JournalStep> steps;
  steps.reserve(moves.size() * 2);
  for (const EntryMove& move : moves) {
    if (move.backup) steps.push_back({JournalStep::Kind::Backup, move.destination, *move.backup});
    steps.push_back({JournalStep::Kind::Place, move.entry, move.destination});
  }
  return steps;
}

// Undoes the entries placed so far: the new ones go, newest first (set aside when the request has a set-aside
// folder), then every replaced one comes back.
struct Placement {
  std::vector<fs::path> written;
  std::vector<BackupEntry> backups;
  SetAside* set_aside = nullptr;

  void roll_back() const {
    if (set_aside == nullptr) {
      remove_paths_reverse(written);
    } else {
      for (auto it = written.rbegin(); it != written.rend(); ++it)
        if (os::exists(*it)) (void)set_aside->take(*it);
    }
    restore_backups(backups);
  }
};

// The path in the target folder of the entry named `name` that an install places there (or, under an item's old
// name, moves aside). Every such name passes here. A name the program gives its own files in that folder is refused
// (install_names.hpp): its start-up deletion of set-aside folders, an install's clean-up of staging folders and
// probes, and the journal's judgement would take the installed entry for the program's own and delete or move it
// while the item stays recorded.
Result<fs::path> placement_path(const fs::path& target, const std::string& name) {
  fs::path path = TRY(safe_join(target, name));
  if (is_reserved_name(name))
    return fail(CoreError::security_violation("name reserved for the installer's own files is not allowed: " + name));
  return path;
}

// Plans the move of each entry into the target folder, with the backup name `backup_name(entry, position)` for what
// stands at its destination, and records the plan. Every name is judged before the first move.
template <class BackupName>
Result<std::vector<EntryMove>> plan_entry_moves(const InstallRequest& request, const std::vector<fs::path>& entries,
                                                BackupName&& backup_name) {
  std::vector<EntryMove> moves;
  moves.reserve(entries.size());
  for (size_t position = 0; position < entries.size(); ++position) {
    const fs::path& entry = entries[position];
    fs::path destination = TRY(placement_path(request.target_dir, entry.filename().native()));
    std::optional<fs::path> backup;
    if (os::exists(destination)) backup = request.target_dir / backup_name(entry, position);
    moves.push_back({entry, std::move(destination), std::move(backup)});
  }
  TRY(journal(request, steps_of(moves)));
  return moves;
}

// Makes the planned moves. A failed move undoes the whole install, so that no entry stays active with its
// predecessor under a backup name that nothing records; its error is `move_error(failure, move, backing_up)`.
template <class MoveError>
Result<Placement> place_entries(const InstallRequest& request, const std::vector<EntryMove>& moves,
                                MoveError&& move_error) {
  Placement placed{{}, {}, request.set_aside};
  for (const EntryMove& move : moves) {
    if (move.backup) {
      if (auto moved = os::rename_noreplace(move.destination, *move.backup); !moved) {
        placed.roll_back();
        return fail(move_error(moved.error(), move, true));
      }
      placed.backups.push_back({move.destination, *move.backup});
    }
    if (auto moved = os::rename_noreplace(move.entry, move.destination); !moved) {
      placed.roll_back();
      return fail(move_error(moved.error(), move, false));
    }
    placed.written.push_back(move.destination);
  }
  return placed;
}

}  // namespace

Result<fs::path> resolve_payload_root(const fs::path& extracted) {
  const fs::path wrapped = extracted / "payload";
  if (auto meta = os::metadata(wrapped); meta && meta->is_dir()) return wrapped;
  const std::vector<fs::path> entries = TRY(os::list_dir(extracted));
  if (entries.empty()) return fail(CoreError::install_failed("package payload is empty"));
  if (entries.size() == 1) {
    if (auto meta = os::metadata(entries.front()); meta && meta->is_dir()) return entries.front();
  }
  return extracted;
}

Result<InstalledItem> install_zip_directory(const InstallRequest& request, const fs::path& staging,
                                            const fs::path& payload, const fs::path& final_path,
                                            const std::optional<fs::path>& legacy_path, Nanos stamp) {
  const CatalogItem& item = request.item;
  const fs::path& target = request.target_dir;
  const std::string stamp_text = nanos_text(stamp);

  const fs::path root = TRY(unpack(request, payload));
  if (TRY(os::list_dir(root)).empty()) return fail(CoreError::install_failed("package payload is empty"));

  // What will change, recorded before anything does.
  const bool legacy_present = legacy_path && os::exists(*legacy_path);
  const bool final_present = os::exists(final_path);
  if (final_present && !final_path.has_parent_path()) return fail(CoreError::install_failed("target has no parent"));
  const fs::path legacy_backup = target / (legacy_backup_prefix(item.id) + stamp_text);
  const fs::path final_backup = final_path.parent_path() / (backup_prefix(item.install_name) + stamp_text);
  std::vector<JournalStep> plan;
  if (legacy_present) plan.push_back({JournalStep::Kind::Backup, *legacy_path, legacy_backup});
  if (final_present) plan.push_back({JournalStep::Kind::Backup, final_path, final_backup});
  plan.push_back({JournalStep::Kind::Place, root, final_path});
  TRY(journal(request, plan));

  std::optional<BackupEntry> legacy_move;
  if (legacy_present) {
    if (auto moved = os::rename_noreplace(*legacy_path, legacy_backup); !moved)
      return fail(install_io_error(moved.error(), target));
    legacy_move = BackupEntry{*legacy_path, legacy_backup};
  }

  std::vector<BackupEntry> backups;
  if (final_present) {
    if (auto moved = os::rename_noreplace(final_path, final_backup); !moved) {
      restore_legacy_folder(legacy_move);
      if (moved.error().is_permission_denied()) return fail(install_io_error(moved.error(), target));
      return fail(CoreError::install_failed("cannot back up existing target " + path_text_lossy(final_path) + ": " +
                                            moved.error().text));
    }
    backups.push_back({final_path, final_backup});
  }

  if (auto activated = os::rename_noreplace(root, final_path); !activated) {
    restore_backups(backups);
    restore_legacy_folder(legacy_move);
    if (activated.error().is_permission_denied()) return fail(install_io_error(activated.error(), target));
    return fail(CoreError::install_failed("cannot activate package at " + path_text_lossy(final_path) + ": " +
                                          activated.error().text));
  }
  if (legacy_move) backups.push_back(*legacy_move);
  Placement placed{{final_path}, std::move(backups), request.set_aside};
  if (auto synced = sync_moves({final_path.parent_path(), root.parent_path()}, target); !synced) {
    placed.roll_back();
    return fail(std::move(synced).error());
  }

  if (const HostRow& host = enum_row(item.host);
      item.kind == PackageKind::Plugin && host.folder == HostFolderRule::AddOnsAndLauncher) {
    if (!request.host_year) {
      placed.roll_back();
      return fail(host.incompatible("a " + std::string(host.name) + " year is required for the menu launcher"));
    }
    auto launcher = install_3dsmax_launcher(target, final_path, *request.host_year, stamp, request.journal);
    if (!launcher) {
      placed.roll_back();
      return fail(std::move(launcher).error());
    }
    placed.written.insert(placed.written.end(), launcher->written.begin(), launcher->written.end());
    placed.backups.insert(placed.backups.end(), launcher->backups.begin(), launcher->backups.end());
  }

  discard_staging(staging);
  return installed_item(request, final_path, std::move(placed.written), std::move(placed.backups));
}

Result<InstalledItem> install_cep_directory(const InstallRequest& request, const fs::path& staging,
                                            const fs::path& payload, Nanos stamp) {
  const fs::path& target = request.target_dir;
  const std::string stamp_text = nanos_text(stamp);

  fs::path root = TRY(unpack(request, payload));
  // A package of one extension often holds just that extension's folder. Taken as a wrapper, the folder's own
  // contents (CSXS, the panel's files) would land loose in the shared extensions folder and no extension would
  // load; an extension folder is known by its CSXS/manifest.xml, so such a folder stays whole as the one entry.
  if (root.parent_path() == payload && root.filename() != "payload" && is_cep_extension_folder(root)) root = payload;
  auto entries = os::list_dir(root);
  if (!entries) return fail(install_io_error(entries.error(), root));
  if (entries->empty()) return fail(CoreError::install_failed("CEP package payload is empty"));

  const std::vector<EntryMove> moves = TRY(plan_entry_moves(request, *entries, [&](const fs::path& entry, size_t) {
    return backup_prefix(path_text_lossy(entry.filename())) + stamp_text;
  }));
  Placement placed = TRY(place_entries(
      request, moves, [&](const os::IoError& failure, const EntryMove&, bool) { return install_io_error(failure, target); }));
  if (auto synced = sync_moves({target, root}, target); !synced) {
    placed.roll_back();
    return fail(std::move(synced).error());
  }

  discard_staging(staging);
  return installed_item(request, target, std::move(placed.written), std::move(placed.backups));
}

Result<InstalledItem> install_rbz_plugin(const InstallRequest& request, const fs::path& staging,
                                         const fs::path& payload, Nanos stamp) {
  const CatalogItem& item = request.item;
  const fs::path& target = request.target_dir;
  const std::string stamp_text = nanos_text(stamp);

  const fs::path root = TRY(unpack(request, payload));
  std::vector<fs::path> entries = TRY(os::list_dir(root));
  // Byte order of the names: ordinal and case-sensitive, a prefix first ("B.rb" before "a.rb").
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  if (entries.empty()) return fail(CoreError::install_failed("RBZ package payload is empty"));

  const std::vector<EntryMove> moves = TRY(plan_entry_moves(request, entries, [&](const fs::path&, size_t position) {
    return rbz_backup_prefix(item.id) + stamp_text + "-" + std::to_string(position);
  }));
  Placement placed = TRY(place_entries(request, moves, [&](const os::IoError& failure, const EntryMove& move,
                                                           bool backing_up) {
    const char* action = backing_up ? "back up existing SketchUp plugin entry" : "activate SketchUp plugin entry";
    return install_action_error(failure, target, move.destination, action);
  }));
  if (auto synced = sync_moves({target, root}, target); !synced) {
    placed.roll_back();
    return fail(std::move(synced).error());
  }

  discard_staging(staging);
  return installed_item(request, target, std::move(placed.written), std::move(placed.backups));
}

Result<InstalledItem> install_zip_package(const InstallRequest& request, const fs::path& staging,
                                          const fs::path& payload, Nanos stamp) {
  const CatalogItem& item = request.item;
  const fs::path final_path = TRY(placement_path(request.target_dir, item.install_name));
  std::optional<fs::path> legacy_path;
  if (item.legacy_install_name) legacy_path = TRY(placement_path(request.target_dir, *item.legacy_install_name));
  return install_zip_directory(request, staging, payload, final_path, legacy_path, stamp);
}

namespace {

struct InstallerRow {
  PackageFormat format;
  PackageInstaller install;
};

constexpr InstallerRow kInstallers[] = {
    {PackageFormat::ZipDirectory, install_zip_package},
    {PackageFormat::ZipAsset, install_zip_package},
    {PackageFormat::RbzPlugin, install_rbz_plugin},
    {PackageFormat::CepDirectory, install_cep_directory},
};

constexpr bool installers_cover_every_format() {
  if (std::size(kInstallers) != kEnumCount<PackageFormat>) return false;
  for (std::size_t i = 0; i < std::size(kInstallers); ++i)
    if (kInstallers[i].format != kEnumRows<PackageFormat>[i].value) return false;
  return true;
}
static_assert(installers_cover_every_format(), "every package format needs its installer, in declaration order");

}  // namespace

PackageInstaller installer_for(PackageFormat format) noexcept {
  return kInstallers[static_cast<std::size_t>(format)].install;
}

}  // namespace castwell::core
