#pragma once
// The host applications whose plug-ins the catalog offers: one row per host, in the enumeration's order, holding its
// text form, the name that messages and the page show, the oldest release the program supports, the catalog keys of
// an item's year limits for it, its online plug-in catalog, where its plug-ins install and the error kind of an
// incompatible installation. The catalog rules, the install gate and the detections' floors are derived from these
// rows; the detection of each host is code of its own (detection.hpp). The page keeps a copy of the rows (HOSTS in
// ui/src/page-state.js), which a test holds against this table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "castwell/core/catalog.hpp"
#include "castwell/core/enums.hpp"
#include "castwell/core/error.hpp"

namespace castwell::core {

// One of an item's year limits for a host: its key in a catalog and the member it is read into.
struct HostYearKey {
  std::string_view key;
  std::optional<uint16_t> CatalogItem::*member;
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
  CoreError (*incompatible)(std::string message);  // the error of an installation the item cannot go to
};

template <>
struct EnumTable<PluginHost> {
  using enum PluginHost;
  using enum HostFolderRule;
  using Item = CatalogItem;
  static constexpr HostRow rows[] = {
      {Photoshop, "photoshop", "Photoshop", 2025,
       {"min_photoshop_year", &Item::min_photoshop_year}, {"max_photoshop_year", &Item::max_photoshop_year},
       {"/download/ps-plugins/plugins.json", "photoshop-plugins.json", "在线 Photoshop 目录已同步", 1},
       "Plug-ins", AddOns, CoreError::incompatible_photoshop},
      {SketchUp, "sketchup", "SketchUp", 2021,
       {"min_sketchup_year", &Item::min_sketchup_year}, {"max_sketchup_year", &Item::max_sketchup_year},
       {"/download/su/plugins.json", "plugins.json", "在线 SketchUp 目录已同步", 0},
       "Plugins", AddOns, CoreError::incompatible_sketchup},
      {Max3ds, "3dsmax", "3ds Max", 2024,
       {"min_3dsmax_year", &Item::min_3dsmax_year}, {"max_3dsmax_year", &Item::max_3dsmax_year},
       {"/download/3dmax/plugins.json", "3dsmax-plugins.json", "在线 3ds Max 目录已同步", 2},
       "scripts", AddOnsAndLauncher, CoreError::incompatible_3dsmax},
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
}  // namespace host_table_detail

// The hosts' online plug-in catalogs, in the order bootstrap merges them.
inline constexpr auto kOnlineCatalogs = [] {
  static_assert(host_table_detail::merge_positions_are_sound(),
                "the hosts' online catalogs need the merge positions 0, 1, ..., each once");
  std::array<OnlineCatalog, kEnumCount<PluginHost>> order{};
  for (const HostRow& row : kEnumRows<PluginHost>) order[row.online.merge_position] = row.online;
  return order;
}();

}  // namespace castwell::core
