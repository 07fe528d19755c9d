/*
 * Checks how host installations are found. This covers gathering search roots from program folder
 * variables, drive letters and registry keys, reading a year from a folder name, probing and
 * listing folders, deriving per-user add-on folders, and choosing one installation. FakeKey,
 * reached through FakeKeyHandle and FakeView, supplies registry behaviour a Wine prefix cannot
 * produce and counts enumeration calls; TempDir and FakeWinePrefix supply real files. env_of and
 * plain_view build a view whose environment is just a map. The PrefixDetection fixture sets
 * WINEPREFIX and clears the program folder variables, so the detect_* functions, which take no
 * view, see only its prefix.
 */
#include "castwell/core/detection.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>

#include "castwell/os/fault.hpp"
#include "castwell/testing/temp_dir.hpp"
#include "castwell/testing/wine_prefix.hpp"

namespace castwell::core {
namespace {

namespace fs = std::filesystem;
using test_support::FakeWinePrefix;
using test_support::TempDir;
using test_support::write_file;

// The map is moved into the lambda, which owns it. A missing name yields nullopt, while a name
// mapped to an empty value yields that empty text, so tests can tell unset from empty.
os::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A view without a prefix: only the given environment; paths without a drive are paths of this machine.
os::WinePrefixView plain_view(std::map<std::string, std::string> vars = {}) {
  return os::WinePrefixView(std::nullopt, env_of(std::move(vars)));
}

// Keeps only the paths, so ordering checks do not depend on executables or add-on folders.
std::vector<fs::path> paths_of(const auto& installations) {
  std::vector<fs::path> out;
  for (const auto& installation : installations) out.push_back(installation.path);
  return out;
}

// ---- a registry of the test's own, for the cases a prefix cannot produce

struct FakeKey {
  // Values by name; the tests use the empty name for the key's default value.
  std::map<std::u16string, os::RegValue> values;
  // The sub-keys by index; an empty optional makes that index fail.
  std::vector<std::optional<std::u16string>> subkeys;
  // The sub-keys that open_subkey can open; a listed name missing here fails with AccessDenied.
  std::map<std::u16string, std::shared_ptr<FakeKey>> openable;
  // Makes subkey_count fail, so the reader cannot know how many indices exist.
  bool count_fails = false;
  // Fails every index, even past the end, so only the reader's own bound ends the enumeration.
  bool every_index_fails = false;
  // Mutable because the handle methods are const; it counts every enum_subkey call made by any
  // handle that shares this key.
  mutable uint32_t enum_calls = 0;
};

class FakeKeyHandle final : public os::RegistryKey {
 public:
  // The handle shares the FakeKey, so settings changed and calls counted after opening are seen on
  // both sides.
  explicit FakeKeyHandle(std::shared_ptr<FakeKey> key) : key_(std::move(key)) {}
  os::RegResult<os::RegistryKeyPtr> open_subkey(std::u16string_view path, uint32_t) const override {
    auto it = key_->openable.find(std::u16string(path));
    // The access flags are ignored; only the exact sub-key name decides.
    if (it == key_->openable.end()) return fail(os::RegError::AccessDenied);
    return os::RegistryKeyPtr(std::make_unique<FakeKeyHandle>(it->second));
  }
  os::RegResult<uint32_t> subkey_count() const override {
    if (key_->count_fails) return fail(os::RegError::Failed);
    return static_cast<uint32_t>(key_->subkeys.size());
  }
  os::RegResult<std::u16string> enum_subkey(uint32_t index) const override {
    ++key_->enum_calls;
    if (key_->every_index_fails) return fail(os::RegError::Failed);
    // An index past the stored names reports NoMoreItems, the end signal, while an empty entry
    // fails just its own index.
    if (index >= key_->subkeys.size()) return fail(os::RegError::NoMoreItems);
    if (!key_->subkeys[index]) return fail(os::RegError::Failed);
    return *key_->subkeys[index];
  }
  os::RegResult<os::RegValue> query_value(std::u16string_view name) const override {
    auto it = key_->values.find(std::u16string(name));
    if (it == key_->values.end()) return fail(os::RegError::NotFound);
    return it->second;
  }

 private:
  std::shared_ptr<FakeKey> key_;
};

// Windows path text passes through unchanged, so roots read as the Windows text that formed them.
class FakeView final : public os::WindowsView {
 public:
  std::map<std::u16string, std::shared_ptr<FakeKey>> machine_keys;
  // There is no environment at all, so every program folder variable reads as unset.
  std::optional<std::string> env_var(std::string_view) const override { return std::nullopt; }
  std::optional<fs::path> resolve_path(std::string_view text) const override {
    // Three-character texts with a colon second, such as a drive root, resolve to nothing, so no
    // root is built per drive.
    if (text.size() == 3 && text[1] == ':') return std::nullopt;  // no drives
    return fs::path(text);
  }
  os::RegResult<os::RegistryKeyPtr> open_key(os::RegistryHive hive, std::u16string_view path,
                                             uint32_t) const override {
    // Only the local machine hive has keys. The access flags are ignored, so every registry view
    // opens the same key.
    if (hive != os::RegistryHive::LocalMachine) return fail(os::RegError::NotFound);
    auto it = machine_keys.find(std::u16string(path));
    if (it == machine_keys.end()) return fail(os::RegError::NotFound);
    return os::RegistryKeyPtr(std::make_unique<FakeKeyHandle>(it->second));
  }
};

// Sz is the default type; tests pass ExpandSz, MultiSz or Binary to see how each type of the same
// text is read.
os::RegValue sz(std::u16string_view text, os::RegValueType type = os::RegValueType::Sz) {
  return os::registry_string_value(type, text);
}

// ---- shared machinery

TEST(YearFromFolderName, FirstPlausibleGroupOfFourDigits) {
  // A year counts only from 2000 to 2100 inclusive. Folder-style texts are read from their last
  // component, so a trailing ".." hides the year before it, while a trailing separator does not.
  const std::pair<const char*, std::optional<uint16_t>> cases[] = {
      {"Adobe Photoshop 2025", 2025},
      {"Adobe Photoshop CC 2019", 2019},
      {"Photoshop 2026 Beta", 2026},
      {"19992024", 2024},  // 1999 is refused, the next four digits are read afresh
      {"12024", std::nullopt},  // 1202 is refused and the lone 4 never completes a group
      {"2101", std::nullopt},
      {"2000", 2000},
      {"x2100y", 2100},
      {"Adobe Photoshop", std::nullopt},
      {"Photoshop \xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x95", std::nullopt},  // full-width digits
      {"20\xFF" "25", std::nullopt},
      {"C:\\Program Files\\Adobe\\Adobe Photoshop 2024\\", 2024},
      {"/opt/SketchUp 2023/", 2023},
      {"C:\\Adobe 2025\\..", std::nullopt},
      {"C:\\", std::nullopt},
      {"", std::nullopt},
  };
  // Structured bindings take each folder text and its expected year, and the name labels any
  // failure.
  for (const auto& [name, year] : cases) EXPECT_EQ(year_from_folder_name(name), year) << name;
}

TEST(PushUniqueRoot, KeepsFirstAppearanceUnderWindowsEquality) {
  SearchRoots roots;
  // Only the drive letter's case is ignored. A lower-case drive with a trailing backslash, and a
  // forward-slash spelling with a doubled separator, are dropped as repeats, but "program files"
  // in lower case stays as a distinct root. The first spelling is the one kept.
  for (const char* path : {"C:\\Program Files\\Adobe", "D:\\Adobe", "c:\\Program Files\\Adobe\\",
                           "C:/Program Files//Adobe", "C:\\program files\\Adobe", "D:\\Adobe"})
    push_unique_root(roots, path);
  EXPECT_EQ(roots, (SearchRoots{"C:\\Program Files\\Adobe", "D:\\Adobe", "C:\\program files\\Adobe"}));
}

// ---- Photoshop roots and registry

TEST(PhotoshopSearchRoots, VariablesFixedRootDrivesThenRegistry) {
  FakeWinePrefix prefix;
  TempDir d_drive;
  prefix.map_drive('d', d_drive.path());
  // The registry names a folder on drive D; it resolves through the drive mapping and comes after
  // every variable and drive root.
  prefix.write_system_reg(
      "[Software\\\\Adobe\\\\Photoshop\\\\170.0]\n"
      "\"ApplicationPath\"=\"D:\\\\Tools\\\\PS\\\\\"\n");
  os::WinePrefixView view(prefix.path(), env_of({{"ProgramW6432", "C:\\Program Files"},
                                                 {"ProgramFiles", "C:\\Program Files"},
                                                 {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
                                                 {"USER", "me"}}));
  // canonical resolves links in the temporary paths so they compare equal to the resolved roots.
  const fs::path c = fs::canonical(prefix.drive_c());
  const fs::path d = fs::canonical(d_drive.path());
  // Within each drive the variable roots come first, with ProgramW6432 and ProgramFiles collapsing
  // into one, then the Adobe folder at the drive root. Drive C precedes D, and USER plays no part.
  EXPECT_EQ(photoshop_search_roots(view), (SearchRoots{
                                              c / "Program Files/Adobe",
                                              c / "Program Files (x86)/Adobe",
                                              c / "Adobe",
                                              d / "Program Files/Adobe",
                                              d / "Program Files (x86)/Adobe",
                                              d / "Adobe",
                                              d / "Tools/PS",
                                          }));
}

TEST(PhotoshopSearchRoots, VariableRules) {
  struct Case {
    std::map<std::string, std::string> vars;
    SearchRoots roots;
  };
  // An empty value is kept rather than skipped, and joining it gives a relative root. Two values
  // that differ only by a trailing separator collapse into one, and an invalid value is dropped
  // without stopping later variables.
  const Case cases[] = {
      {{}, {}},  // unset variables are skipped, and there are no drives
      {{{"ProgramFiles", ""}}, {"Adobe"}},  // the empty value gives the relative "Adobe"
      {{{"ProgramW6432", "/opt/pf"}, {"ProgramFiles", "/opt/pf/"}}, {"/opt/pf/Adobe"}},
      {{{"ProgramFiles", "/opt/\xFF"}, {"ProgramFiles(x86)", "/opt/x86"}}, {"/opt/x86/Adobe"}},  // invalid skipped
  };
  for (const auto& test : cases) EXPECT_EQ(photoshop_search_roots(plain_view(test.vars)), test.roots);
}

TEST(PhotoshopRegistryValues, TrimQuotesExeAndTypes) {
  struct Case {
    os::RegValue value;
    std::optional<const char*> root;
  };
  // Surrounding white space and quotes are trimmed, and a trailing executable name is cut off to
  // leave its folder; without one, the text is kept with its trailing separator. The extension
  // test ignores letter case. The length 10 keeps the NUL separators of the MultiSz text, whose
  // entries come back as one root joined by a newline. Binary, DWORD and blank values give no
  // root.
  const Case cases[] = {
      {sz(u"  \"C:\\Adobe\\PS 2025\\Photoshop.exe\" \t"), "C:\\Adobe\\PS 2025"},
      {sz(u"C:\\Adobe\\PS 2025\\"), "C:\\Adobe\\PS 2025\\"},
      {sz(u"\"\" C:\\Quoted Space \"\""), " C:\\Quoted Space "},  // white space inside the quotes stays
      {sz(u"C:\\PS\\PHOTOSHOP.EXE"), "C:\\PS"},
      {sz(u"C:\\PS\\.exe"), "C:\\PS\\.exe"},  // a name starting with its only dot has no extension
      {sz(u"%ProgramFiles%\\Adobe", os::RegValueType::ExpandSz), "%ProgramFiles%\\Adobe"},  // not expanded
      {sz(std::u16string(u"C:\\A\0C:\\B\0", 10), os::RegValueType::MultiSz), "C:\\A\nC:\\B"},
      {sz(u"C:\\Bin", os::RegValueType::Binary), std::nullopt},
      {os::RegValue{static_cast<uint32_t>(os::RegValueType::Dword), {1, 0, 0, 0}}, std::nullopt},
      {sz(u"   "), std::nullopt},
      {sz(u"\"\"\""), std::nullopt},
      {sz(u""), std::nullopt},
  };
  FakeView view;
  for (const auto& test : cases) {
    auto key = std::make_shared<FakeKey>();
    key->values[u"InstallPath"] = test.value;
    SearchRoots roots;
    // Each case reads a fresh key holding only InstallPath, so the outcome comes from that one
    // value.
    read_photoshop_registry_paths(view, FakeKeyHandle(key), roots);
    SearchRoots expected;
    if (test.root) expected.push_back(*test.root);
    EXPECT_EQ(roots, expected) << (test.root ? *test.root : "(none)");
  }
}

TEST(PhotoshopRegistryValues, ReadsTheFiveNamesInOrder) {
  auto key = std::make_shared<FakeKey>();
  key->values[u"Path"] = sz(u"C:\\E");
  key->values[u"InstallLocation"] = sz(u"C:\\D");
  key->values[u"InstallPath"] = sz(u"C:\\C");
  key->values[u"ApplicationPath"] = sz(u"C:\\B\\");
  // The default value comes first. ApplicationPath then gives the same folder with a trailing
  // separator and is dropped, so five names yield four roots, and "Other" is never read.
  key->values[u""] = sz(u"C:\\B");
  key->values[u"Other"] = sz(u"C:\\Z");
  SearchRoots roots;
  read_photoshop_registry_paths(FakeView(), FakeKeyHandle(key), roots);
  EXPECT_EQ(roots, (SearchRoots{"C:\\B", "C:\\C", "C:\\D", "C:\\E"}));
}

TEST(PhotoshopRegistryKeys, SubkeysThatFailArePassedOver) {
  FakeView view;
  auto root = std::make_shared<FakeKey>();
  auto good = [](const char16_t* path) {
    auto key = std::make_shared<FakeKey>();
    key->values[u""] = sz(path);
    return key;
  };
  // Index 1 fails to enumerate, index 2 is a lone UTF-16 surrogate refused as a name even though
  // it could be opened, and "Closed" cannot be opened. Each is passed over and enumeration goes on
  // to "E".
  root->subkeys = {u"A", std::nullopt, std::u16string{char16_t{0xD800}}, u"Closed", u"E"};
  root->openable[u"A"] = good(u"C:\\A");
  root->openable[std::u16string{char16_t{0xD800}}] = good(u"C:\\Invalid");
  root->openable[u"E"] = good(u"C:\\E");
  // FakeView ignores the access flags, so both registry views open this one key, yet its roots
  // appear once.
  view.machine_keys[u"SOFTWARE\\Adobe\\Photoshop"] = root;
  EXPECT_EQ(photoshop_search_roots(view), (SearchRoots{"C:\\Program Files\\Adobe", "C:\\A", "C:\\E"}));
  // Both registry views enumerate the key; each stops at the first index past the last sub-key.
  EXPECT_EQ(root->enum_calls, 2u * 5u);
}

// A key whose every index fails (deleted while it is read) must not stall detection.
TEST(PhotoshopRegistryKeys, EnumerationOfAFailingKeyIsBounded) {
  for (bool count_fails : {false, true}) {
    FakeView view;
    auto broken = std::make_shared<FakeKey>();
    broken->subkeys = {u"A", u"B", u"C"};
    broken->every_index_fails = true;
    // With a working count, enumeration stops after three failing indices. Without it, the loop
    // runs to kSubkeyEnumerationCap in each view and then gives up, adding no roots.
    broken->count_fails = count_fails;
    view.machine_keys[u"SOFTWARE\\WOW6432Node\\Adobe\\Photoshop"] = broken;
    EXPECT_EQ(photoshop_search_roots(view), SearchRoots{"C:\\Program Files\\Adobe"});
    // Two registry views each enumerate the key, hence the factor of two.
    EXPECT_EQ(broken->enum_calls, 2u * (count_fails ? kSubkeyEnumerationCap : 3u)) << count_fails;
  }
}

// ---- probes and listing

TEST(PhotoshopProbe, AcceptsOnlyAYearFolderWithTheExecutable) {
  TempDir dir;
  write_file(dir / "Adobe Photoshop 2025/Photoshop.exe", "");
  fs::create_directories(dir / "Adobe Photoshop 2024");  // no executable
  // A folder named like the executable does not count; the executable must be a file.
  fs::create_directories(dir / "Adobe Photoshop 2023/Photoshop.exe");  // the executable is a folder
  write_file(dir / "Adobe Photoshop/Photoshop.exe", "");  // no year
  write_file(dir / "Photoshop 2022", "");  // a file, not a folder
  // The link's own name, not its target's, supplies the year.
  fs::create_directory_symlink(dir / "Adobe Photoshop 2025", dir / "Link 2026");

  auto found = probe_photoshop_dir(dir / "Adobe Photoshop 2025");
  ASSERT_TRUE(found);
  // The add-on folder is the Plug-ins folder inside the installation, and it does not have to
  // exist.
  EXPECT_EQ(*found, (HostInstallation{2025, dir / "Adobe Photoshop 2025", dir / "Adobe Photoshop 2025/Photoshop.exe",
                                      dir / "Adobe Photoshop 2025/Plug-ins"}));
  EXPECT_EQ(probe_photoshop_dir(dir / "Link 2026")->year, 2026);  // links are followed
  // A missing folder is simply not an installation rather than an error.
  for (const char* name : {"Adobe Photoshop 2024", "Adobe Photoshop 2023", "Adobe Photoshop", "Photoshop 2022",
                           "Missing 2025"})
    EXPECT_FALSE(probe_photoshop_dir(dir / name)) << name;
}

TEST(PhotoshopListing, OrdersNewestFirstAndDropsNeighbouringDuplicates) {
  TempDir a, b;
  for (const char* name : {"PS 2024", "PS 2025", "PS 2026"}) write_file(a / name / "Photoshop.exe", "");
  write_file(b / "PS 2025/Photoshop.exe", "");
  // Only each root and its direct entries are probed.
  write_file(a / "PS 2026/Nested 2027/Photoshop.exe", "");  // deeper than one level: never examined

  // A registry root that is itself an installation, and also an entry of another root.
  auto result = list_photoshop_installations(
      {a.path(), a / "PS 2025/", b.path(), b / "missing", a / "PS 2024/Photoshop.exe"});
  ASSERT_TRUE(result);
  // Results are sorted newest first, and roots keep their order among equal years, so a's 2025
  // comes before b's. The second root repeats an entry of the first and lands next to it, so it is
  // dropped; the missing root is skipped without error.
  EXPECT_EQ(paths_of(*result), (std::vector<fs::path>{a / "PS 2026", a / "PS 2025", b / "PS 2025", a / "PS 2024"}));

  // Only neighbours are compared: an equal path with another one of that year in between stays.
  auto spaced = list_photoshop_installations({a / "PS 2025", b / "PS 2025", a / "PS 2025/"});
  ASSERT_TRUE(spaced);
  // Here the two spellings of a's folder are separated by b's entry of the same year, so all three
  // stay in root order.
  EXPECT_EQ(paths_of(*spaced), (std::vector<fs::path>{a / "PS 2025", b / "PS 2025", a / "PS 2025/"}));

  // No roots give an empty list, not an error.
  EXPECT_TRUE(list_photoshop_installations({})->empty());
}

TEST(PhotoshopListing, ARootThatCannotBeListedFailsTheDetection) {
  TempDir dir;
  write_file(dir / "ok/PS 2025/Photoshop.exe", "");
  // The fault makes listing that one folder fail with EACCES while the ScopedFault lives.
  os::ScopedFault refused({.op = os::FsOp::ListDir, .path = dir / "refused", .error = EACCES});
  fs::create_directory(dir / "refused");
  // Unlike a missing root, a root that exists but cannot be listed fails the whole detection, even
  // though another root holds an installation.
  auto result = list_photoshop_installations({dir / "ok", dir / "refused"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreErrorKind::Io);
  // The message has the form of the operating system's error text followed by its number.
  EXPECT_EQ(to_string(result.error()), "Permission denied (os error 13)");
}

// ---- SketchUp and 3ds Max

TEST(SketchUpDetection, PluginsFolderFromAppData) {
  TempDir dir;
  write_file(dir / "SketchUp/SketchUp 2024/SketchUp.exe", "");
  // A folder without the host's executable is not an installation.
  write_file(dir / "SketchUp/AutoCAD 2024/acad.exe", "");
  const SearchRoots roots{dir / "SketchUp"};

  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<fs::path> plugins;  // none: the detection fails
  };
  // The plugins path joins APPDATA with a path built from the installation's folder name. An empty
  // APPDATA gives a relative path, LOCALAPPDATA is never used in its place, and an unset APPDATA
  // fails.
  const Case cases[] = {
      {{{"APPDATA", "/home/me/roaming"}}, fs::path("/home/me/roaming/SketchUp/SketchUp 2024/SketchUp/Plugins")},
      {{{"APPDATA", ""}}, fs::path("SketchUp/SketchUp 2024/SketchUp/Plugins")},
      {{{"LOCALAPPDATA", "/home/me/local"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& test : cases) {
    auto result = list_sketchup_installations(plain_view(test.vars), roots);
    if (!test.plugins) {
      // Without APPDATA the whole detection fails with a not-found error, but only when an
      // installation needs the folder, as the call after the loop shows.
      ASSERT_FALSE(result);
      EXPECT_EQ(to_string(result.error()), "not found: 无法确定当前用户的 APPDATA 目录");
      continue;
    }
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ((*result)[0], (HostInstallation{2024, dir / "SketchUp/SketchUp 2024",
                                              dir / "SketchUp/SketchUp 2024/SketchUp.exe", *test.plugins}));
  }
  // Without an installation the missing variable never matters.
  auto empty = list_sketchup_installations(plain_view(), {dir / "SketchUp/AutoCAD 2024"});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(SketchUpDetection, RootsFromProgramFolderVariables) {
  auto roots = sketchup_search_roots(plain_view({{"ProgramW6432", "/pf"}, {"ProgramFiles", "/pf\\"},
                                                 {"ProgramFiles(x86)", "/pf86\xFF"}}));
  // ProgramW6432 and ProgramFiles differ only by a trailing backslash and collapse into one root.
  // Unlike photoshop_search_roots, an invalid byte does not drop the ProgramFiles(x86) value.
  EXPECT_EQ(roots, (SearchRoots{"/pf/SketchUp", "/pf86\xFF/SketchUp"}));  // any value counts
  // max_search_roots reads the same variables and joins its own folder name.
  EXPECT_EQ(max_search_roots(plain_view({{"ProgramFiles", "/pf"}})), SearchRoots{"/pf/Autodesk"});
}

TEST(MaxDetection, ScriptsFolderFromLocalAppDataElseAppData) {
  TempDir dir;
  write_file(dir / "Autodesk/3ds Max 2025/3dsmax.exe", "");
  // The root is itself an installation and its entries are probed too, so two years are found and
  // the nested 2026 sorts first.
  write_file(dir / "Autodesk/3ds Max 2025/3ds Max 2026/3dsmax.exe", "");  // the root's own entries are probed
  const SearchRoots roots{dir / "Autodesk/3ds Max 2025"};

  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<fs::path> base;
  };
  // A set LOCALAPPDATA wins even when it is empty. APPDATA is used only when LOCALAPPDATA is
  // unset, and with neither variable the detection fails.
  const Case cases[] = {
      {{{"LOCALAPPDATA", "/l"}, {"APPDATA", "/r"}}, fs::path("/l")},
      {{{"LOCALAPPDATA", ""}, {"APPDATA", "/r"}}, fs::path("")},  // set, even empty, wins
      {{{"APPDATA", "/r"}}, fs::path("/r")},
      {{}, std::nullopt},
  };
  for (const auto& test : cases) {
    auto result = list_3dsmax_installations(plain_view(test.vars), roots);
    if (!test.base) {
      ASSERT_FALSE(result);
      EXPECT_EQ(to_string(result.error()), "not found: 无法确定当前用户的本地应用数据目录");
      continue;
    }
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 2u);
    EXPECT_EQ((*result)[0].year, 2026);
    // With no language folder on disk, the scripts path falls back to the default language.
    EXPECT_EQ((*result)[1], (MaxInstallation{2025, roots[0], roots[0] / "3dsmax.exe",
                                             *test.base / "Autodesk/3dsMax/2025 - 64bit/ENU/scripts"}));
  }
}

TEST(MaxDetection, LanguageFolder) {
  struct Case {
    std::vector<const char*> folders;
    std::vector<const char*> links;  // links to a real folder
    const char* language;
  };
  // Folder names count only when they are three upper-case letters, so the lower-case, four-letter
  // and digit names are ignored. In every case here the alphabetically first qualifying name wins:
  // CHS before ENU, DEU before KOR, ABC before XYZ.
  const Case cases[] = {
      {{"CHS", "ENU"}, {}, "CHS"},
      {{"KOR", "DEU"}, {}, "DEU"},
      {{"XYZ", "ABC"}, {}, "ABC"},
      {{"Abc", "ABCD", "A1C"}, {"XYZ"}, "ENU"},  // a link counts only among the known codes
      {{}, {"CHT"}, "CHT"},
      {{}, {}, "ENU"},
  };
  for (const auto& test : cases) {
    TempDir dir;
    const fs::path year = dir / "Autodesk/3dsMax/2025 - 64bit";
    fs::create_directories(year);
    fs::create_directory(dir / "target");
    for (const char* name : test.folders) fs::create_directory(year / name);
    for (const char* name : test.links) fs::create_directory_symlink(dir / "target", year / name);
    write_file(year / "QQQ", "");  // a file never counts
    auto scripts = max_scripts_dir(plain_view({{"LOCALAPPDATA", dir.path().string()}}), 2025);
    ASSERT_TRUE(scripts);
    EXPECT_EQ(*scripts, year / test.language / "scripts") << test.language;
  }
  // A missing year folder is no error; the path is built with the default language.
  auto missing = max_scripts_dir(plain_view({{"LOCALAPPDATA", "/nonexistent"}}), 2024);
  EXPECT_EQ(*missing, fs::path("/nonexistent/Autodesk/3dsMax/2024 - 64bit/ENU/scripts"));
}

// ---- selection

TEST(Selection, FloorsRequestedYearsAndMessages) {
  auto ps = [](uint16_t year) { return HostInstallation{year, "p" + std::to_string(year), {}, {}}; };
  auto max = [](uint16_t year) { return MaxInstallation{year, "m" + std::to_string(year), {}, {}}; };
  const std::vector<HostInstallation> photoshop{ps(2026), ps(2025), ps(2024)};
  const std::vector<HostInstallation> sketchup{ps(2021), ps(2020)};
  const std::vector<MaxInstallation> threeds{max(2025), max(2024), max(2023)};

  auto text = [](const auto& result) {
    return result ? std::to_string(result->year) : to_string(result.error());
  };
  // With no request, the first installation at or above the floor wins; the lists are newest
  // first, so that is the newest.
  EXPECT_EQ(text(select_photoshop_installation(photoshop, std::nullopt)), "2026");
  EXPECT_EQ(text(select_photoshop_installation(photoshop, 2025)), "2025");
  // A requested year below the floor fails even when that year is installed.
  EXPECT_EQ(text(select_photoshop_installation(photoshop, 2024)),
            "not found: no Photoshop installation compatible with 2024");
  // A request must match an installed year exactly, and a newer installation is not taken in its
  // place.
  EXPECT_EQ(text(select_photoshop_installation({ps(2025)}, 2026)),
            "not found: no Photoshop installation compatible with 2026");
  // Without a request, if every installation is below the floor, the message names the floor
  // followed by a plus sign.
  EXPECT_EQ(text(select_photoshop_installation({ps(2024), ps(2023)}, std::nullopt)),
            "not found: no Photoshop installation compatible with 2025+");
  EXPECT_EQ(text(select_sketchup_installation(sketchup, std::nullopt)), "2021");
  EXPECT_EQ(text(select_sketchup_installation(sketchup, 2020)),
            "not found: no SketchUp installation compatible with 2020");
  EXPECT_EQ(text(select_sketchup_installation({}, std::nullopt)),
            "not found: no SketchUp installation compatible with 2021+");
  EXPECT_EQ(text(select_3dsmax_installation(threeds, 2024)), "2024");
  EXPECT_EQ(text(select_3dsmax_installation({max(2023)}, std::nullopt)),
            "not found: no 3ds Max installation compatible with 2024+");
  EXPECT_EQ(select_photoshop_installation(photoshop, std::nullopt)->path, "p2026");
  // add_on_folder_of returns the plugins folder of a host installation and the scripts folder of a
  // MaxInstallation.
  EXPECT_EQ(add_on_folder_of(HostInstallation{2025, "a", "b", "c"}), "c");
  EXPECT_EQ(add_on_folder_of(MaxInstallation{2025, "a", "b", "s"}), "s");
}

// ---- whole detections over a wine prefix

class PrefixDetection : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine's own view: this prefix and nothing of the environment CI runs in.
    setenv("WINEPREFIX", prefix.path().c_str(), 1);
    // USER names the user folder inside the prefix, under which APPDATA and LOCALAPPDATA resolve
    // in the tests below.
    setenv("USER", "me", 1);
    // Cleared so that values from the machine running the tests cannot add roots.
    for (const char* name : {"ProgramW6432", "ProgramFiles", "ProgramFiles(x86)", "APPDATA", "LOCALAPPDATA"})
      unsetenv(name);
  }
  // Only WINEPREFIX is unset afterwards.
  void TearDown() override { unsetenv("WINEPREFIX"); }
  FakeWinePrefix prefix;
};

TEST_F(PrefixDetection, PhotoshopInProgramFilesAndThroughTheRegistry) {
  prefix.make_file("Program Files\\Adobe\\Adobe Photoshop 2024\\Photoshop.exe");
  prefix.make_file("Program Files\\Adobe\\Adobe Photoshop 2025\\Photoshop.exe");
  // This folder lacks the host executable, so it never becomes an installation.
  prefix.make_file("Program Files\\Adobe\\Adobe Bridge 2025\\Bridge.exe");
  // Found only through the registry: a folder outside every Adobe folder, named in the App Paths key of the user.
  prefix.make_file("Tools\\Photoshop 2026\\Photoshop.exe");
  prefix.write_system_reg(
      "[Software\\\\Adobe\\\\Photoshop\\\\180.0]\n"
      "\"ApplicationPath\"=\"c:\\\\program files\\\\adobe\\\\adobe photoshop 2025\\\\\"\n");
  prefix.write_user_reg(
      "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\App Paths\\\\Photoshop.exe]\n"
      "@=\"\\\"C:\\\\Tools\\\\Photoshop 2026\\\\Photoshop.exe\\\"\"\n");

  auto found = detect_photoshop_installations();
  ASSERT_TRUE(found);
  const fs::path c = fs::canonical(prefix.drive_c());
  const fs::path ps2025 = c / "Program Files/Adobe/Adobe Photoshop 2025";
  // Three installations come back newest first, and the folder without an executable is not among
  // them.
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0], (HostInstallation{2026, c / "Tools/Photoshop 2026", c / "Tools/Photoshop 2026/Photoshop.exe",
                                           c / "Tools/Photoshop 2026/Plug-ins"}));
  // The registry names the 2025 folder in other letter case; it resolves to the same folder and is listed once.
  EXPECT_EQ((*found)[1], (HostInstallation{2025, ps2025, ps2025 / "Photoshop.exe", ps2025 / "Plug-ins"}));
  EXPECT_EQ((*found)[2].path, c / "Program Files/Adobe/Adobe Photoshop 2024");
  EXPECT_EQ(select_photoshop_installation(*found, std::nullopt)->year, 2026);
}

TEST_F(PrefixDetection, SketchUpAndMaxWithTheirUserFolders) {
  prefix.make_file("Program Files\\SketchUp\\SketchUp 2024\\SketchUp.exe");
  prefix.make_file("Program Files\\Autodesk\\3ds Max 2025\\3dsmax.exe");
  prefix.make_dir("Program Files\\Autodesk\\AutoCAD 2024");
  prefix.make_dir("users\\me\\AppData\\Local\\Autodesk\\3dsMax\\2025 - 64bit\\CHS");
  const fs::path c = fs::canonical(prefix.drive_c());

  auto sketchup = detect_sketchup_installations();
  ASSERT_TRUE(sketchup);
  ASSERT_EQ(sketchup->size(), 1u);
  // The plugins folder lies under the user's Roaming folder inside the prefix, and its user comes
  // from the USER value set by SetUp.
  EXPECT_EQ((*sketchup)[0].plugins_path, c / "users/me/AppData/Roaming/SketchUp/SketchUp 2024/SketchUp/Plugins");

  auto max = detect_3dsmax_installations();
  ASSERT_TRUE(max);
  ASSERT_EQ(max->size(), 1u);
  EXPECT_EQ((*max)[0].path, c / "Program Files/Autodesk/3ds Max 2025");
  // The CHS folder made above is the only language folder, so it is chosen over the default.
  EXPECT_EQ((*max)[0].scripts_path, c / "users/me/AppData/Local/Autodesk/3dsMax/2025 - 64bit/CHS/scripts");
  EXPECT_EQ(select_3dsmax_installation(*max, std::nullopt)->year, 2025);
  // The prefix's own registry and user folders give APPDATA its value, since the test environment
  // no longer sets it.
  EXPECT_EQ(os::windows_env_path("APPDATA"), c / "users/me/AppData/Roaming");
}

TEST_F(PrefixDetection, ExecutablesSpelledInAnyLetterCaseAsWindowsFindsThem) {
  prefix.make_file("Program Files\\Adobe\\Adobe Photoshop 2025\\PHOTOSHOP.EXE");
  prefix.make_file("Program Files\\SketchUp\\SketchUp 2024\\sketchup.exe");
  prefix.make_file("Program Files\\Autodesk\\3ds Max 2025\\3DSMAX.EXE");
  // A folder whose name only begins like the executable is not the executable, so that year is
  // absent.
  prefix.make_dir("Program Files\\Autodesk\\3ds Max 2026\\3dsmax.exe.bak");  // no executable
  const fs::path c = fs::canonical(prefix.drive_c());

  auto photoshop = detect_photoshop_installations();
  ASSERT_TRUE(photoshop);
  ASSERT_EQ(photoshop->size(), 1u);
  // The executable is found whatever its letter case and keeps its spelling on disk.
  EXPECT_EQ((*photoshop)[0].executable, c / "Program Files/Adobe/Adobe Photoshop 2025/PHOTOSHOP.EXE");
  auto sketchup = detect_sketchup_installations();
  ASSERT_TRUE(sketchup);
  ASSERT_EQ(sketchup->size(), 1u);
  EXPECT_EQ((*sketchup)[0].executable, c / "Program Files/SketchUp/SketchUp 2024/sketchup.exe");
  auto max = detect_3dsmax_installations();
  ASSERT_TRUE(max);
  ASSERT_EQ(max->size(), 1u);
  EXPECT_EQ((*max)[0].executable, c / "Program Files/Autodesk/3ds Max 2025/3DSMAX.EXE");
}

TEST_F(PrefixDetection, AnUpperCaseDriveLinkIsNoDrive) {
  TempDir elsewhere;
  write_file(elsewhere / "Adobe" / "Adobe Photoshop 2026" / "Photoshop.exe", "");
  // A drive link named with an upper-case letter is not read as a drive, so nothing is found.
  fs::create_directory_symlink(elsewhere.path(), prefix.path() / "dosdevices" / "F:");
  auto photoshop = detect_photoshop_installations();
  ASSERT_TRUE(photoshop);
  EXPECT_TRUE(photoshop->empty());
  // The same target linked through map_drive becomes drive F, and the Adobe folder at its root
  // finds the installation.
  prefix.map_drive('f', elsewhere.path());
  EXPECT_EQ(detect_photoshop_installations()->size(), 1u);
}

TEST_F(PrefixDetection, NoPrefixFindsNothing) {
  // WINEPREFIX names a folder that does not exist, and detection then reports no installations
  // rather than an error.
  setenv("WINEPREFIX", (prefix.path() / "absent").c_str(), 1);
  prefix.make_file("Program Files\\Adobe\\Adobe Photoshop 2025\\Photoshop.exe");
  EXPECT_TRUE(detect_photoshop_installations()->empty());
  EXPECT_TRUE(detect_sketchup_installations()->empty());
  EXPECT_TRUE(detect_3dsmax_installations()->empty());
  // Environment lookups through the missing prefix find nothing either.
  EXPECT_EQ(os::windows_env_var("APPDATA"), std::nullopt);
}

}  // namespace
}  // namespace castwell::core
