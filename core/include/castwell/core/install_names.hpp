#pragma once
// The names of what installs leave beside what they install: the stamp that keeps one install's names apart, the
// write check's probe, the staging folders, the backups of what an install replaces, and the 3ds Max launcher's
// file with its staging copy and backups. The installers make these names; the journal recognises them when it
// judges what an earlier install left.

#include <string>
#include <string_view>

#include "castwell/core/clock.hpp"

namespace castwell::core {

// The prefix that the names of the program's own files in a target folder begin with (but for the backups of
// replaced entries and the launcher's files, which are named after what they stand for).
inline constexpr std::string_view kOwnNamePrefix = ".castwell-";

// The stamp (unique_nanos, clock.hpp) in decimal, without leading zeros: what keeps one install's temporary and
// backup names apart.
std::string nanos_text(Nanos value);

// The name prefix of the write check's probe file; a fresh stamp follows it.
inline constexpr std::string_view kWriteCheckPrefix = ".castwell-write-check-";

// The name prefix of an item's staging folders in its target folder; the install's stamp follows it.
std::string staging_prefix(std::string_view item_id);

// The names the installers give the backups they make beside what they replace, as prefixes that the install's
// stamp follows: "." + the replaced entry's name + ".backup-" (a zip folder, a CEP entry, the 3ds Max launcher by its
// stem); ".castwell-legacy-backup-{id}-" for an entry under the item's old name; ".castwell-rbz-backup-{id}-" for a
// SketchUp entry, whose stamp is followed by "-" and the entry's position.
std::string backup_prefix(std::string_view name);
std::string legacy_backup_prefix(std::string_view item_id);
std::string rbz_backup_prefix(std::string_view item_id);

// The name prefix of a folder that holds what an undo, a failed install or an uninstall took away, until it is
// deleted (set_aside.hpp); the install's item id, "-" and a stamp follow it.
inline constexpr std::string_view kSetAsidePrefix = ".castwell-discard-";
std::string set_aside_prefix(std::string_view item_id);
static_assert(kWriteCheckPrefix.starts_with(kOwnNamePrefix) && kSetAsidePrefix.starts_with(kOwnNamePrefix));
// True when `name` is a set-aside folder's: the prefix, an item id, "-" and a stamp.
bool is_set_aside_name(std::string_view name);

// The 3ds Max startup launcher's file name, and its stem.
inline constexpr std::string_view kLauncherFileName = "vorn_ai_3dsmax_menu.ms";
inline constexpr std::string_view kLauncherStem = "vorn_ai_3dsmax_menu";

// The names of the launcher's staging copy in the startup folder and of the backup of an older launcher moved
// aside from the scripts folder, as prefixes that the install's stamp follows; a launcher it replaces is backed up
// as backup_prefix(kLauncherStem).
std::string launcher_staging_prefix();
std::string launcher_legacy_backup_prefix();

// True when `name` is one the program gives its own files in a folder installs write in: anything under
// kOwnNamePrefix (probes, staging folders, legacy and SketchUp backups, set-aside folders), a stamped backup
// ("." + a name + ".backup-" + digits), the launcher's file and its stamped staging copy and old-launcher backup.
// Installs refuse to place an entry under such a name: the program's own clean-ups and the journal's judgement
// take whatever has it for theirs, and would delete or move an installed entry that had it.
bool is_reserved_name(std::string_view name);

// True when the text is one or more decimal digits.
bool is_digits(std::string_view text);
// True when `name` is `prefix` followed by a stamp (decimal digits).
bool is_stamped_name(std::string_view name, std::string_view prefix);

}  // namespace castwell::core
