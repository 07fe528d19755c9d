#pragma once
// The application's locations under its data folder, computed afresh by every command that needs them.

#include <filesystem>
#include <string>
#include <string_view>

#include "castwell/desktop/shell.hpp"
#include "castwell/os/expected.hpp"

namespace castwell::app {

inline constexpr std::string_view kNoDataFolderPrefix = "无法确定应用数据目录：";

struct AppPaths {
  std::filesystem::path state_path;     // state.sqlite
  std::filesystem::path downloads_dir;  // downloads
  std::filesystem::path assets_dir;     // assets
};

// The shell's application data folder joined with each name; nothing is created. When the shell cannot give the
// folder: kNoDataFolderPrefix followed by the shell's text.
Expected<AppPaths, std::string> app_paths(const desktop::AppHandle& app);

}  // namespace castwell::app
