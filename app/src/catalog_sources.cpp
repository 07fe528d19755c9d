#include "castwell/app/catalog_sources.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <compare>
#include <cstdint>
#include <utility>

#include "castwell/core/catalog_json.hpp"
#include "castwell/core/remote_documents.hpp"
#include "castwell/os/fs.hpp"

namespace castwell::app {
namespace {

// A moment as whole seconds since the epoch and the nanoseconds past them, as stat(2) reports a file's time: it
// holds any date a file system can store, where the clock's own nanosecond count ends in April 2262.
struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;  // 0 to 999999999
  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

// `since_epoch` in seconds and nanoseconds, rounded down: a moment before the epoch has negative seconds and a
// positive remainder, as stat reports one.
FileTime file_time_of(std::chrono::nanoseconds since_epoch) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return {seconds.count(), (since_epoch - seconds).count()};
}

// The moment `age` before `at`. Seconds and nanoseconds are subtracted apart, so no count can overflow: `at`
// comes from the clock and `age` from a nanosecond count, both far inside the range of the seconds.
FileTime before(FileTime at, std::chrono::nanoseconds age) {
  const FileTime back = file_time_of(age);
  FileTime earlier{at.seconds - back.seconds, at.nanoseconds - back.nanoseconds};
  if (earlier.nanoseconds < 0) {
    earlier.nanoseconds += 1000000000;
    earlier.seconds -= 1;
  }
  return earlier;
}

// The last-modification time of the path, links followed; nothing when nothing is there (ENOENT, or a folder on
// the way that is not one: ENOTDIR), the system's error for any other failure.
core::Result<std::optional<FileTime>> modification_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int code = errno;
    if (code == ENOENT || code == ENOTDIR) return std::optional<FileTime>{};
    return fail(os::IoError::from_code(code));
  }
  return std::optional<FileTime>(FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec});
}

CommandOutcome<core::Catalog> load_cached_catalog(const DataDirLookup& data_dir, bool force, std::string_view location,
                                                  const std::filesystem::path& relative_cache_path,
                                                  std::string_view folder_unknown_text,
                                                  const core::HttpSettings& http) {
  auto folder = data_dir();
  if (!folder) return fail(std::string(folder_unknown_text) + folder.error().text);
  auto remote = TRY(core::remote_source(std::string(location), http, kCatalogFetchTimeout));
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
  if (source.cache_path.has_parent_path()) TRY(os::create_dir_all_synced(source.cache_path.parent_path()));
  // The new copy is on the storage device before it replaces the old one, and its name before the cache counts as
  // refreshed: a power cut leaves the old copy or the new one, never an empty file.
  const std::filesystem::path part = catalog_cache_part_path(source.cache_path);
  TRY(os::write_file(part, core::serialize_catalog_pretty(catalog), os::Durability::Synced));
  TRY(os::rename(part, source.cache_path));
  TRY(os::sync_folder(source.cache_path.parent_path()));
  return catalog;
}

core::Result<core::Catalog> load_catalog_cached(const CachedCatalogSource& source, CacheClock::time_point now) {
  const auto modified = TRY(modification_time(source.cache_path));
  // The times are compared as stat gives them, never turned into one nanosecond count, which a date past 2262
  // would overflow. A time after now makes the age unknowable: it counts as stale.
  const FileTime at = file_time_of(now.time_since_epoch());
  if (modified && *modified <= at && *modified >= before(at, source.max_age)) {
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
                                                         std::string_view location, std::string_view cache_file_name,
                                                         const core::HttpSettings& http) {
  return load_cached_catalog(data_dir, force, location,
                             std::filesystem::path(kCatalogCacheFolder) / std::string(cache_file_name),
                             kPluginCacheFolderUnknownText, http);
}

CommandOutcome<core::Catalog> load_materials_catalog_source(const DataDirLookup& data_dir, bool force,
                                                            std::string_view location, const core::HttpSettings& http) {
  return load_cached_catalog(data_dir, force, location, "catalog/materials.json", kMaterialsCacheFolderUnknownText,
                             http);
}

}  // namespace castwell::app
