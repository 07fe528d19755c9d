/*
 * Builds and recognizes the names the installer gives its own entries in a target folder: a prefix
 * starting with a dot, usually carrying an item id or install name, followed by a decimal stamp
 * from nanos_text. is_reserved_name gathers these name families, so a package entry that would
 * collide with one can be refused.
 */
#include "castwell/core/install_names.hpp"

#include <algorithm>

namespace castwell::core {

// Digits come out least significant first and are then reversed: 305 gives "503", then "305". Zero
// needs its own case because the loop would not run for it.
std::string nanos_text(Nanos value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return {digits.rbegin(), digits.rend()};
}

std::string staging_prefix(std::string_view item_id) { return ".castwell-staging-" + std::string(item_id) + "-"; }
std::string backup_prefix(std::string_view name) { return "." + std::string(name) + ".backup-"; }
std::string legacy_backup_prefix(std::string_view item_id) {
  return ".castwell-legacy-backup-" + std::string(item_id) + "-";
}
std::string rbz_backup_prefix(std::string_view item_id) { return ".castwell-rbz-backup-" + std::string(item_id) + "-"; }

std::string set_aside_prefix(std::string_view item_id) {
  return std::string(kSetAsidePrefix) + std::string(item_id) + "-";
}

bool is_set_aside_name(std::string_view name) {
  if (!name.starts_with(kSetAsidePrefix)) return false;
  const std::string_view rest = name.substr(kSetAsidePrefix.size());
  const size_t dash = rest.rfind('-');
  // rfind takes the last dash, so an item id may itself contain dashes. dash > 0 requires a
  // non-empty id: the prefix followed by "a-12" passes, but the prefix followed by "-12" does not.
  return dash != std::string_view::npos && dash > 0 && is_digits(rest.substr(dash + 1));
}

std::string launcher_staging_prefix() { return "." + std::string(kLauncherStem) + ".staging-"; }
std::string launcher_legacy_backup_prefix() { return "." + std::string(kLauncherStem) + ".legacy-backup-"; }

bool is_reserved_name(std::string_view name) {
  if (name.starts_with(kOwnNamePrefix) || name == kLauncherFileName) return true;
  if (is_stamped_name(name, launcher_staging_prefix()) || is_stamped_name(name, launcher_legacy_backup_prefix()))
    return true;
  // "." + a name of at least one character + ".backup-" + a stamp.
  constexpr std::string_view kBackup = ".backup-";
  const size_t backup = name.rfind(kBackup);
  // backup > 1 requires at least one character between the leading dot and ".backup-". In
  // "..backup-5" the match is at 1 and is rejected; in ".x.backup-5" it is at 2 and is accepted.
  return name.starts_with('.') && backup != std::string_view::npos && backup > 1 &&
         is_digits(name.substr(backup + kBackup.size()));
}

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_stamped_name(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && is_digits(name.substr(prefix.size()));
}

}  // namespace castwell::core
