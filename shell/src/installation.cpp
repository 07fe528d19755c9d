// Finding and checking the installation, the staging folder beside it, and swapping the new tree in.
#include "castwell/shell/installation.hpp"

#include <cerrno>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "castwell/core/error.hpp"
#include "castwell/os/fs.hpp"
#include "castwell/os/hex.hpp"
#include "castwell/shell/release_archive.hpp"

namespace castwell::shell {
namespace {

namespace fs = std::filesystem;

std::string how_to_update_instead() {
  return "update it the way it was installed (a system package with the system's package manager), or unpack the "
         "new release archive into a folder of its own";
}

std::string cannot_update(const fs::path& root, const std::string& reason) {
  return "cannot update the installation at " + root.string() + ": " + reason + "; " + how_to_update_instead();
}

Expected<std::string, std::string> read_text(const fs::path& path) {
  auto file = os::open_read(path);
  if (!file) return fail(file.error().text);
  std::string text;
  char buffer[4096];
  for (;;) {
    auto n = file->read(buffer, sizeof buffer);
    if (!n) return fail(n.error().text);
    if (*n == 0) return text;
    text.append(buffer, *n);
  }
}

// The installed files' list: relative paths, and every folder on their way.
struct FileList {
  std::set<std::string> files;
  std::set<std::string> folders;
};

Expected<FileList, std::string> read_file_list(const fs::path& root) {
  auto text = read_text(root / kInstalledFilesList);
  if (!text) return fail("it has no list of installed files, " + std::string(kInstalledFilesList) + " (" + text.error() + ")");
  FileList list;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    if (line.starts_with('/') || line == ".." || line.starts_with("../") || line.find("/../") != std::string_view::npos ||
        line.ends_with("/.."))
      return fail("its list of installed files names a path outside it, " + std::string(line));
    list.files.emplace(line);
    for (std::size_t slash = line.find('/'); slash != std::string_view::npos; slash = line.find('/', slash + 1))
      list.folders.emplace(line.substr(0, slash));
  }
  return list;
}

// Every entry under `folder` (named `relative` from the root) must be a listed file or a folder on the way to one.
Expected<void, std::string> check_entries(const fs::path& folder, const std::string& relative, const FileList& list) {
  auto entries = os::list_dir(folder);
  if (!entries) return fail("its folder " + (relative.empty() ? std::string(".") : relative) + " cannot be listed (" +
                            entries.error().text + ")");
  for (const fs::path& entry : *entries) {
    const std::string name = relative.empty() ? entry.filename().string() : relative + "/" + entry.filename().string();
    auto meta = os::symlink_metadata(entry);
    if (!meta) return fail("its entry " + name + " cannot be read (" + meta.error().text + ")");
    if (meta->is_symlink()) return fail("it holds a link, " + name);
    if (meta->is_dir() && list.folders.contains(name)) {
      TRY(check_entries(entry, name, list));
    } else if (!meta->is_file() || !list.files.contains(name)) {
      return fail("it holds " + name + (meta->is_dir() ? "/" : "") + ", which is not one of its installed files");
    }
  }
  return {};
}

constexpr std::string_view kSuffixDigits = os::kLowerHexDigits;
constexpr std::size_t kSuffixLength = 12;

std::string unique_suffix() {
  std::random_device random;
  std::string suffix;
  for (std::size_t i = 0; i < kSuffixLength; ++i) suffix += kSuffixDigits[random() % kSuffixDigits.size()];
  return suffix;
}

std::string staging_name(const Installation& installation, std::string_view suffix) {
  return std::string(kStagingPrefix) + installation.root.filename().string() + "-" + std::string(suffix);
}

// Whether `name` is one that create_staging gives a staging folder of this installation.
bool is_staging_name(const Installation& installation, std::string_view name) {
  const std::string start = staging_name(installation, "");
  if (!name.starts_with(start)) return false;
  const std::string_view suffix = name.substr(start.size());
  return suffix.size() == kSuffixLength &&
         suffix.find_first_not_of(kSuffixDigits) == std::string_view::npos;
}

// Opens the folder and takes its lock: nothing when another update holds it (or the file system has no such
// locks, or the folder went away meanwhile).
std::optional<os::File> hold_folder(const fs::path& folder) {
  auto opened = os::open_read(folder);
  if (!opened) return std::nullopt;
  auto taken = opened->try_lock();
  if (!taken || !*taken) return std::nullopt;
  return std::move(*opened);
}

// Removes the staging folders that earlier updates of the installation left and that no update holds. What cannot
// be listed or removed stays; it never stops the update.
void remove_leftover_staging(const Installation& installation) {
  auto entries = os::list_dir(installation.root.parent_path());
  if (!entries) return;
  for (const fs::path& entry : *entries) {
    if (!is_staging_name(installation, entry.filename().string())) continue;
    // A link or a file by that name is not one of ours.
    if (!os::symlink_metadata(entry).value_or(os::Metadata{}).is_dir()) continue;
    // Held while it is removed: an update that made it at this moment cannot take it, and takes another name.
    if (const std::optional<os::File> held = hold_folder(entry)) (void)os::remove_dir_all(entry);
  }
}

void discard(const fs::path& staging) { (void)os::remove_dir_all(staging); }

bool no_single_step_swap(const os::IoError& error) {
  return error.code == EINVAL || error.code == ENOSYS || error.code == ENOTSUP;
}

struct SwapFailure {
  std::string text;
  bool old_tree_stranded = false;  // the old tree is in the staging folder, not at the root
};

// How the new tree took the root's place: in one step, the old tree taking its place in turn, or in two, the old
// tree first moved to "previous" in the staging folder.
enum class Swap : uint8_t { Exchanged, MovedAside };

// The swap's names on the storage device: the root's folder and the folders the two trees left or took.
os::IoResult<void> sync_swap(const fs::path& root, const fs::path& fresh, const fs::path& staging) {
  TRY(os::sync_folder(root.parent_path()));
  TRY(os::sync_folder(fresh.parent_path()));
  return os::sync_folder(staging);
}

// Puts the old tree back at the root after a swap whose names could not be synced; on failure it is stranded.
Expected<void, SwapFailure> swap_back(Swap swap, const fs::path& root, const fs::path& fresh, const fs::path& staging,
                                      const std::string& why) {
  const std::string text = "the new installation could not be synced (" + why + ")";
  if (swap == Swap::Exchanged) {
    if (auto back = os::exchange(root, fresh); !back)
      return fail(SwapFailure{text + ", and the old one could not be put back (" + back.error().text + "): it is at " +
                                  fresh.string(),
                              true});
    return fail(SwapFailure{text});
  }
  const fs::path previous = staging / "previous";
  auto out = os::rename_noreplace(root, fresh);
  auto back = out ? os::rename_noreplace(previous, root) : std::move(out);
  if (!back)
    return fail(SwapFailure{text + ", and the old one could not be put back (" + back.error().text + "): it is at " +
                                previous.string(),
                            true});
  return fail(SwapFailure{text});
}

// Puts `fresh` in place of `root`; on failure `root` holds what it held before, unless the old tree is stranded.
Expected<Swap, SwapFailure> swap_in(const fs::path& root, const fs::path& fresh, const fs::path& staging) {
  auto swapped = os::exchange(root, fresh);
  if (swapped) return Swap::Exchanged;
  if (swapped.error().is_permission_denied())
    return fail(SwapFailure{cannot_update(root, "this user may not move it (" + swapped.error().text + ")")});
  if (!no_single_step_swap(swapped.error()))
    return fail(SwapFailure{"the new installation could not be moved into place (" + swapped.error().text + ")"});
  const fs::path previous = staging / "previous";
  if (auto aside = os::rename_noreplace(root, previous); !aside)
    return fail(SwapFailure{"the old installation could not be moved aside (" + aside.error().text + ")"});
  auto placed = os::rename_noreplace(fresh, root);
  if (placed) return Swap::MovedAside;
  if (auto back = os::rename_noreplace(previous, root); !back) {
    return fail(SwapFailure{"the new installation could not be moved into place (" + placed.error().text +
                                "), and the old one could not be put back (" + back.error().text + "): it is at " +
                                previous.string(),
                            true});
  }
  return fail(SwapFailure{"the new installation could not be moved into place (" + placed.error().text + ")"});
}

}  // namespace

Expected<void, std::string> check_installation_tree(const fs::path& root, std::string_view program) {
  const std::string program_entry = "bin/" + std::string(program);
  auto meta = os::symlink_metadata(root / "bin" / std::string(program));
  if (!meta || !meta->is_file() || (meta->mode & 0111) == 0) return fail("it has no program " + program_entry);
  const FileList list = TRY(read_file_list(root));
  if (!list.files.contains(program_entry)) return fail("its list of installed files does not name " + program_entry);
  return check_entries(root, "", list);
}

Expected<Installation, std::string> find_installation(const fs::path& program) {
  if (program.empty() || !program.is_absolute())
    return fail("this program cannot tell where it is installed, so it cannot update itself; " +
                how_to_update_instead());
  const fs::path bin = program.parent_path();
  const fs::path root = bin.parent_path();
  if (bin.filename() != "bin" || root == root.root_path())
    return fail(cannot_update(bin, "the program " + program.filename().string() +
                                       " is not in the bin folder of an installation of its own"));
  auto meta = os::symlink_metadata(root);
  if (!meta || !meta->is_dir()) return fail(cannot_update(root, "it is not a folder"));
  Installation installation{root, program.filename().string()};
  if (auto checked = check_installation_tree(root, installation.program); !checked)
    return fail(cannot_update(root, checked.error()));
  return installation;
}

Expected<StagingFolder, std::string> create_staging(const Installation& installation) {
  remove_leftover_staging(installation);
  const fs::path parent = installation.root.parent_path();
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path staging = parent / staging_name(installation, unique_suffix());
    if (os::symlink_metadata(staging)) continue;  // taken
    auto made = os::create_dir_all(staging);
    if (!made) {
      if (made.error().is_permission_denied())
        return fail(cannot_update(installation.root,
                                  "this user may not write to " + parent.string() + " (" + made.error().text + ")"));
      return fail("cannot prepare the update beside " + installation.root.string() + " (" + made.error().text + ")");
    }
    auto opened = os::open_read(staging);
    if (!opened) {
      if (opened.error().code == ENOENT) continue;  // removed at once by another update, which took it for a leftover
      return fail("cannot prepare the update beside " + installation.root.string() + " (" + opened.error().text + ")");
    }
    // Taken by another update first, which removes it; a file system without such locks leaves it unheld.
    if (auto taken = opened->try_lock(); taken && !*taken) continue;
    // Another update removes a folder only while it holds it: once this one holds it, it is here or it is gone.
    if (!os::symlink_metadata(staging)) continue;
    return StagingFolder{staging, std::move(*opened)};
  }
  return fail("cannot prepare the update beside " + installation.root.string() + ": no free name for its folder");
}

Expected<void, std::string> install_release(const Installation& installation, const fs::path& archive,
                                            const fs::path& staging) {
  const fs::path unpacked = staging / "unpacked";
  auto failed = [&](std::string text) -> Expected<void, std::string> {
    discard(staging);
    return fail(std::move(text));
  };
  if (auto made = os::create_dir_all(unpacked); !made)
    return failed("the release archive cannot be unpacked (" + made.error().text + ")");
  if (auto done = unpack_release_archive(archive, unpacked); !done) {
    // Too little free space is said as it is; the other failures are the archive's or the file system's.
    if (done.error().kind() == core::CoreErrorKind::InstallFailed) return failed(done.error().message());
    return failed("the release archive cannot be unpacked (" + core::to_string(done.error()) + ")");
  }

  auto entries = os::list_dir(unpacked);
  if (!entries) return failed("the unpacked release cannot be listed (" + entries.error().text + ")");
  if (entries->size() != 1 || !os::symlink_metadata(entries->front()).value_or(os::Metadata{}).is_dir())
    return failed("the release archive does not hold exactly one folder");
  const fs::path fresh = entries->front();
  if (auto whole = check_installation_tree(fresh, installation.program); !whole)
    return failed("the release archive is not a whole installation of " + installation.program + ": " +
                  whole.error());

  auto swapped = swap_in(installation.root, fresh, staging);
  std::optional<SwapFailure> failure;
  if (!swapped) {
    failure = std::move(swapped).error();
  } else if (auto synced = sync_swap(installation.root, fresh, staging); !synced) {
    // The old tree stays until the swap is on the storage device (the new tree's files are, since the unpacking).
    failure = swap_back(*swapped, installation.root, fresh, staging, synced.error().text).error();
  }
  if (failure) {
    // An old tree that could not be put back is still in the staging folder, which is kept for it.
    if (failure->old_tree_stranded) return fail(failure->text);
    return failed(failure->text);
  }
  discard(staging);  // the old tree; a failure here leaves a stale folder, not a broken installation
  return {};
}

}  // namespace castwell::shell
