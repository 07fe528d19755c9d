/*
 * Filesystem helpers for tests: TempDir owns a fresh folder under the system temp directory and
 * deletes it, with everything inside, when destroyed. The free functions write, read and snapshot
 * files there. folder_tree turns a folder into name-to-description entries so that a test can
 * compare a whole tree in one check.
 */
#include "castwell/testing/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace castwell::test_support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "castwell-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the buffer in place, so pattern then holds the created name.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable again so that removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Permissions are added at the directory's own entry, before the iterator descends into it.
    // Symlinks are skipped so that nothing outside the folder changes, and any error quietly ends
    // the walk.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view contents) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

void write_script(const std::filesystem::path& path, std::string_view body) {
  write_file(path, "#!/bin/sh\n" + std::string(body));
  // Replaces the mode with owner read, write and execute only, so that the shell can run the
  // script.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

FolderTree folder_tree(const std::filesystem::path& folder) {
  FolderTree tree;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    const std::string name = path.lexically_relative(folder).string();
    // Links are checked first because is_directory follows them, so a link to a folder is listed
    // as a link and not entered. Errors end the walk, so a missing folder gives an empty tree.
    if (it->is_symlink()) {
      tree[name] = "link " + std::filesystem::read_symlink(path).string();
    } else if (it->is_directory()) {
      tree[name] = "folder";
    } else {
      tree[name] = "file " + read_file(path);
    }
  }
  return tree;
}

}  // namespace castwell::test_support
