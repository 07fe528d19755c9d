// The format installers, called directly with a fixed stamp so that backup names can be checked exactly.

#include <gtest/gtest.h>

#include <cerrno>

#include "castwell/core/archive.hpp"
#include "castwell/core/install.hpp"
#include "castwell/core/launcher.hpp"
#include "castwell/os/fault.hpp"
#include "castwell/testing/result_matchers.hpp"
#include "install_fixture.hpp"

namespace castwell::core {
namespace {

namespace fs = std::filesystem;
using test_support::FailedWithMessage;
using test_support::read_file;
using test_support::Succeeded;
using test_support::write_file;

// Every staging and backup name the installers make ends in this stamp, so the tests can spell
// those paths exactly, for example ".VornTool.backup-42" or ".castwell-staging-vorn-tool-42".
constexpr Nanos kStamp = 42;

// The wrappers call each format's installer directly with the fixture's staging and payload paths
// and kStamp. They create the target folder first, so a test may empty it with remove_all and call
// a wrapper straight away.
class Installers : public PackageTest {
 protected:
  // A dot name inside the target built from the item id and the stamp. After a failed CEP or RBZ
  // install it is still listed in the target, which the failure tests expect.
  fs::path staging = target / ".castwell-staging-vorn-tool-42";
  // The folder the package is extracted into. A refused creation of it is reported as denied
  // permission on the target, as the last test shows.
  fs::path payload = staging / "payload";
  // The zip installer activates the package here. Whatever was here before is moved aside as
  // ".VornTool.backup-42".
  fs::path final_path = target / "VornTool";
  // Passed as the legacy argument, this folder is moved aside to
  // ".castwell-legacy-backup-vorn-tool-42" rather than left beside the new install.
  fs::path legacy_path = target / "OldVornTool";

  // With a legacy path, the installer also moves that older folder aside and records it as a
  // second backup entry.
  Result<InstalledItem> zip(const InstallRequest& r, std::optional<fs::path> legacy = std::nullopt) {
    fs::create_directories(target);
    return install_zip_directory(r, staging, payload, final_path, legacy, kStamp);
  }
  // The CEP installer takes no final path: each extension folder lands directly in the shared
  // target folder.
  Result<InstalledItem> cep(const InstallRequest& r) {
    fs::create_directories(target);
    return install_cep_directory(r, staging, payload, kStamp);
  }
  // The RBZ installer likewise places each top-level entry of the package directly in the target
  // folder.
  Result<InstalledItem> rbz(const InstallRequest& r) {
    fs::create_directories(target);
    return install_rbz_plugin(r, staging, payload, kStamp);
  }
};

// A top folder named payload is the root even when other entries sit beside it. Any other single
// folder is the root too. With several entries or a single file, the root is the extraction folder
// itself.
TEST_F(Installers, PayloadRootResolution) {
  struct Case {
    const char* what;
    Files files;
    std::string root;  // relative to the extraction folder
  };
  const std::vector<Case> cases = {
      {"wrapped in payload", {{"payload/a.txt", "a"}, {"other.txt", "o"}}, "payload"},
      {"one folder of any name", {{"Tool/a.txt", "a"}}, "Tool"},
      {"several entries", {{"Tool/a.txt", "a"}, {"b.txt", "b"}}, ""},
      {"one file", {{"b.txt", "b"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "x");
    test_support::write_deflate_zip(archive, c.files);
    ASSERT_TRUE(extract_archive(archive, dir / "x", false));
    auto root = resolve_payload_root(dir / "x");
    ASSERT_TRUE(root) << to_string(root.error());
    // An empty root in a case stands for the extraction folder itself.
    EXPECT_EQ(*root, c.root.empty() ? dir / "x" : dir / "x" / c.root);
  }
  // An extraction folder with nothing in it has no root and fails with the generic empty-payload
  // message.
  fs::create_directories(dir / "empty");
  EXPECT_THAT(resolve_payload_root(dir / "empty"), FailedWithMessage("install failed: package payload is empty"));
}

// Each package is either empty or holds only an empty folder "only", while the target already has
// a file named "only". The generic zip installer reports the plain empty message; CEP and RBZ name
// their format.
TEST_F(Installers, EmptyPayloadsFailBeforeTouchingTheTarget) {
  struct Case {
    PackageFormat format;
    PluginHost host;
    Files files;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {PackageFormat::ZipDirectory, PluginHost::Photoshop, {}, "install failed: package payload is empty"},
      {PackageFormat::CepDirectory, PluginHost::Photoshop, {}, "install failed: package payload is empty"},
      {PackageFormat::RbzPlugin, PluginHost::SketchUp, {}, "install failed: package payload is empty"},
      {PackageFormat::ZipDirectory, PluginHost::Photoshop, {{"only/", ""}}, "install failed: package payload is empty"},
      {PackageFormat::CepDirectory, PluginHost::Photoshop, {{"only/", ""}},
       "install failed: CEP package payload is empty"},
      {PackageFormat::RbzPlugin, PluginHost::SketchUp, {{"only/", ""}},
       "install failed: RBZ package payload is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    fs::remove_all(target);
    write_file(target / "VornTool" / "old.txt", "old");
    write_file(target / "only", "old file");
    // zip_request builds the archive from the given files, so an empty list gives an archive with
    // no entries.
    InstallRequest request = zip_request(item_for(c.format, c.host), c.files);
    EXPECT_THAT(install_package(request), c.expected.empty() ? Succeeded() : FailedWithMessage(c.expected));
    // Nothing was placed or moved aside: no staging, backup or package name appears, and the
    // existing file "only" was not replaced by the folder.
    EXPECT_EQ(names_in(target), (std::vector<std::string>{"VornTool", "only"}));
    EXPECT_EQ(read_file(target / "only"), "old file");
  }
}

// Both an earlier install at the final path and a folder under the legacy name exist. One
// successful install must back up each of them and record both.
TEST_F(Installers, ZipOverAnEarlierInstallAndALegacyFolder) {
  write_file(final_path / "old.txt", "old");
  write_file(legacy_path / "legacy.txt", "legacy");
  InstallRequest request = zip_request(item_for(PackageFormat::ZipDirectory), {{"Tool/new.txt", "new"}});
  auto installed = zip(request, legacy_path);
  ASSERT_TRUE(installed) << to_string(installed.error());

  // The backup of the earlier install is "." plus the final folder's name plus ".backup-" plus the
  // stamp.
  const fs::path old_backup = target / ".VornTool.backup-42";
  // The backup of the legacy folder uses the item id instead: ".castwell-legacy-backup-" plus
  // "vorn-tool-" plus the stamp.
  const fs::path legacy_backup = target / ".castwell-legacy-backup-vorn-tool-42";
  EXPECT_EQ(read_file(final_path / "new.txt"), "new");
  EXPECT_EQ(read_file(old_backup / "old.txt"), "old");
  EXPECT_EQ(read_file(legacy_backup / "legacy.txt"), "legacy");
  // The legacy folder is moved, not copied: its old name is gone.
  EXPECT_FALSE(fs::exists(legacy_path));
  EXPECT_FALSE(fs::exists(staging));
  // The entries are in this order: the earlier install's backup first, then the legacy one.
  EXPECT_EQ(installed->backup_entries,
            (std::vector<BackupEntry>{{final_path, old_backup}, {legacy_path, legacy_backup}}));
  // backup_path repeats the first backup entry's path.
  EXPECT_EQ(installed->backup_path, old_backup);
  EXPECT_EQ(installed->installed_paths, std::vector<fs::path>{final_path});
  // For a zip directory item, target_path is the item's own folder, unlike CEP and RBZ, where it
  // is the shared target folder.
  EXPECT_EQ(installed->target_path, final_path);
}

// Each case fails one rename. EACCES, EPERM and EROFS all become the same permission message
// naming the target. Other errors carry the step's own message, while a failed legacy move passes
// only the OS text. In every case both old folders end up back under their names, and no backup
// name is left.
TEST_F(Installers, ZipRollbackByFailingStep) {
  struct Case {
    const char* what;
    // Renames are counted per path. For final_path the first is the backup of the old folder and
    // the second is activation of the new one.
    fs::path renamed;  // the failing rename involves this path
    uint32_t nth;
    int error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"legacy move", legacy_path, 1, EIO, "Input/output error (os error 5)"},
      {"legacy move refused", legacy_path, 1, EACCES, "permission denied writing install target: " + target.native()},
      {"backup of the old target", final_path, 1, EBUSY,
       "install failed: cannot back up existing target " + final_path.native() +
           ": Device or resource busy (os error 16)"},
      {"backup refused", final_path, 1, EPERM, "permission denied writing install target: " + target.native()},
      {"activation", final_path, 2, EXDEV,
       "install failed: cannot activate package at " + final_path.native() +
           ": Invalid cross-device link (os error 18)"},
      {"activation refused", final_path, 2, EROFS, "permission denied writing install target: " + target.native()},
  };
  test_support::write_deflate_zip(archive, {{"Tool/new.txt", "new"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target);
    write_file(final_path / "old.txt", "old");
    write_file(legacy_path / "legacy.txt", "legacy");
    InstallRequest request = request_for(item_for(PackageFormat::ZipDirectory));
    // While in scope, the fault makes the nth rename matching this path fail with the given errno.
    os::ScopedFault fault({.op = os::FsOp::Rename, .path = c.renamed, .nth = c.nth, .error = c.error});
    EXPECT_THAT(zip(request, legacy_path), c.expected.empty() ? Succeeded() : FailedWithMessage(c.expected));
    // Exactly one firing shows that the case reached the step it names, instead of failing earlier
    // for some other reason.
    EXPECT_EQ(fault.fired(), 1u);
    EXPECT_EQ(read_file(final_path / "old.txt"), "old");
    EXPECT_EQ(read_file(legacy_path / "legacy.txt"), "legacy");
    EXPECT_FALSE(fs::exists(target / ".VornTool.backup-42"));
    EXPECT_FALSE(fs::exists(target / ".castwell-legacy-backup-vorn-tool-42"));
  }
}

// A 3ds Max host also gets a startup launcher. installed_paths lists the item folder first, then
// the launcher file, which the uninstall test relies on to remove both.
TEST_F(Installers, MaxPluginGetsItsLauncher) {
  CatalogItem item = item_for(PackageFormat::ZipDirectory, PluginHost::Max3ds);
  InstallRequest request = zip_request(item, {{"Tool/拖到max中启动_全景版.mse", "x"}});
  auto installed = zip(request);
  ASSERT_TRUE(installed) << to_string(installed.error());
  const fs::path launcher = target / "startup" / "vorn_ai_3dsmax_menu.ms";
  EXPECT_EQ(installed->installed_paths, (std::vector<fs::path>{final_path, launcher}));
  // The launcher holds exactly what render_3dsmax_launcher produces for the activated folder.
  EXPECT_EQ(read_file(launcher), render_3dsmax_launcher(2025, final_path));
}

// The launcher's activation fails after the package folder and the legacy move have already gone
// through. Every earlier step must be reversed, and both existing launchers must keep their text.
TEST_F(Installers, MaxLauncherFailureRestoresEverything) {
  const fs::path startup = target / "startup";
  const fs::path launcher = startup / "vorn_ai_3dsmax_menu.ms";
  write_file(final_path / "old.txt", "old");
  write_file(legacy_path / "legacy.txt", "legacy");
  write_file(launcher, "old launcher");
  // A file with the launcher's name directly in the target, outside startup, must be left
  // untouched.
  write_file(target / "vorn_ai_3dsmax_menu.ms", "older launcher");
  CatalogItem item = item_for(PackageFormat::ZipDirectory, PluginHost::Max3ds);
  InstallRequest request = zip_request(item, {{"Tool/new.txt", "new"}});
  // The launcher's own rename into place: the second rename that involves its path (the first is its backup).
  os::ScopedFault fault({.op = os::FsOp::Rename, .path = launcher, .nth = 2, .error = EIO});
  EXPECT_THAT(zip(request, legacy_path),
              FailedWithMessage("install failed: cannot activate the 3ds Max startup launcher at " + launcher.native() +
                                ": Input/output error (os error 5)"));
  EXPECT_EQ(read_file(final_path / "old.txt"), "old");
  EXPECT_FALSE(fs::exists(final_path / "new.txt"));
  EXPECT_EQ(read_file(legacy_path / "legacy.txt"), "legacy");
  EXPECT_EQ(read_file(launcher), "old launcher");
  EXPECT_EQ(read_file(target / "vorn_ai_3dsmax_menu.ms"), "older launcher");
  // Only the original launcher remains in startup: no staging or backup copy of it is left.
  EXPECT_EQ(names_in(startup), std::vector<std::string>{"vorn_ai_3dsmax_menu.ms"});
}

// A staging folder that cannot be removed after activation no longer fails the install: the package is live, so
// the item and its backups are returned for recording. The removal is tried once more; if that fails too, the
// staging folder stays behind under its dot name.
TEST_F(Installers, StagingThatWillNotGoStillRecordsTheInstall) {
  // failing_attempt 0 makes every removal of the staging folder fail. 1 fails only the first, so
  // the retry succeeds.
  struct Case {
    uint32_t failing_attempt;  // 0: every attempt fails
    bool staging_left;
  };
  for (const Case c : {Case{0, true}, Case{1, false}}) {
    SCOPED_TRACE(c.failing_attempt);
    fs::remove_all(target);
    write_file(final_path / "old.txt", "old");
    InstallRequest request = zip_request(item_for(PackageFormat::ZipDirectory), {{"Tool/new.txt", "new"}});
    // Only removal of the staging folder is refused. The backup and activation renames run
    // normally.
    os::ScopedFault busy({.op = os::FsOp::RemoveDir, .path = staging, .nth = c.failing_attempt, .error = EBUSY});
    auto installed = zip(request);
    ASSERT_TRUE(installed) << to_string(installed.error());
    // The backup is still reported, so the caller can record it even though the staging folder
    // lingered.
    EXPECT_EQ(installed->backup_path, target / ".VornTool.backup-42");
    EXPECT_EQ(read_file(final_path / "new.txt"), "new");
    EXPECT_EQ(fs::exists(staging), c.staging_left);
    // Two matches in both cases: the first removal and exactly one retry, whatever the outcome.
    EXPECT_EQ(busy.matched(), 2u);
  }
  // The same for the other installers.
  fs::remove_all(target);
  // No nth means every removal fails, and the CEP and RBZ installers must still return success.
  os::ScopedFault busy({.op = os::FsOp::RemoveDir, .path = staging, .error = EBUSY});
  auto cep_installed = cep(zip_request(item_for(PackageFormat::CepDirectory), {{"com.a/x", "1"}, {"com.b/y", "2"}}));
  EXPECT_TRUE(cep_installed) << to_string(cep_installed.error());
  fs::remove_all(target);
  auto rbz_installed = rbz(zip_request(item_for(PackageFormat::RbzPlugin, PluginHost::SketchUp), {{"a.rb", "1"}, {"b.rb", "2"}}));
  EXPECT_TRUE(rbz_installed) << to_string(rbz_installed.error());
}

// The first install goes into an empty target and makes no backups. The second finds both
// extension folders present and backs up each one under its own dot name.
TEST_F(Installers, CepOverEmptyAndExistingTargets) {
  // The single "ext" folder has no CSXS/manifest.xml, so it is a wrapper and the two extensions
  // inside it become the entries.
  InstallRequest request = zip_request(item_for(PackageFormat::CepDirectory),
                                       {{"ext/com.vorn.a/manifest.xml", "a"}, {"ext/com.vorn.b/manifest.xml", "b"}});
  auto first = cep(request);
  ASSERT_TRUE(first) << to_string(first.error());
  EXPECT_EQ(first->target_path, target);
  std::vector<fs::path> placed = first->installed_paths;
  // Sorted before comparing, since this check does not depend on the order installed_paths comes
  // in.
  std::sort(placed.begin(), placed.end());
  EXPECT_EQ(placed, (std::vector<fs::path>{target / "com.vorn.a", target / "com.vorn.b"}));
  EXPECT_TRUE(first->backup_entries.empty());

  // Changed content, so the backup can be told apart from the new files.
  write_file(target / "com.vorn.a" / "manifest.xml", "old a");
  auto second = cep(request);
  ASSERT_TRUE(second) << to_string(second.error());
  // Both extensions already exist from the first install, so each gets a backup.
  ASSERT_EQ(second->backup_entries.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const fs::path& destination = second->installed_paths[i];
    // Backup entry i pairs with installed path i. Its name is "." plus the entry's name plus
    // ".backup-" plus the stamp, for example ".com.vorn.a.backup-42".
    EXPECT_EQ(second->backup_entries[i].original_path, destination);  // processing order
    EXPECT_EQ(second->backup_entries[i].backup_path,
              target / ("." + destination.filename().native() + ".backup-42"));
  }
  EXPECT_EQ(read_file(target / ".com.vorn.a.backup-42" / "manifest.xml"), "old a");
  // As with zip items, backup_path is the first entry's backup.
  EXPECT_EQ(second->backup_path, second->backup_entries[0].backup_path);
}

// A package's single top folder is a wrapper, unless it is itself an extension (it holds CSXS/manifest.xml): then it
// is installed whole, not scattered into the shared extensions folder.
TEST_F(Installers, CepSingleFolderIsTheExtensionOrItsWrapper) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> installed;  // below the target folder
    std::string manifest;                // where the first extension's manifest must be, below the target folder
  };
  // In the first three cases the manifest sits at com.vorn.panel/CSXS/manifest.xml, either at the
  // top, under a wrapper, or under payload. In all three, that folder is installed whole.
  const std::vector<Case> cases = {
      {{{"com.vorn.panel/CSXS/manifest.xml", "m"}, {"com.vorn.panel/index.html", "i"}},
       {"com.vorn.panel"},
       "com.vorn.panel/CSXS/manifest.xml"},
      {{{"bundle/com.vorn.panel/CSXS/manifest.xml", "m"}}, {"com.vorn.panel"}, "com.vorn.panel/CSXS/manifest.xml"},
      {{{"payload/com.vorn.panel/CSXS/manifest.xml", "m"}}, {"com.vorn.panel"}, "com.vorn.panel/CSXS/manifest.xml"},
      // A single folder without a manifest is still a wrapper, as before.
      {{{"bundle/com.vorn.a/index.html", "a"}}, {"com.vorn.a"}, ""},
      // A manifest that is a folder does not make an extension.
      {{{"bundle/CSXS/manifest.xml/x", "m"}}, {"CSXS"}, ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(target);
    fs::remove_all(staging);
    auto installed = cep(zip_request(item_for(PackageFormat::CepDirectory), c.files));
    ASSERT_TRUE(installed) << to_string(installed.error());
    std::vector<fs::path> expected;
    for (const auto& name : c.installed) expected.push_back(target / name);
    // The first file's name labels the failing case.
    EXPECT_EQ(installed->installed_paths, expected) << c.files.front().first;
    // An empty manifest marks the wrapper cases, which have no extension to check for scattering.
    if (!c.manifest.empty()) {
      EXPECT_EQ(read_file(target / c.manifest), "m");
      // A CSXS folder at the top of the target would mean the extension's subfolders were
      // installed as entries of their own.
      EXPECT_FALSE(fs::exists(target / "CSXS")) << "the extension's folders were scattered";
    }
  }
}

// A CEP install that fails part-way is undone whole, as the SketchUp installer does: earlier entries do not stay
// active with their predecessors under backup names that nothing records.
TEST_F(Installers, CepFailureUndoesEveryEntry) {
  struct Case {
    const char* what;
    // With no path in the fault, nth counts every rename the install makes, in the order given
    // here.
    uint32_t failing_rename;  // renames run: backup 1, move 1, backup 2, move 2
    int error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"second move", 4, EIO, "Input/output error (os error 5)"},
      {"second backup", 3, EACCES, "permission denied writing install target: " + target.native()},
      {"first move", 2, EIO, "Input/output error (os error 5)"},
  };
  test_support::write_deflate_zip(archive, {{"com.vorn.a/new", "new a"}, {"com.vorn.b/new", "new b"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target);
    write_file(target / "com.vorn.a" / "old", "old a");
    write_file(target / "com.vorn.b" / "old", "old b");
    InstallRequest request = request_for(item_for(PackageFormat::CepDirectory));
    // The fault has no path, so it hits whichever rename comes nth overall.
    os::ScopedFault fault({.op = os::FsOp::Rename, .nth = c.failing_rename, .error = c.error});
    EXPECT_THAT(cep(request), c.expected.empty() ? Succeeded() : FailedWithMessage(c.expected));
    // The staging folder stays, but no backup name does. Each extension keeps only its old
    // content, whichever rename failed.
    EXPECT_EQ(names_in(target), (std::vector<std::string>{".castwell-staging-vorn-tool-42", "com.vorn.a", "com.vorn.b"}));
    EXPECT_EQ(names_in(target / "com.vorn.a"), std::vector<std::string>{"old"});
    EXPECT_EQ(names_in(target / "com.vorn.b"), std::vector<std::string>{"old"});
  }
}

// The second entry's name is refused. The first entry, which was fine, must still hold only its
// old content.
TEST_F(Installers, CepRefusedNameUndoesEveryEntry) {
  write_file(target / "com.vorn.ok" / "old", "old");
  // A drive-relative name is fine inside a path but refused as a name of its own.
  InstallRequest request = zip_request(item_for(PackageFormat::CepDirectory),
                                       {{"ext/com.vorn.ok/new", "new"}, {"ext/C:bad/new", "x"}});
  // The refusal names the entry as it would appear in the target, not its path inside the archive.
  EXPECT_THAT(cep(request), FailedWithMessage("security violation: path traversal is not allowed: C:bad"));
  EXPECT_EQ(names_in(target / "com.vorn.ok"), std::vector<std::string>{"old"});
  EXPECT_EQ(names_in(target), (std::vector<std::string>{".castwell-staging-vorn-tool-42", "com.vorn.ok"}));
}

// The entries are placed in byte order of their names: "A.rb", then "a", then "b.rb", since
// uppercase sorts before lowercase. The backslash entries become the folder a holding main.rb.
TEST_F(Installers, RbzOrderBackupNamesAndNormalisedNames) {
  write_file(target / "b.rb", "old b");
  CatalogItem item = item_for(PackageFormat::RbzPlugin, PluginHost::SketchUp);
  test_support::write_stored_zip(archive, {test_support::dos_file("b.rb", "new b"), test_support::dos_file("A.rb", "A"),
                                           test_support::dos_file("a\\", ""),
                                           test_support::dos_file("a\\main.rb", "main")});
  auto installed = rbz(request_for(item));
  ASSERT_TRUE(installed) << to_string(installed.error());
  EXPECT_EQ(installed->installed_paths, (std::vector<fs::path>{target / "A.rb", target / "a", target / "b.rb"}));
  // Only b.rb existed before, so it alone is backed up. The trailing 2 matches its place in that
  // order: A.rb 0, a 1, b.rb 2.
  const fs::path backup = target / ".castwell-rbz-backup-vorn-tool-42-2";
  EXPECT_EQ(installed->backup_entries, (std::vector<BackupEntry>{{target / "b.rb", backup}}));
  EXPECT_EQ(installed->backup_path, backup);
  EXPECT_EQ(installed->target_path, target);
  EXPECT_EQ(read_file(backup), "old b");
  EXPECT_EQ(read_file(target / "a" / "main.rb"), "main");
}

// Only an rbz_plugin package reads a backslash in a stored name as a folder separator; a package of any other
// format with such a name is refused before anything reaches the target.
TEST_F(Installers, OnlyRbzPackagesTakeBackslashesAsSeparators) {
  // The same backslash archive is tried with every format. Only RBZ should accept it.
  const std::pair<PackageFormat, PluginHost> formats[] = {{PackageFormat::ZipDirectory, PluginHost::Photoshop},
                                                          {PackageFormat::ZipAsset, PluginHost::Photoshop},
                                                          {PackageFormat::RbzPlugin, PluginHost::SketchUp},
                                                          {PackageFormat::CepDirectory, PluginHost::Photoshop}};
  for (const auto& [format, host] : formats) {
    SCOPED_TRACE(std::string(to_text(format)));
    fs::remove_all(target);
    // A stored zip with DOS-style entries, so the backslash is kept as written in the name.
    test_support::write_stored_zip(archive,
                                   {test_support::dos_file("Tool\\main.rb", "main"), test_support::dos_file("a.rb", "a")});
    auto installed = install_package(request_for(item_for(format, host)));
    if (format == PackageFormat::RbzPlugin) {
      ASSERT_THAT(installed, Succeeded());
      EXPECT_EQ(read_file(target / "Tool" / "main.rb"), "main");
    } else {
      // The other formats refuse the name as a whole and leave the target empty.
      EXPECT_THAT(installed, FailedWithMessage("security violation: ambiguous path is not allowed: Tool\\main.rb"));
      EXPECT_EQ(names_in(target), std::vector<std::string>{});
    }
  }
}

// Only A.rb and the folder a exist beforehand, so b.rb gets no backup. That gives five renames:
// backup and move for each of the first two, then one move.
TEST_F(Installers, RbzFailureUndoesEveryEntry) {
  struct Case {
    const char* what;
    uint32_t failing_rename;  // backup A.rb, move A.rb, backup a, move a, move b.rb
    int error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"third move", 5, EIO,
       "install failed: cannot activate SketchUp plugin entry at " + (target / "b.rb").native() +
           ": Input/output error (os error 5)"},
      {"second backup", 3, EIO,
       "install failed: cannot back up existing SketchUp plugin entry at " + (target / "a").native() +
           ": Input/output error (os error 5)"},
      {"refused", 4, EACCES, "permission denied writing install target: " + target.native()},
  };
  // Entries A.rb, a and b.rb, so the failing rename can hit any of the three.
  test_support::write_deflate_zip(archive, {{"A.rb", "new A"}, {"a/new.rb", "new a"}, {"b.rb", "new b"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target);
    write_file(target / "A.rb", "old A");
    write_file(target / "a" / "old.rb", "old a");
    InstallRequest request = request_for(item_for(PackageFormat::RbzPlugin, PluginHost::SketchUp));
    // Again the fault counts every rename, with no path filter.
    os::ScopedFault fault({.op = os::FsOp::Rename, .nth = c.failing_rename, .error = c.error});
    EXPECT_THAT(rbz(request), c.expected.empty() ? Succeeded() : FailedWithMessage(c.expected));
    // Whichever step failed, b.rb is not present, and A.rb and a hold only their old content. The
    // staging folder stays.
    EXPECT_EQ(names_in(target), (std::vector<std::string>{".castwell-staging-vorn-tool-42", "A.rb", "a"}));
    EXPECT_EQ(read_file(target / "A.rb"), "old A");
    EXPECT_EQ(names_in(target / "a"), std::vector<std::string>{"old.rb"});
  }
}

// The names the program gives its own files in a target folder. A package (or an item's install name) that would
// place an entry under one is refused before anything is placed, whatever the format: the host folder keeps what
// it had, the staging folder goes. Names that only resemble them install as any other.
TEST_F(Installers, EntriesUnderTheProgramsOwnNamesAreRefusedForEveryFormat) {
  // Anything starting ".castwell-" is reserved, as are "." plus a name plus ".backup-" plus
  // digits, and the launcher's name with its staging and legacy-backup forms.
  const std::vector<std::string> reserved = {
      ".castwell-discard-x-1",
      ".castwell-discard-vorn-tool-1234567890",
      ".castwell-staging-vorn-tool-7",
      ".castwell-write-check-99",
      ".castwell-legacy-backup-vorn-tool-3",
      ".castwell-rbz-backup-vorn-tool-3-0",
      ".castwell-anything",
      ".VornTool.backup-42",
      ".a.backup-1",
      "vorn_ai_3dsmax_menu.ms",
      ".vorn_ai_3dsmax_menu.staging-5",
      ".vorn_ai_3dsmax_menu.legacy-backup-5",
  };
  // Near misses that must install as any other name: nothing after ".castwell", no leading dot, no
  // digits or a letter after the digits, an empty stem before ".backup-", or a different
  // extension.
  const std::vector<std::string> allowed = {".castwell", "castwell-discard-x-1", ".hidden", ".a.backup-", ".a.backup-1x",
                                            "a.backup-1", ".backup-1", "vorn_ai_3dsmax_menu.mse"};
  struct Format {
    PackageFormat format;
    PluginHost host;
  };
  const Format formats[] = {{PackageFormat::RbzPlugin, PluginHost::SketchUp},
                            {PackageFormat::CepDirectory, PluginHost::Photoshop},
                            {PackageFormat::ZipDirectory, PluginHost::Photoshop},
                            {PackageFormat::ZipAsset, PluginHost::Photoshop}};
  for (const Format& f : formats) {
    // RBZ and CEP place each top-level entry separately, so the name is tried as a package entry.
    // Zip formats install under one name, so it is tried as install_name or legacy_install_name.
    const bool per_entry = f.format == PackageFormat::RbzPlugin || f.format == PackageFormat::CepDirectory;
    for (const std::string& name : reserved) {
      for (const bool as_legacy : {false, true}) {
        if (per_entry && as_legacy) continue;  // only a zip item has an old name
        SCOPED_TRACE(std::string(to_text(f.format)) + " " + name + (as_legacy ? " (old name)" : ""));
        fs::remove_all(target);
        // An existing file that must survive every refusal.
        write_file(target / "kept.rb", "kept");
        CatalogItem item = item_for(f.format, f.host);
        Files files = {{"Tool/main.rb", "main"}};
        if (per_entry) {
          // The reserved entry beside an ordinary one, as a folder and as a file.
          files = {{"loader.rb", "loader"}, {name + "/inside.txt", "inside"}};
        } else if (as_legacy) {
          item.legacy_install_name = name;
        } else {
          item.install_name = name;
        }
        EXPECT_THAT(install_package(zip_request(item, files)),
                    FailedWithMessage("security violation: name reserved for the installer's own files is not "
                                      "allowed: " + name));
        // Only kept.rb remains, so neither a package entry nor the staging folder was left behind.
        EXPECT_EQ(names_in(target), std::vector<std::string>{"kept.rb"});
        if (per_entry) {
          fs::remove_all(target);
          // The same name as a plain file entry rather than a folder.
          EXPECT_THAT(install_package(zip_request(item, {{"loader.rb", "loader"}, {name, "a file"}})),
                      FailedWithMessage("security violation: name reserved for the installer's own files is not "
                                        "allowed: " + name));
          // An empty target: the refusal left nothing, not even the staging folder.
          EXPECT_EQ(names_in(target), std::vector<std::string>{});
        }
      }
    }
    for (const std::string& name : allowed) {
      SCOPED_TRACE(std::string(to_text(f.format)) + " allowed " + name);
      fs::remove_all(target);
      CatalogItem item = item_for(f.format, f.host);
      // A single folder Tool is the payload root, so main.rb ends up directly inside the folder
      // named by install_name.
      Files files = {{"Tool/main.rb", "main"}};
      if (per_entry) {
        files = {{"loader.rb", "loader"}, {name + "/inside.txt", "inside"}};
      } else {
        item.install_name = name;
      }
      ASSERT_THAT(install_package(zip_request(item, files)), Succeeded());
      // Each allowed name is placed under exactly that name in the target.
      EXPECT_EQ(read_file(target / name / (per_entry ? "inside.txt" : "main.rb")), per_entry ? "inside" : "main");
    }
  }
}

// A refused folder creation during extraction is reported as denied permission on the target, not
// on the staging payload folder.
TEST_F(Installers, ExtractionFailureMapsRefusedPermissionToTheTarget) {
  InstallRequest request = zip_request(item_for(PackageFormat::ZipDirectory), {{"Tool/a", "a"}});
  // Only the creation of the payload folder is refused, and every other filesystem step runs
  // normally.
  os::ScopedFault refused({.op = os::FsOp::CreateDir, .path = payload, .error = EACCES});
  EXPECT_THAT(zip(request), FailedWithMessage("permission denied writing install target: " + target.native()));
}

}  // namespace
}  // namespace castwell::core
