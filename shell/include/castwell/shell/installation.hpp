#pragma once
// The installation that a self-update replaces, and the replacing.
//
// An installation is a folder of its own, as `cmake --install` into a prefix and the release archive make it:
//   <root>/bin/<program>                       the program that runs
//   <root>/share/...                           its desktop file and icons
//   <root>/share/castwell/installed-files     every file of the installation, one relative path a line
// The update replaces the whole root, so it refuses a root that holds anything the list does not name (a prefix
// shared with other programs, such as /usr or ~/.local), a program that is not in such a root (a system package,
// a build folder), and a root whose folder this user may not change. Each refusal says how to update instead and
// changes nothing.
//
// Replacing: the new tree is unpacked into a staging folder beside the root (in the root's parent, so that every
// move is a rename on one file system), checked, and swapped with the root in one step; the old tree stays in the
// staging folder until the new one is in place and is removed after. Where the file system cannot swap in one step,
// the old root is renamed into the staging folder and the new tree renamed to the root, and a failure of the second
// rename renames the old root back.

#include <filesystem>
#include <string>
#include <string_view>

#include "castwell/os/expected.hpp"
#include "castwell/os/fs.hpp"

namespace castwell::shell {

inline constexpr std::string_view kInstalledFilesList = "share/castwell/installed-files";
// Staging folders are named with this prefix, then the root's name and a unique part.
inline constexpr std::string_view kStagingPrefix = ".castwell-update-";

struct Installation {
  std::filesystem::path root;
  std::string program;  // the program's file name in <root>/bin
};

// The installation that the program file `program` (as the running program was started) belongs to, checked as
// above. The failure texts name the root and say how to update instead.
Expected<Installation, std::string> find_installation(const std::filesystem::path& program);

// Checks that `root` is a whole installation tree of `program`: bin/<program> is an executable file, the list of
// installed files is there, and every file and folder of the tree is in the list (no links at all).
Expected<void, std::string> check_installation_tree(const std::filesystem::path& root, std::string_view program);

// A staging folder that an update holds: the folder is open and exclusively locked (flock) for as long as this
// lives, so that another update can tell it from one that a killed update left behind.
struct StagingFolder {
  std::filesystem::path path;
  os::File hold;
};

// A new, empty staging folder beside the installation, held. First the staging folders that earlier updates of this
// installation left (a killed update cannot remove its own) are removed: the folders beside the root named exactly
// as this function names them, unless an update holds one. On a file system without such locks nothing is removed
// and the new folder is not held. The failure for a parent this user may not write says so.
Expected<StagingFolder, std::string> create_staging(const Installation& installation);

// Unpacks the verified release archive `archive` into `staging` (refused, with nothing unpacked, when its files'
// stated sizes together do not fit in the free space there), checks the tree it holds (one top folder that is a
// whole installation of the same program) and swaps it in for the installation's root. On success the old tree
// is gone; on failure the installation is as it was. The staging folder is removed either way, unless the old
// tree could not be put back, in which case the text says where it is.
Expected<void, std::string> install_release(const Installation& installation, const std::filesystem::path& archive,
                                            const std::filesystem::path& staging);

}  // namespace castwell::shell
