#include "castwell/app/catalog_sources.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "castwell/core/catalog_json.hpp"
#include "castwell/core/remote_documents.hpp"
#include "castwell/os/fs.hpp"

namespace castwell::app {
namespace {

// The last-modification time of the path, links followed; nothing when nothing is there (ENOENT, or a folder on
// the way that is not one: ENOTDIR), the system's error for any other failure.
core::Result<std::optional<CacheClock::time_point>> modification_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int code = errno;
    if (code == ENOENT || code == ENOTDIR) return std::optional<CacheClock::time_point>{};
    return fail(os::IoError::from_code(code));
  }
  const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::optional<CacheClock::time_point>(
      CacheClock::time_point(std::chrono::duration_cast<CacheClock::duration>(since_epoch)));
}

core::Result<void> write_closed(const std::filesystem::path& path, std::string_view contents) {
  os::File file = TRY(os::open_write(path));
  TRY(file.write_all(contents.data(), contents.size()));
  TRY(file.close());
  return {};
}

CommandOutcome<core::Catalog> load_cached_catalog(const DataDirLookup& data_dir, bool force, std::string_view location,
                                                  const std::filesystem::path& relative_cache_path,
                                                  std::string_view folder_unknown_text) {
  auto folder = data_dir();
  if (!folder) return fail(std::string(folder_unknown_text) + folder.error().text);
  auto remote = TRY(core::remote_source(std::string(location), kCatalogFetchTimeout));
  const CachedCatalogSource source{std::move(remote), *folder / relative_cache_path, kCatalogCacheMaxAge};
  return TRY(force ? load_catalog_forced(source) : load_catalog_cached(source));
}

}  // namespace

std::filesystem::path catalog_cache_part_path(const std::filesystem::path& cache_path) {
  std::filesystem::path part = cache_path;
  part += ".part";
  return part;
}

core::Result<std::optional<core::Catalog>> read_catalog_cache(const CachedCatalogSource& source) {
  auto meta = os::metadata(source.cache_path);
  if (!meta || !meta->is_file()) return std::optional<core::Catalog>{};
  return std::optional<core::Catalog>(TRY(core::load_catalog_file(source.cache_path)));
}

core::Result<core::Catalog> refresh_catalog_cache(const CachedCatalogSource& source) {
  core::Catalog catalog = TRY(core::fetch_catalog(source.remote));
  if (source.cache_path.has_parent_path()) TRY(os::create_dir_all(source.cache_path.parent_path()));
  const std::filesystem::path part = catalog_cache_part_path(source.cache_path);
  TRY(write_closed(part, core::serialize_catalog_pretty(catalog)));
  TRY(os::rename(part, source.cache_path));
  return catalog;
}

core::Result<core::Catalog> load_catalog_cached(const CachedCatalogSource& source, CacheClock::time_point now) {
  const auto modified = TRY(modification_time(source.cache_path));
  // A time after now makes the age unknowable: it counts as stale.
  if (modified && *modified <= now && now - *modified <= source.max_age) {
    auto cached = TRY(read_catalog_cache(source));
    if (cached) return std::move(*cached);
  }
  return refresh_catalog_cache(source);
}

core::Result<core::Catalog> load_catalog_forced(const CachedCatalogSource& source) {
  auto fetched = refresh_catalog_cache(source);
  if (fetched) return std::move(*fetched);
  auto cached = TRY(read_catalog_cache(source));
  if (!cached) return fail(core::CoreError::invalid_catalog(std::string(kNoCatalogCacheText)));
  return std::move(*cached);
}

DataDirLookup app_data_dir_of(const desktop::AppHandle& app) {
  return [app] { return app.app_data_dir(); };
}

CommandOutcome<core::Catalog> load_plugin_catalog_source(const DataDirLookup& data_dir, bool force,
                                                         std::string_view location, std::string_view cache_file_name) {
  return load_cached_catalog(data_dir, force, location,
                             std::filesystem::path(kCatalogCacheFolder) / std::string(cache_file_name),
                             kPluginCacheFolderUnknownText);
}

CommandOutcome<core::Catalog> load_materials_catalog_source(const DataDirLookup& data_dir, bool force,
                                                            std::string_view location) {
  return load_cached_catalog(data_dir, force, location, "catalog/materials.json", kMaterialsCacheFolderUnknownText);
}

}  // namespace castwell::app
