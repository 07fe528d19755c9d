#include "castwell/os/windows_view.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "castwell/os/fs.hpp"
#include "castwell/os/unicode_text.hpp"
#include "castwell/os/win_path.hpp"

namespace castwell::os {
namespace fs = std::filesystem;
namespace {

bool entry_exists(const fs::path& path) { return symlink_metadata(path).has_value(); }

// The entry of `folder` whose name equals `name` without regard to letter case; the first in byte order when
// several do. None when there is none or the folder cannot be listed.
std::optional<std::string> find_ignoring_case(const fs::path& folder, const std::string& name) {
  const std::string wanted = fold_case(std::string_view(name));
  std::optional<std::string> best;
  auto entries = list_dir(folder);
  if (!entries) return std::nullopt;
  for (const fs::path& entry : *entries) {
    std::string candidate = entry.filename().string();
    if (fold_case(std::string_view(candidate)) == wanted && (!best || candidate < *best)) best = std::move(candidate);
  }
  return best;
}

// The value of a string value of a parsed file's key, when it has one.
std::optional<std::string> file_string(const std::shared_ptr<const RegFile>& file, std::u16string_view key,
                                       std::u16string_view value) {
  if (!file) return std::nullopt;
  const RegFileKey* found = file->root.find(key);
  if (found == nullptr) return std::nullopt;
  auto it = found->values.find(fold_case(value));
  if (it == found->values.end()) return std::nullopt;
  return registry_string_text(it->second.value);
}

std::string user_name(const EnvLookup& env) {
  if (auto user = env("USER"); user && !user->empty()) return *user;
  // getpwuid_r: views may be used on several threads at once (the install worker reads APPDATA too).
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr)
    return found->pw_name;
  return "user";
}

// The registry files of a prefix hold the hive their header names: "\Machine" or "\User\<sid>", written by
// newer wine versions as "REGISTRY\Machine" and "REGISTRY\User\<sid>". A file whose header names neither holds
// the hive it conventionally stands for.
bool holds_machine_hive(const RegFile& file, bool by_default) {
  std::vector<std::string> names;
  const std::string root = utf16_to_utf8_lossy(file.relative_to);
  for (std::size_t pos = 0; pos <= root.size();) {
    std::size_t end = std::min(root.find('\\', pos), root.size());
    if (end > pos) names.push_back(root.substr(pos, end - pos));
    pos = end + 1;
  }
  std::size_t first = !names.empty() && ascii_equal_ignoring_case(names[0], "REGISTRY") ? 1 : 0;
  if (first >= names.size()) return by_default;
  if (ascii_equal_ignoring_case(names[first], "Machine")) return true;
  if (ascii_equal_ignoring_case(names[first], "User")) return false;
  return by_default;
}

constexpr std::u16string_view kCurrentVersion = u"Software\\Microsoft\\Windows\\CurrentVersion";
constexpr std::u16string_view kShellFolders = u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr std::u16string_view kUserShellFolders =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
const std::u16string kProfileList = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";

}  // namespace

std::optional<std::string> process_env_var(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> find_wine_prefix(const EnvLookup& env) {
  fs::path candidate;
  if (auto prefix = env("WINEPREFIX"); prefix && !prefix->empty()) {
    candidate = *prefix;
    if (!candidate.is_absolute()) return std::nullopt;  // wine refuses a relative prefix too
  } else if (auto home = env("HOME"); home && !home->empty()) {
    candidate = fs::path(*home) / ".wine";
  } else {
    return std::nullopt;
  }
  std::error_code ec;
  if (!fs::is_directory(candidate, ec)) return std::nullopt;
  return candidate;
}

WinePrefixView::WinePrefixView(std::optional<fs::path> prefix, EnvLookup process_env)
    : prefix_(std::move(prefix)), process_env_(std::move(process_env)) {
  if (!prefix_) return;
  for (const auto& [name, machine_by_default] : {std::pair{"system.reg", true}, std::pair{"user.reg", false}}) {
    auto file = read_reg_file(*prefix_ / name);
    if (!file) continue;
    const bool machine = holds_machine_hive(*file, machine_by_default);
    auto& slot = machine ? machine_ : user_;
    if (!slot) slot = std::make_shared<const RegFile>(std::move(*file));
  }
}

std::optional<std::string> WinePrefixView::env_var(std::string_view name) const {
  if (auto value = process_env_(name)) return value;
  return prefix_variable(name);
}

// The variables wine sets for a program in the prefix, from the prefix's registry where it records them.
std::optional<std::string> WinePrefixView::prefix_variable(std::string_view name) const {
  if (!prefix_) return std::nullopt;
  const bool win32 = machine_ && machine_->arch == "win32";
  auto machine_value = [&](std::u16string_view value, const char* fallback) {
    return file_string(machine_, kCurrentVersion, value).value_or(fallback);
  };
  if (ascii_equal_ignoring_case(name, "ProgramFiles")) return machine_value(u"ProgramFilesDir", "C:\\Program Files");
  if (ascii_equal_ignoring_case(name, "ProgramW6432") && !win32)
    return machine_value(u"ProgramW6432Dir", "C:\\Program Files");
  if (ascii_equal_ignoring_case(name, "ProgramFiles(x86)") && !win32)
    return machine_value(u"ProgramFilesDir (x86)", "C:\\Program Files (x86)");
  if (ascii_equal_ignoring_case(name, "USERPROFILE")) return profile_folder();
  if (ascii_equal_ignoring_case(name, "APPDATA")) return user_folder(u"AppData", "\\AppData\\Roaming");
  if (ascii_equal_ignoring_case(name, "LOCALAPPDATA")) return user_folder(u"Local AppData", "\\AppData\\Local");
  return std::nullopt;
}

// The user's profile folder: the ProfileList entry of the user's SID (the one user.reg's header names), else the
// folder wine makes for the account ("C:\users\<name>"; Proton prefixes use another name, hence the lookup).
std::string WinePrefixView::profile_folder() const {
  if (user_ && machine_) {
    const std::u16string& root = user_->relative_to;
    const std::size_t slash = root.rfind(u'\\');
    const std::u16string sid = slash == std::u16string::npos ? root : root.substr(slash + 1);
    if (sid.rfind(u"S-", 0) == 0) {
      if (auto path = file_string(machine_, kProfileList + sid, u"ProfileImagePath")) {
        if (auto expanded = expand_prefix_references(*path, nullptr); !expanded.empty()) return expanded;
      }
    }
  }
  return "C:\\users\\" + user_name(process_env_);
}

// A per-user folder: Shell Folders holds it expanded; User Shell Folders holds it with references such as
// %USERPROFILE%; else it lies at its usual place in the profile.
std::string WinePrefixView::user_folder(std::u16string_view value, std::string_view below_profile) const {
  if (auto text = file_string(user_, kShellFolders, value); text && !text->empty()) return *text;
  if (auto text = file_string(user_, kUserShellFolders, value); text && !text->empty()) {
    const std::string profile = profile_folder();
    return expand_prefix_references(*text, &profile);
  }
  return profile_folder() + std::string(below_profile);
}

// Expands %SystemDrive%, %SystemRoot%, %windir% and, when `user_profile` is given, %USERPROFILE%; any other
// reference stays as written.
std::string WinePrefixView::expand_prefix_references(std::string_view text, const std::string* user_profile) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find('%', pos);
    const std::size_t close = open == std::string_view::npos ? open : text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    const std::string_view name = text.substr(open + 1, close - open - 1);
    if (user_profile != nullptr && ascii_equal_ignoring_case(name, "USERPROFILE")) {
      out += *user_profile;
    } else if (ascii_equal_ignoring_case(name, "SystemDrive")) {
      out += "C:";
    } else if (ascii_equal_ignoring_case(name, "SystemRoot") || ascii_equal_ignoring_case(name, "windir")) {
      out += "C:\\windows";
    } else {
      out.append(text.substr(open, close - open + 1));
    }
    pos = close + 1;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

std::optional<fs::path> WinePrefixView::drive_root(char letter) const {
  if (!prefix_) return std::nullopt;
  if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
  if (letter < 'a' || letter > 'z') return std::nullopt;
  const fs::path entry = *prefix_ / "dosdevices" / std::string{letter, ':'};
  if (!entry_exists(entry)) return std::nullopt;
  std::error_code ec;
  fs::path target = fs::canonical(entry, ec);
  if (ec) return std::nullopt;  // a dangling link: the drive is not there
  return target;
}

std::optional<fs::path> WinePrefixView::resolve_path(std::string_view windows_path) const {
  const WinPath parts = split_windows_path(windows_path);
  switch (parts.prefix) {
    case WinPrefixKind::None: {
      std::string text(windows_path);
      for (char& c : text)
        if (c == '\\') c = '/';
      return fs::path(text);
    }
    case WinPrefixKind::Disk:
    case WinPrefixKind::VerbatimDisk:
      break;
    default:
      return std::nullopt;
  }
  std::optional<fs::path> root = drive_root(parts.prefix_first[0]);
  if (!root) return std::nullopt;

  // Fold "." and ".." away first, as Windows does before a path reaches the file system; ".." stops at the root.
  std::vector<const std::string*> names;
  for (const std::string& name : parts.components) {
    if (name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(&name);
  }
  fs::path host = *root;
  bool matching = true;
  for (const std::string* name : names) {
    if (matching) {
      if (auto found = find_entry_ignoring_case(host, *name)) {
        host = std::move(*found);
        continue;
      }
      matching = false;  // nothing below a missing folder can exist either
    }
    host /= *name;
  }
  return host;
}

std::optional<fs::path> find_entry_ignoring_case(const fs::path& folder, std::string_view name) {
  if (entry_exists(folder / name)) return folder / name;
  if (auto found = find_ignoring_case(folder, std::string(name))) return folder / *found;
  return std::nullopt;
}

RegResult<RegistryKeyPtr> WinePrefixView::open_key(RegistryHive hive, std::u16string_view path, uint32_t) const {
  const auto& file = hive == RegistryHive::LocalMachine ? machine_ : user_;
  if (!file) return fail(RegError::NotFound);
  return open_reg_file_key(file, path);
}

std::unique_ptr<WindowsView> default_windows_view() {
  return std::make_unique<WinePrefixView>(find_wine_prefix(process_env_var));
}

std::optional<std::string> windows_env_var(std::string_view name) { return default_windows_view()->env_var(name); }

std::optional<fs::path> windows_env_path(const WindowsView& view, std::string_view name) {
  auto value = view.env_var(name);
  if (!value) return std::nullopt;
  return view.resolve_path(*value);
}

std::optional<fs::path> windows_env_path(std::string_view name) {
  return windows_env_path(*default_windows_view(), name);
}

}  // namespace castwell::os
