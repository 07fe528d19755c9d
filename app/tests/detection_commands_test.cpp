#include "castwell/app/detection_commands.hpp"

#include <gtest/gtest.h>

#include "castwell/testing/result_matchers.hpp"
#include "castwell/testing/scoped_env.hpp"
#include "castwell/testing/temp_dir.hpp"
#include "castwell/testing/wine_prefix.hpp"

namespace castwell::app {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

// A machine of our own: a wine prefix whose program folders hold the default installations, with none of the
// Windows variables of the environment the tests run in, and folders outside it to search.
class DetectCommands : public ::testing::Test {
 protected:
  test_support::FakeWinePrefix prefix;
  test_support::TempDir roots;
  ScopedEnv wine{"WINEPREFIX", prefix.path().string()};
  ScopedEnv user{"USER", "me"};
  ScopedEnv w6432{"ProgramW6432", std::nullopt};
  ScopedEnv files{"ProgramFiles", std::nullopt};
  ScopedEnv files86{"ProgramFiles(x86)", std::nullopt};
  ScopedEnv appdata{"APPDATA", std::nullopt};
  ScopedEnv local{"LOCALAPPDATA", std::nullopt};

  fs::path make(const fs::path& file) {
    test_support::write_file(file, "");
    return file.parent_path();
  }
  std::vector<std::string> roots_of(std::initializer_list<fs::path> paths) {
    std::vector<std::string> texts;
    for (const auto& path : paths) texts.push_back(path.string());
    return texts;
  }
};

// A host's detection command, its list in the host's record.
template <class Installation>
core::Result<std::vector<Installation>> detect(core::PluginHost host, SearchRootTexts search_roots) {
  auto found = detect_host(host, std::move(search_roots));
  if (!found) return fail(std::move(found).error());
  return std::get<std::vector<Installation>>(std::move(*found));
}
auto detect_photoshop(SearchRootTexts roots) {
  return detect<core::HostInstallation>(core::PluginHost::Photoshop, std::move(roots));
}
auto detect_sketchup(SearchRootTexts roots) {
  return detect<core::HostInstallation>(core::PluginHost::SketchUp, std::move(roots));
}
auto detect_3dsmax(SearchRootTexts roots) {
  return detect<core::MaxInstallation>(core::PluginHost::Max3ds, std::move(roots));
}

template <class Installation>
std::vector<fs::path> folders(const core::Result<std::vector<Installation>>& found) {
  std::vector<fs::path> out;
  if (!found) return {fs::path("error: " + core::to_string(found.error()))};
  for (const auto& installation : *found) out.push_back(installation.path);
  return out;
}

TEST_F(DetectCommands, WithoutRootsTheDefaultPlacesAreSearched) {
  const fs::path default_install =
      prefix.make_file("Program Files\\Adobe\\Adobe Photoshop 2026\\Photoshop.exe").parent_path();
  make(roots / "Adobe Photoshop 2025" / "Photoshop.exe");
  for (SearchRootTexts none : {SearchRootTexts(), SearchRootTexts(std::vector<std::string>{})}) {
    auto found = detect_photoshop(none);
    ASSERT_THAT(found, test_support::Succeeded());
    ASSERT_EQ(folders(found), std::vector<fs::path>{default_install});
    EXPECT_EQ((*found)[0].year, 2026);
    EXPECT_EQ((*found)[0].executable, default_install / "Photoshop.exe");
    EXPECT_EQ((*found)[0].plugins_path, default_install / "Plug-ins");
  }
}

TEST_F(DetectCommands, GivenRootsAreSearchedAloneOneLevelDeepNewestFirst) {
  prefix.make_file("Program Files\\Adobe\\Adobe Photoshop 2026\\Photoshop.exe");
  const fs::path ps2024 = make(roots / "ps" / "Adobe Photoshop 2024" / "Photoshop.exe");
  const fs::path ps2025 = make(roots / "ps" / "Adobe Photoshop 2025" / "Photoshop.exe");
  make(roots / "ps" / "Adobe Bridge 2025" / "Bridge.exe");

  EXPECT_EQ(folders(detect_photoshop(roots_of({roots / "ps"}))), (std::vector<fs::path>{ps2025, ps2024}));
  // The root may name the installation folder itself.
  EXPECT_EQ(folders(detect_photoshop(roots_of({ps2024}))), std::vector<fs::path>{ps2024});
  // Two levels above an installation, an empty text, a root that does not exist: nothing, and no defaults.
  for (const fs::path& root : {roots.path(), fs::path(), roots / "absent"}) {
    EXPECT_EQ(folders(detect_photoshop(roots_of({root}))), std::vector<fs::path>{}) << root;
  }
  // Each text is one root, in order; a text given twice is searched twice (neighbouring duplicates then go).
  EXPECT_EQ(folders(detect_photoshop(roots_of({ps2024, ps2025, ps2024}))), (std::vector<fs::path>{ps2025, ps2024}));
}

TEST_F(DetectCommands, SketchUpAndMaxAnswerTheirOwnAddOnFolders) {
  const fs::path sketchup = make(roots / "SketchUp 2024" / "SketchUp.exe");
  const fs::path max = make(roots / "3ds Max 2025" / "3dsmax.exe");
  auto sketchups = detect_sketchup(roots_of({roots.path()}));
  ASSERT_EQ(folders(sketchups), std::vector<fs::path>{sketchup});
  EXPECT_EQ((*sketchups)[0].plugins_path,
            prefix.drive_c() / "users/me/AppData/Roaming/SketchUp/SketchUp 2024/SketchUp/Plugins");

  auto maxes = detect_3dsmax(roots_of({roots.path()}));
  ASSERT_EQ(folders(maxes), std::vector<fs::path>{max});
  EXPECT_EQ((*maxes)[0].year, 2025);
  EXPECT_EQ((*maxes)[0].executable, max / "3dsmax.exe");
}

TEST_F(DetectCommands, AnEngineErrorIsAnsweredAsItsDisplayText) {
  // Without a prefix the user's data folders are unknown, which matters once an installation is found.
  ScopedEnv no_prefix("WINEPREFIX", (prefix.path() / "absent").string());
  make(roots / "SketchUp 2024" / "SketchUp.exe");
  make(roots / "3ds Max 2025" / "3dsmax.exe");
  auto sketchup = detect_sketchup(roots_of({roots.path()}));
  EXPECT_THAT(sketchup, test_support::FailedWithMessage("not found: 无法确定当前用户的 APPDATA 目录"));
  auto max = detect_3dsmax(roots_of({roots.path()}));
  EXPECT_THAT(max, test_support::FailedWithMessage("not found: 无法确定当前用户的本地应用数据目录"));
  EXPECT_EQ(folders(detect_photoshop(roots_of({roots.path()}))), std::vector<fs::path>{});
}

}  // namespace
}  // namespace castwell::app
