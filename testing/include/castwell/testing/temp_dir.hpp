#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it when the object goes away.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace castwell::test_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `contents` to `path`, creating its parent folders.
void write_file(const std::filesystem::path& path, std::string_view contents);
// Writes a shell script (the "#!/bin/sh" line is added before `body`) that its owner may run.
void write_script(const std::filesystem::path& path, std::string_view body);
// The whole contents of a file (empty when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// Everything under a folder: each path relative to it, with its kind and its bytes (or a link's target).
using FolderTree = std::map<std::string, std::string>;
FolderTree folder_tree(const std::filesystem::path& folder);

}  // namespace castwell::test_support
