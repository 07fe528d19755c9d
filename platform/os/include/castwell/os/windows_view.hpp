#pragma once
// The Windows side of the machine as the host applications see it: the Windows environment, drive letters and the
// registry. On this platform the host applications run inside a wine prefix, so the view is that prefix:
//   - the prefix is WINEPREFIX (an absolute path), else ~/.wine, when that folder exists;
//   - system.reg and user.reg are HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER (both registry views read the same keys);
//   - dosdevices/<letter>: (the letter in lower case, as wine reads them) are the drive roots, and a Windows path
//     with a drive letter resolves inside the prefix, each name matched exactly or, where no such entry exists,
//     without regard to letter case (as wine does);
//   - the Windows environment is the process environment laid over the variables a program in the prefix sees
//     (APPDATA, LOCALAPPDATA, USERPROFILE, ProgramFiles, ProgramW6432, ProgramFiles(x86)), read from the
//     prefix's registry where wine records them.
// Without a prefix there are no keys and no drives, only the process environment.
//
// Every reader of Windows variables and every consumer of Windows path text goes through a WindowsView, so tests
// can hand in a view over a prefix of their own or a fake.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "castwell/os/reg_file.hpp"
#include "castwell/os/registry.hpp"

namespace castwell::os {

class WindowsView {
 public:
  virtual ~WindowsView() = default;

  // A variable of the Windows environment, as bytes (not necessarily valid UTF-8); none when it is unset.
  virtual std::optional<std::string> env_var(std::string_view name) const = 0;

  // The path on this machine that a Windows path names. A path with a drive letter resolves through the drive map
  // (none when the drive does not exist); a path without a prefix is taken as a path of this machine, backslashes
  // read as separators; server shares and device paths have no place here (none).
  virtual std::optional<std::filesystem::path> resolve_path(std::string_view windows_path) const = 0;

  // Opens a key under a hive with an access right (kKeyRead64, kKeyRead32).
  virtual RegResult<RegistryKeyPtr> open_key(RegistryHive hive, std::u16string_view path,
                                             uint32_t access) const = 0;
};

// Looks a variable up in an environment; none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_env_var(std::string_view name);

// The wine prefix the environment names: WINEPREFIX when set (it must be absolute), else $HOME/.wine; none when
// that is not an existing folder.
std::optional<std::filesystem::path> find_wine_prefix(const EnvLookup& env);

class WinePrefixView final : public WindowsView {
 public:
  // A view over `prefix` (none: no prefix) with the given process environment. Reads the registry files now.
  explicit WinePrefixView(std::optional<std::filesystem::path> prefix, EnvLookup process_env = process_env_var);

  std::optional<std::string> env_var(std::string_view name) const override;
  std::optional<std::filesystem::path> resolve_path(std::string_view windows_path) const override;
  RegResult<RegistryKeyPtr> open_key(RegistryHive hive, std::u16string_view path, uint32_t access) const override;

  const std::optional<std::filesystem::path>& prefix() const noexcept { return prefix_; }
  // The folder a drive letter's root maps to (dosdevices/<letter>: with the letter in lower case, its link
  // resolved); none when absent. Wine takes no other spelling for a drive: "F:" is not the drive F.
  std::optional<std::filesystem::path> drive_root(char letter) const;

 private:
  std::optional<std::string> prefix_variable(std::string_view name) const;
  std::string profile_folder() const;
  std::string user_folder(std::u16string_view value, std::string_view below_profile) const;
  static std::string expand_prefix_references(std::string_view text, const std::string* user_profile);

  std::optional<std::filesystem::path> prefix_;
  EnvLookup process_env_;
  std::shared_ptr<const RegFile> machine_;
  std::shared_ptr<const RegFile> user_;
};

// The entry of `folder` named `name` as a Windows program finds it: that exact name when it exists, else the entry
// whose name equals it without regard to letter case (the first in byte order when several do); none when there is
// none or the folder cannot be listed. Every name of a resolved path is looked up this way.
std::optional<std::filesystem::path> find_entry_ignoring_case(const std::filesystem::path& folder,
                                                              std::string_view name);

// The view of this machine: a WinePrefixView over find_wine_prefix(process environment), built afresh.
std::unique_ptr<WindowsView> default_windows_view();

// A variable of this machine's Windows environment (APPDATA, LOCALAPPDATA, ProgramFiles, ...); none when unset.
std::optional<std::string> windows_env_var(std::string_view name);
// That variable's value resolved to a path on this machine; none when it is unset or names nothing here.
std::optional<std::filesystem::path> windows_env_path(std::string_view name);
std::optional<std::filesystem::path> windows_env_path(const WindowsView& view, std::string_view name);

}  // namespace castwell::os
