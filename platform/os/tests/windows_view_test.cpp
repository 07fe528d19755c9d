/*
 * Tests the read-only view of a wine prefix built by WinePrefixView. It covers finding the prefix
 * from WINEPREFIX or HOME, and deriving Windows environment variables from the process
 * environment, the prefix's registry and its arch. It also covers mapping Windows paths to host
 * paths through dosdevices drive links, and opening each hive by the root named in its file
 * header. Each test builds a FakeWinePrefix on disk and passes an EnvLookup from env_of, so
 * nothing reads the real environment. A view made with nullopt instead of a prefix answers from
 * the process environment alone.
 */
#include "castwell/os/windows_view.hpp"

#include <gtest/gtest.h>

#include <map>

#include "castwell/testing/wine_prefix.hpp"

namespace castwell::os {
namespace {

namespace fs = std::filesystem;
using test_support::FakeWinePrefix;
using test_support::TempDir;
using test_support::write_file;

// A process environment of the test's own, so no test changes the real one.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The lambda owns the map, so the lookup stays valid after env_of returns; a name not in the map
  // gives nullopt.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// An existing absolute WINEPREFIX is taken as it is, and a relative one gives nullopt. An empty
// one counts as unset, so HOME/.wine is used once that folder exists.
TEST(WinePrefixLocation, PrefersWineprefixThenHome) {
  TempDir home;
  FakeWinePrefix prefix;
  EXPECT_EQ(find_wine_prefix(env_of({{"WINEPREFIX", prefix.path().string()}})), prefix.path());
  EXPECT_EQ(find_wine_prefix(env_of({{"WINEPREFIX", "relative/prefix"}})), std::nullopt);
  EXPECT_EQ(find_wine_prefix(env_of({{"WINEPREFIX", (home / "missing").string()}, {"HOME", home.path()}})),
            std::nullopt);
  EXPECT_EQ(find_wine_prefix(env_of({{"HOME", home.path().string()}})), std::nullopt);  // no ~/.wine yet
  fs::create_directory(home / ".wine");
  EXPECT_EQ(find_wine_prefix(env_of({{"HOME", home.path().string()}})), home / ".wine");
  EXPECT_EQ(find_wine_prefix(env_of({{"WINEPREFIX", ""}, {"HOME", home.path().string()}})), home / ".wine");
  // With neither variable set there is no prefix.
  EXPECT_EQ(find_wine_prefix(env_of({})), std::nullopt);
}

TEST(WinePrefixEnvironment, ProcessEnvironmentOverPrefixVariables) {
  FakeWinePrefix prefix;
  prefix.write_system_reg(
      "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion]\n"
      "\"ProgramFilesDir\"=\"C:\\\\Programme\"\n");
  prefix.write_user_reg(
      "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Explorer\\\\Shell Folders]\n"
      "\"AppData\"=\"C:\\\\users\\\\me\\\\AppData\\\\Roaming\"\n");
  // USER names the account folder for the defaults, and LOCALAPPDATA set in the process overrides
  // whatever the prefix would give.
  WinePrefixView view(prefix.path(), env_of({{"USER", "me"}, {"LOCALAPPDATA", "/tmp/local"}}));

  EXPECT_EQ(view.env_var("ProgramFiles"), "C:\\Programme");           // recorded in the prefix
  EXPECT_EQ(view.env_var("ProgramW6432"), "C:\\Program Files");       // wine's default for a 64-bit prefix
  EXPECT_EQ(view.env_var("ProgramFiles(x86)"), "C:\\Program Files (x86)");
  // APPDATA comes from the Shell Folders value in the user hive.
  EXPECT_EQ(view.env_var("APPDATA"), "C:\\users\\me\\AppData\\Roaming");
  EXPECT_EQ(view.env_var("LOCALAPPDATA"), "/tmp/local");              // the process environment wins
  // A name that neither the process environment nor the prefix supplies yields nullopt.
  EXPECT_EQ(view.env_var("PATHEXT"), std::nullopt);
}

TEST(WinePrefixEnvironment, DefaultsOfA32BitPrefixAndNoPrefix) {
  FakeWinePrefix prefix;
  // Empty registry text with arch win32 makes a 32-bit prefix. It has one Program Files folder, no
  // 64-bit or x86 variants, and profile folders built from USER.
  prefix.write_system_reg("", "win32");
  WinePrefixView view(prefix.path(), env_of({{"USER", "ann"}}));
  EXPECT_EQ(view.env_var("ProgramFiles"), "C:\\Program Files");
  EXPECT_EQ(view.env_var("ProgramW6432"), std::nullopt);
  EXPECT_EQ(view.env_var("ProgramFiles(x86)"), std::nullopt);
  EXPECT_EQ(view.env_var("APPDATA"), "C:\\users\\ann\\AppData\\Roaming");
  EXPECT_EQ(view.env_var("LOCALAPPDATA"), "C:\\users\\ann\\AppData\\Local");

  // Without a prefix only the process environment answers, paths do not resolve, and the registry
  // key is NotFound.
  WinePrefixView none(std::nullopt, env_of({{"APPDATA", "/home/ann/roaming"}}));
  EXPECT_EQ(none.env_var("APPDATA"), "/home/ann/roaming");
  EXPECT_EQ(none.env_var("ProgramFiles"), std::nullopt);
  EXPECT_EQ(none.resolve_path("C:\\Program Files"), std::nullopt);
  EXPECT_EQ(none.open_key(RegistryHive::LocalMachine, u"Software", kKeyRead64).error(), RegError::NotFound);
}

// A Proton-style prefix: the account folder is not the Unix user's name, and Shell Folders lacks AppData, so the
// folders come from User Shell Folders with %USERPROFILE% taken from the profile list.
TEST(WinePrefixEnvironment, ProfileFromTheProfileList) {
  FakeWinePrefix prefix;
  // ProfileImagePath, with %SystemDrive% expanded, gives USERPROFILE. That value then fills
  // %USERPROFILE% in User Shell Folders, matched without regard to case, and %UNKNOWN% stays as
  // written.
  prefix.write_system_reg(
      "[Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion\\\\ProfileList\\\\S-1-5-21-0-0-0-1000]\n"
      "\"ProfileImagePath\"=str(2):\"%SystemDrive%\\\\users\\\\steamuser\"\n");
  prefix.write_user_reg(
      "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Explorer\\\\Shell Folders]\n"
      "\"Personal\"=\"C:\\\\users\\\\steamuser\\\\Documents\"\n"
      "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Explorer\\\\User Shell Folders]\n"
      "\"AppData\"=str(2):\"%USERPROFILE%\\\\AppData\\\\Roaming\"\n"
      "\"Local AppData\"=str(2):\"%userprofile%\\\\%UNKNOWN%\\\\Local\"\n");
  // USER differs from the profile folder's name, so results holding that folder show the registry
  // won.
  WinePrefixView view(prefix.path(), env_of({{"USER", "someone"}}));
  EXPECT_EQ(view.env_var("USERPROFILE"), "C:\\users\\steamuser");
  EXPECT_EQ(view.env_var("APPDATA"), "C:\\users\\steamuser\\AppData\\Roaming");
  EXPECT_EQ(view.env_var("LOCALAPPDATA"), "C:\\users\\steamuser\\%UNKNOWN%\\Local");
}

TEST(WinePrefixPaths, ResolveThroughDrivesMatchingCase) {
  FakeWinePrefix prefix;
  const fs::path adobe = prefix.make_dir("Program Files\\Adobe");
  TempDir elsewhere;
  prefix.map_drive('d', elsewhere.path());
  WinePrefixView view(prefix.path(), env_of({}));
  // Expected results are canonical paths, since resolution follows the drive links to their real
  // targets.
  const fs::path c = fs::canonical(prefix.drive_c());
  const fs::path real_adobe = fs::canonical(adobe);

  struct Case {
    const char* windows;
    std::optional<fs::path> host;
  };
  // Existing components are matched without regard to case and take the spelling on disk; from the
  // first missing component on, the rest is kept as given. A .. stops at the drive root, and
  // verbatim drive paths resolve like plain ones. Unknown drives, UNC paths and device paths give
  // nullopt. A path with no drive is read as a host path, with its backslashes turned to slashes.
  const Case cases[] = {
      {"C:\\Program Files\\Adobe", real_adobe},
      {"c:/PROGRAM FILES/adobe/Adobe Photoshop 2025", real_adobe / "Adobe Photoshop 2025"},  // missing stays as given
      {"C:\\Missing\\Program Files", c / "Missing" / "Program Files"},
      {"C:\\..\\..\\Program Files\\.\\Adobe", real_adobe},  // ".." never climbs above the drive root
      {"C:Program Files", c / "Program Files"},
      {"\\\\?\\C:\\Program Files\\Adobe", real_adobe},
      {"D:\\", fs::canonical(elsewhere.path())},
      {"Q:\\Program Files", std::nullopt},  // no such drive
      {"\\\\server\\share\\x", std::nullopt},
      {"\\\\.\\pipe\\x", std::nullopt},
      {"Adobe", fs::path("Adobe")},  // no drive: a path of this machine
      {"/opt/pf\\Adobe", fs::path("/opt/pf/Adobe")},
  };
  for (const auto& test : cases) EXPECT_EQ(view.resolve_path(test.windows), test.host) << test.windows;

  // drive_root accepts either letter case but needs a link that exists and resolves.
  EXPECT_EQ(view.drive_root('C'), c);
  EXPECT_EQ(view.drive_root('e'), std::nullopt);
  fs::create_directory_symlink(prefix.path() / "nowhere", prefix.path() / "dosdevices" / "f:");
  EXPECT_EQ(view.drive_root('f'), std::nullopt);  // a dangling drive link
}

TEST(WinePrefixPaths, OnlyALowerCaseDriveLinkIsADrive) {
  FakeWinePrefix prefix;
  TempDir upper, lower;
  // wineboot and winecfg write "d:"; an "F:" that someone made by hand is no drive for wine.
  fs::create_directory_symlink(upper.path(), prefix.path() / "dosdevices" / "F:");
  fs::create_directory_symlink(upper.path(), prefix.path() / "dosdevices" / "G:");
  fs::create_directory_symlink(lower.path(), prefix.path() / "dosdevices" / "g:");
  WinePrefixView view(prefix.path(), env_of({}));
  // F: exists only in upper case, so neither letter finds it. G: has both links, and the
  // lower-case one is used.
  EXPECT_EQ(view.drive_root('F'), std::nullopt);
  EXPECT_EQ(view.drive_root('f'), std::nullopt);
  EXPECT_EQ(view.resolve_path("F:\\Program Files"), std::nullopt);
  EXPECT_EQ(view.drive_root('G'), fs::canonical(lower.path()));
  EXPECT_EQ(view.resolve_path("g:\\"), fs::canonical(lower.path()));
}

TEST(WinePrefixPaths, AnEntryIsFoundExactlyElseWithoutRegardToCase) {
  TempDir dir;
  write_file(dir / "PHOTOSHOP.EXE", "");
  write_file(dir / "sketchup.exe", "");
  write_file(dir / "SketchUp.exe", "");
  // An exact name match comes first. Otherwise the first entry in byte order whose folded name
  // matches is taken, so the entry with the upper-case S comes before the all-lower-case one.
  EXPECT_EQ(find_entry_ignoring_case(dir.path(), "Photoshop.exe"), dir / "PHOTOSHOP.EXE");
  EXPECT_EQ(find_entry_ignoring_case(dir.path(), "SketchUp.exe"), dir / "SketchUp.exe");  // the exact one first
  EXPECT_EQ(find_entry_ignoring_case(dir.path(), "SKETCHUP.EXE"), dir / "SketchUp.exe");  // else the first by bytes
  EXPECT_EQ(find_entry_ignoring_case(dir.path(), "3dsmax.exe"), std::nullopt);
  // A folder that does not exist yields nullopt rather than an error.
  EXPECT_EQ(find_entry_ignoring_case(dir / "missing", "x"), std::nullopt);
}

TEST(WinePrefixPaths, EnvironmentPathResolvesItsValue) {
  FakeWinePrefix prefix;
  prefix.make_dir("users\\me\\AppData\\Roaming");
  WinePrefixView view(prefix.path(), env_of({{"USER", "me"}}));
  // windows_env_path looks up the variable through the view and then resolves its value as a path.
  EXPECT_EQ(windows_env_path(view, "APPDATA"), fs::canonical(prefix.on_c("users\\me\\AppData\\Roaming")));
  EXPECT_EQ(windows_env_path(view, "NOT_SET_ANYWHERE"), std::nullopt);
}

TEST(WinePrefixRegistry, HivesFollowTheFileHeaders) {
  FakeWinePrefix prefix;
  prefix.write_system_reg("[Software\\\\Vendor]\n@=\"machine\"\n");
  prefix.write_user_reg("[Software\\\\Vendor]\n@=\"user\"\n");
  WinePrefixView view(prefix.path(), env_of({}));
  for (uint32_t access : {kKeyRead64, kKeyRead32}) {  // both registry views read the same keys
    // Key names match without regard to case, as SOFTWARE\vendor shows.
    auto machine = view.open_key(RegistryHive::LocalMachine, u"SOFTWARE\\vendor", access);
    auto user = view.open_key(RegistryHive::CurrentUser, u"Software\\Vendor", access);
    ASSERT_TRUE(machine && user);
    EXPECT_EQ(registry_string_text(*(*machine)->query_value(u"")), "machine");
    EXPECT_EQ(registry_string_text(*(*user)->query_value(u"")), "user");
  }
}

TEST(WinePrefixRegistry, NewerHeadersNameTheRegistryRoot) {
  FakeWinePrefix prefix;
  // Newer wine versions write the roots as REGISTRY\Machine and REGISTRY\User\<sid>; here the files are even
  // swapped, and the headers decide.
  test_support::write_file(prefix.path() / "user.reg",
                           "WINE REGISTRY Version 2\n;; All keys relative to REGISTRY\\\\Machine\n\n#arch=win64\n\n"
                           "[Software\\\\Vendor]\n@=\"machine\"\n");
  test_support::write_file(prefix.path() / "system.reg",
                           "WINE REGISTRY Version 2\n;; All keys relative to REGISTRY\\\\User\\\\S-1-5-21-1\n\n"
                           "[Software\\\\Vendor]\n@=\"user\"\n");
  WinePrefixView view(prefix.path(), env_of({}));
  // The header decides the hive: user.reg names REGISTRY\Machine, so it serves LocalMachine.
  auto machine = view.open_key(RegistryHive::LocalMachine, u"Software\\Vendor", kKeyRead64);
  auto user = view.open_key(RegistryHive::CurrentUser, u"Software\\Vendor", kKeyRead64);
  ASSERT_TRUE(machine && user);
  EXPECT_EQ(registry_string_text(*(*machine)->query_value(u"")), "machine");
  EXPECT_EQ(registry_string_text(*(*user)->query_value(u"")), "user");
}

}  // namespace
}  // namespace castwell::os
