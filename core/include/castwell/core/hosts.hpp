#pragma once
// The host applications whose plug-ins the catalog offers: one row per host, in the enumeration's order, holding its
// text form, the name that messages and the page show, the oldest release the program supports, the catalog keys of
// an item's year limits for it, its online plug-in catalog, where its plug-ins install, the error kind of an
// incompatible installation, its detection, the key of its installations in bootstrap's answer and the page command
// that lists them. The catalog rules and the catalog's year fields, the install gate, the detections' floors, the
// incompatible errors' prefixes, bootstrap's lists, the detection commands and the install targets are derived from
// these rows; the detection of each host is code of its own (detection.hpp), which its row names. The page keeps a
// copy of the rows (HOSTS in ui/src/page-state.js), which a test holds against this table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "castwell/core/catalog.hpp"
#include "castwell/core/detection.hpp"
#include "castwell/core/enums.hpp"
#include "castwell/core/error.hpp"
#include "castwell/core/json_fields.hpp"

namespace castwell::core {

// One of an item's year limits for a host: its key in a catalog, the member it is read into and what a missing key
// means to the catalog's reader.
struct HostYearKey {
  std::string_view key;
  std::optional<uint16_t> CatalogItem::*member;
  JsonPresence presence;
};

// A host's online plug-in catalog: its path on the download host, its cache file in the catalog folder, the fragment
// of bootstrap's source text when it was merged, and its place in the order in which bootstrap merges the catalogs
// and names them.
struct OnlineCatalog {
  std::string_view path;
  std::string_view cache_file;
  std::string_view synced_text;
  std::size_t merge_position;
};

// Where a host's plug-ins install, below the chosen installation's add-on folder (a format's row may name another
// folder, FormatFolder).
enum class HostFolderRule : uint8_t {
  AddOns,             // the add-on folder alone
  AddOnsAndLauncher,  // the add-on folder, and in its "startup" folder a launcher that loads the plug-in (launcher.hpp)
};

// The row of a host application.
struct HostRow {
  PluginHost value;
  std::string_view text;           // the catalog's host value
  std::string_view name;           // as messages and the page spell it
  uint16_t floor;                  // the oldest release the program supports
  HostYearKey min_year;            // the item's lower limit for this host
  HostYearKey max_year;            // and its upper limit, both inclusive
  OnlineCatalog online;
  std::string_view add_on_folder;  // the last name of an installation's add-on folder
  HostFolderRule folder;
  CoreErrorKind incompatible_kind;  // of an installation the item cannot go to
  std::string_view incompatible_prefix;  // that error's fixed prefix
  HostDetection detection;
  std::string_view payload_key;     // of its installations in bootstrap's answer
  std::string_view detect_command;  // the page command that lists its installations

  // The error of an installation the item cannot go to.
  CoreError incompatible(std::string message) const { return CoreError::incompatible(value, std::move(message)); }
};

template <>
struct EnumTable<PluginHost> {
  using enum PluginHost;
  using enum HostFolderRule;
  using enum JsonPresence;
  using Item = CatalogItem;
  static constexpr HostRow rows[] = {
      {Photoshop, "photoshop", "Photoshop", 2025,
       {"min_photoshop_year", &Item::min_photoshop_year, Optional},
       {"max_photoshop_year", &Item::max_photoshop_year, Optional},
       {"/download/ps-plugins/plugins.json", "photoshop-plugins.json", "在线 Photoshop 目录已同步", 1},
       "Plug-ins", AddOns, CoreErrorKind::IncompatiblePhotoshop, "incompatible Photoshop: ",
       kHostDetection<HostInstallation, detect_photoshop_installations, list_photoshop_installations,
                      select_photoshop_installation>,
       "installations", "detect_photoshop"},
      {SketchUp, "sketchup", "SketchUp", 2021,
       {"min_sketchup_year", &Item::min_sketchup_year, Defaulted},
       {"max_sketchup_year", &Item::max_sketchup_year, Defaulted},
       {"/download/su/plugins.json", "plugins.json", "在线 SketchUp 目录已同步", 0},
       "Plugins", AddOns, CoreErrorKind::IncompatibleSketchUp, "incompatible SketchUp: ",
       kHostDetection<HostInstallation, detect_sketchup_installations, list_sketchup_installations,
                      select_sketchup_installation>,
       "sketchup_installations", "detect_sketchup"},
      {Max3ds, "3dsmax", "3ds Max", 2024,
       {"min_3dsmax_year", &Item::min_3dsmax_year, Defaulted},
       {"max_3dsmax_year", &Item::max_3dsmax_year, Defaulted},
       {"/download/3dmax/plugins.json", "3dsmax-plugins.json", "在线 3ds Max 目录已同步", 2},
       "scripts", AddOnsAndLauncher, CoreErrorKind::Incompatible3dsMax, "incompatible 3ds Max: ",
       kHostDetection<MaxInstallation, detect_3dsmax_installations, list_3dsmax_installations,
                      select_3dsmax_installation>,
       "three_ds_max_installations", "detect_3dsmax"},
  };
};

namespace host_table_detail {

// Whether the rows' merge positions are 0, 1, ... each once.
constexpr bool merge_positions_are_sound() {
  std::array<bool, kEnumCount<PluginHost>> taken{};
  for (const HostRow& row : kEnumRows<PluginHost>) {
    const std::size_t at = row.online.merge_position;
    if (at >= taken.size() || taken[at]) return false;
    taken[at] = true;
  }
  return true;
}

// Whether the rows' incompatible kinds are the error's kinds from IncompatiblePhotoshop on, one a row in the rows'
// order, and the next kind after them is not one: a host without its kind, or a kind without its host, stops the
// build.
constexpr bool incompatible_kinds_are_the_hosts() {
  constexpr auto first = static_cast<std::size_t>(CoreErrorKind::IncompatiblePhotoshop);
  for (std::size_t i = 0; i < kEnumCount<PluginHost>; ++i)
    if (static_cast<std::size_t>(kEnumRows<PluginHost>[i].incompatible_kind) != first + i) return false;
  return first + kEnumCount<PluginHost> == static_cast<std::size_t>(CoreErrorKind::SecurityViolation);
}

// Whether each row names its detection whole, its payload key and its command, and no two rows share either.
constexpr bool detections_are_whole_and_distinct() {
  const auto& rows = kEnumRows<PluginHost>;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const HostDetection& d = rows[i].detection;
    if (!d.detect || !d.list || !d.newest_supported || rows[i].payload_key.empty() || rows[i].detect_command.empty())
      return false;
    for (std::size_t j = i + 1; j < rows.size(); ++j)
      if (rows[j].payload_key == rows[i].payload_key || rows[j].detect_command == rows[i].detect_command)
        return false;
  }
  return true;
}

// Whether each host's plug-ins have a package format to come in: a host that no format names could install none.
constexpr bool each_host_has_a_plugin_format() {
  for (const HostRow& host : kEnumRows<PluginHost>) {
    bool served = false;
    for (const PackageFormatRow& format : kEnumRows<PackageFormat>)
      served = served || (format.kinds.contains(PackageKind::Plugin) && format.hosts.contains(host.value));
    if (!served) return false;
  }
  return true;
}

static_assert(incompatible_kinds_are_the_hosts(),
              "each host needs its own incompatible error kind, in the rows' order, right after IncompatiblePhotoshop");
static_assert(detections_are_whole_and_distinct(),
              "each host needs its detection, a payload key and a detection command of its own");
static_assert(each_host_has_a_plugin_format(), "each host needs a package format for its plug-ins (enums.hpp)");

}  // namespace host_table_detail

// The hosts' online plug-in catalogs, in the order bootstrap merges them.
inline constexpr auto kOnlineCatalogs = [] {
  static_assert(host_table_detail::merge_positions_are_sound(),
                "the hosts' online catalogs need the merge positions 0, 1, ..., each once");
  std::array<OnlineCatalog, kEnumCount<PluginHost>> order{};
  for (const HostRow& row : kEnumRows<PluginHost>) order[row.online.merge_position] = row.online;
  return order;
}();

// One value for each host application, reached by the host.
template <class T>
struct PerHost {
  std::array<T, kEnumCount<PluginHost>> values{};

  T& operator[](PluginHost host) { return values[static_cast<std::size_t>(host)]; }
  const T& operator[](PluginHost host) const { return values[static_cast<std::size_t>(host)]; }
};

}  // namespace castwell::core
