/*
 * Derives the state, downloads and assets paths under the shell's data folder, creating nothing;
 * failure gives the prefix plus the shell's text.
 */
#include "castwell/app/app_paths.hpp"

namespace castwell::app {

Expected<AppPaths, std::string> app_paths(const desktop::AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data) return fail(std::string(kNoDataFolderPrefix) + data.error().text);
  return AppPaths{*data / "state.sqlite", *data / "downloads", *data / "assets"};
}

}  // namespace castwell::app
