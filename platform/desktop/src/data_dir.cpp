// The application data folder: the per-user data folder joined with the application identifier.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "castwell/desktop/shell.hpp"

namespace castwell::desktop {

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    std::string key(name);
    if (const char* value = std::getenv(key.c_str())) return std::string(value);
    if (name != "HOME") return std::nullopt;
    // No HOME: the user database's home folder, as the login would have set it.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
      return std::nullopt;
    }
    return std::string(found->pw_dir);
  };
}

ShellResult<std::filesystem::path> app_data_dir(std::string_view identifier, const EnvLookup& env) {
  std::filesystem::path base;
  if (auto xdg = env("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    base = *xdg;
  } else if (auto home = env("HOME"); home && !home->empty()) {
    base = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return fail(ShellError{"unknown path"});
  }
  return base / std::string(identifier);
}

}  // namespace castwell::desktop
