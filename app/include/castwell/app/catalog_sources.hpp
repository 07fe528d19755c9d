#pragma once
// Online catalogs with their file caches under the application data folder. A cache file holds the catalog exactly
// as it was last fetched and validated (the pretty JSON form); it is the only state kept between command calls.
// A load without force uses a cache file no older than its maximum age and fetches otherwise; a forced load always
// fetches and falls back to the cache file of any age when the fetch fails.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "castwell/app/user_error.hpp"
#include "castwell/core/catalog.hpp"
#include "castwell/core/error.hpp"
#include "castwell/core/remote.hpp"
#include "castwell/desktop/shell.hpp"

namespace castwell::app {

// The request time limit of every cached online catalog (for the answer, and again for the body).
inline constexpr std::chrono::seconds kCatalogFetchTimeout{5};
// A cache file older than this (strictly) is refetched by a load without force.
inline constexpr std::chrono::seconds kCatalogCacheMaxAge{21600};
// The folder of the cache files, directly under the application data folder.
inline constexpr std::string_view kCatalogCacheFolder = "catalog";

// The message of the invalid-catalog error when a forced load's fetch failed and there is no cache file.
inline constexpr std::string_view kNoCatalogCacheText = "没有可用的素材目录缓存";
// What a load says when the application data folder cannot be found, before the shell's own text.
inline constexpr std::string_view kPluginCacheFolderUnknownText = "无法确定插件目录缓存位置：";
inline constexpr std::string_view kMaterialsCacheFolderUnknownText = "无法确定素材目录缓存位置：";

using CacheClock = std::chrono::system_clock;

struct CachedCatalogSource {
  core::RemoteSource remote;
  std::filesystem::path cache_path;
  std::chrono::nanoseconds max_age = kCatalogCacheMaxAge;
};

// The temporary file a refresh writes before it renames it over the cache: the cache path with ".part" appended.
std::filesystem::path catalog_cache_part_path(const std::filesystem::path& cache_path);

// The cached catalog, whatever its age; none when the cache path is not a regular file. A file that cannot be read,
// is longer than core::kMaxCatalogDocumentBytes (refused before it is read) or is not UTF-8 is a file-system error,
// one that is not a catalog document a JSON error, then the catalog rules.
core::Result<std::optional<core::Catalog>> read_catalog_cache(const CachedCatalogSource& source);

// Fetches the catalog and, once it is valid, writes it to the temporary file (written and closed, both checked) and
// renames that over the cache file. rename(2) replaces the old file in one step, so there is never a moment without
// a cache; whatever stands in the way (a folder) fails the rename and leaves the temporary file. A failed fetch
// touches nothing on disk. The catalog in memory is returned, not read back.
core::Result<core::Catalog> refresh_catalog_cache(const CachedCatalogSource& source);

// The load without force: a cache file whose age is at most its maximum age is read (its error is returned, no
// fetch is tried); a missing, older, or future-dated one is refreshed, with no fallback to a stale cache.
core::Result<core::Catalog> load_catalog_cached(const CachedCatalogSource& source,
                                                CacheClock::time_point now = CacheClock::now());

// The forced load: a refresh, and when it fails the cache of any age (none: invalid catalog kNoCatalogCacheText;
// a cache that cannot be read replaces the fetch error).
core::Result<core::Catalog> load_catalog_forced(const CachedCatalogSource& source);

// The application data folder, as the shell finds it.
using DataDirLookup = std::function<desktop::ShellResult<std::filesystem::path>()>;
DataDirLookup app_data_dir_of(const desktop::AppHandle& app);

// One online plug-in catalog, cached as `cache_file_name` in the catalog folder: forced or not, as above, fetched by a
// client built with `http`. Fails with the data-folder text when the data folder cannot be found, else with the
// engine's error.
CommandOutcome<core::Catalog> load_plugin_catalog_source(const DataDirLookup& data_dir, bool force,
                                                         std::string_view location, std::string_view cache_file_name,
                                                         const core::HttpSettings& http);
// The online materials catalog, cached as catalog/materials.json: the same steps with its own data-folder text.
CommandOutcome<core::Catalog> load_materials_catalog_source(const DataDirLookup& data_dir, bool force,
                                                            std::string_view location, const core::HttpSettings& http);

}  // namespace castwell::app
