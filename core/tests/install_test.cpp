/*
 * Tests install_package and its helpers through a fixture that supplies an archive path, a target
 * folder and builders for catalog items and requests. Table-driven cases start from a request that
 * would install, spoil one or two fields, and compare the first error reported; this pins down the
 * order of checks: item rules, archive existence, size, SHA-256 digest, then host year. Further
 * tests cover the per-host year gate, creating a missing target, and removing staging and leftover
 * write-check probes. Others cover how check_target_writable maps injected filesystem faults,
 * which OS errors become permission denied, and the decimal text of nanosecond stamps. Faults come
 * from os::ScopedFault, and fired() confirms the faulted operation was reached.
 */
#include "castwell/core/install.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "castwell/core/clock.hpp"
#include "castwell/core/hosts.hpp"
#include "castwell/core/install_names.hpp"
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

// Adds nothing to PackageTest; it only gives these tests their own suite name.
class InstallPackage : public PackageTest {};

TEST_F(InstallPackage, ChecksRunInOrderAndWriteNothing) {
  // Where a case spoils two fields, the expected message names the earlier check, so each pair
  // proves which check runs first.
  struct Case {
    const char* what;
    std::function<void(InstallRequest&)> spoil;
    std::string expected;
  };
  // Has the length of a SHA-256 hex digest but is not the digest of the archive written below.
  const std::string bad_digest = std::string(64, 'f');
  // Written once for all cases; its real size and digest feed the expected messages.
  test_support::write_deflate_zip(archive, {{"a.txt", "a"}});
  const std::vector<Case> cases = {
      {"item rules come first",
       [](InstallRequest& r) {
         // A blank name fails item rules even though the archive path is also bad, so item
         // validation precedes the archive check.
         r.item.name = " ";
         r.archive_path = "/nonexistent";
       },
       "invalid catalog: item 'vorn-tool' has an empty name"},
      {"missing archive",
       [](InstallRequest& r) {
         r.archive_path = r.archive_path.parent_path() / "gone.zip";
         // The size is spoiled too, yet the error is "not found", so existence is checked before
         // size.
         r.item.size_bytes = 5;
       },
       "not found: package archive does not exist: " + (dir / "downloads" / "gone.zip").native()},
      {"a folder is no archive", [](InstallRequest& r) { r.archive_path = r.archive_path.parent_path(); },
       "not found: package archive does not exist: " + (dir / "downloads").native()},
      {"size before digest",
       [&](InstallRequest& r) {
         // With an archive of N bytes the catalog claims N+1; the size message wins over the bad
         // digest, reading "expected N+1, got N".
         r.item.size_bytes += 1;
         r.item.sha256 = bad_digest;
       },
       "verification failed: package size mismatch: expected " + std::to_string(fs::file_size(archive) + 1) +
           ", got " + std::to_string(fs::file_size(archive))},
      {"digest before host year",
       [&](InstallRequest& r) {
         r.item.sha256 = bad_digest;
         // 2020 is below the Photoshop floor, yet the digest error is the one reported.
         r.host_year = 2020;
       },
       "verification failed: package SHA-256 mismatch: expected " + bad_digest + ", got " + *sha256_file(archive)},
      {"host year", [](InstallRequest& r) { r.host_year = 2024; },
       "incompatible Photoshop: item 'vorn-tool' is not compatible with Photoshop 2024"},
      {"every check passes", [](InstallRequest&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no target folder, so the check below reflects only this case.
    fs::remove_all(target);
    // A fresh request per case keeps one case's spoiled fields out of the next.
    InstallRequest request = request_for(item_for(PackageFormat::ZipDirectory));
    c.spoil(request);
    auto installed = install_package(request);
    EXPECT_THAT(installed, c.expected.empty() ? Succeeded() : FailedWithMessage(c.expected));
    if (!c.expected.empty()) {
      // A failed check must not create the target folder at all.
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

TEST_F(InstallPackage, UppercaseCatalogDigestMatches) {
  InstallRequest request = zip_request(item_for(PackageFormat::ZipDirectory), {{"a.txt", "a"}});
  // Uppercasing the catalog digest must still match, so the digest comparison ignores hex letter
  // case.
  std::transform(request.item.sha256.begin(), request.item.sha256.end(), request.item.sha256.begin(), ::toupper);
  EXPECT_THAT(install_package(request), Succeeded());
}

// From these cases: the Photoshop floor is 2025 and the 3ds Max floor 2024, an item minimum above
// the floor takes over, the item maximum is inclusive, and SketchUp and 3ds Max require a year.
TEST_F(InstallPackage, HostYearGate) {
  struct Case {
    const char* what;
    PluginHost host;
    PackageFormat format;
    std::function<void(CatalogItem&)> limits;
    std::function<void(InstallRequest&)> years;
    std::string expected;
  };
  // Leaves the item's year limits as the fixture made them.
  auto none = [](CatalogItem&) {};
  const std::vector<Case> cases = {
      {"Photoshop floor", PluginHost::Photoshop, PackageFormat::ZipDirectory, none,
       [](InstallRequest& r) { r.host_year = 2024; },
       "incompatible Photoshop: item 'vorn-tool' is not compatible with Photoshop 2024"},
      {"Photoshop at the floor", PluginHost::Photoshop, PackageFormat::ZipDirectory, none,
       [](InstallRequest& r) { r.host_year = 2025; }, ""},
      {"item minimum above the floor", PluginHost::Photoshop, PackageFormat::ZipDirectory,
       [](CatalogItem& i) { i.min_photoshop_year = 2026; }, [](InstallRequest& r) { r.host_year = 2025; },
       "incompatible Photoshop: item 'vorn-tool' is not compatible with Photoshop 2025"},
      {"at the item maximum", PluginHost::Photoshop, PackageFormat::ZipDirectory,
       [](CatalogItem& i) { i.max_photoshop_year = 2025; }, [](InstallRequest& r) { r.host_year = 2025; }, ""},
      {"above the item maximum", PluginHost::Photoshop, PackageFormat::ZipDirectory,
       [](CatalogItem& i) { i.max_photoshop_year = 2025; }, [](InstallRequest& r) { r.host_year = 2026; },
       "incompatible Photoshop: item 'vorn-tool' is not compatible with Photoshop 2026"},
      {"SketchUp year missing", PluginHost::SketchUp, PackageFormat::RbzPlugin, none,
       [](InstallRequest& r) { r.host_year.reset(); },
       "incompatible SketchUp: a SketchUp year is required for plugin installation"},
      {"SketchUp floor", PluginHost::SketchUp, PackageFormat::RbzPlugin, none,
       [](InstallRequest& r) { r.host_year = 2020; },
       "incompatible SketchUp: item 'vorn-tool' is not compatible with SketchUp 2020"},
      {"3ds Max year missing", PluginHost::Max3ds, PackageFormat::ZipDirectory, none,
       [](InstallRequest& r) { r.host_year.reset(); },
       "incompatible 3ds Max: a 3ds Max year is required for plugin installation"},
      {"3ds Max floor", PluginHost::Max3ds, PackageFormat::ZipDirectory, none,
       [](InstallRequest& r) { r.host_year = 2023; },
       "incompatible 3ds Max: item 'vorn-tool' is not compatible with 3ds Max 2023"},
      {"3ds Max at the floor", PluginHost::Max3ds, PackageFormat::ZipDirectory, none,
       [](InstallRequest& r) { r.host_year = 2024; }, ""},
      {"an asset skips the gate", PluginHost::Photoshop, PackageFormat::ZipAsset,
       [](CatalogItem& i) {
         // A 2030 minimum with host year 2001 still installs: the ZipAsset format bypasses the
         // year gate entirely.
         i.min_photoshop_year = 2030;
         i.max_sketchup_year = 2030;
       },
       [](InstallRequest& r) { r.host_year = 2001; }, ""},
  };
  test_support::write_deflate_zip(archive, {{"a.txt", "a"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target);
    CatalogItem item = item_for(c.format, c.host);
    c.limits(item);
    InstallRequest request = request_for(item);
    c.years(request);
    EXPECT_THAT(install_package(request), c.expected.empty() ? Succeeded() : FailedWithMessage(c.expected));
  }
}

// Each host's gate reads that host's floor and limits from its row, and no other host's.
TEST_F(InstallPackage, EachHostsGateReadsItsOwnRow) {
  // Pairs each host with a format it can install and the error kind its gate reports.
  struct Host {
    PluginHost host;
    PackageFormat format;
    CoreErrorKind incompatible;
  };
  struct Case {
    const char* what;
    // Offsets count from the host's floor: 2 means floor + 2.
    int min_offset;  // the item's lower limit for the host, from its floor; negative for none
    int max_offset;  // the upper limit, likewise
    // The requested host year, as an offset from the floor; it may be zero but never negative
    // here.
    int year_offset;
    bool passes;
  };
  const std::vector<Host> hosts = {
      {PluginHost::Photoshop, PackageFormat::ZipDirectory, CoreErrorKind::IncompatiblePhotoshop},
      {PluginHost::SketchUp, PackageFormat::RbzPlugin, CoreErrorKind::IncompatibleSketchUp},
      {PluginHost::Max3ds, PackageFormat::ZipDirectory, CoreErrorKind::Incompatible3dsMax},
  };
  // Traced: "below the item minimum" sets the minimum to floor + 2 and asks for floor + 1, so the
  // gate must refuse.
  const std::vector<Case> cases = {
      {"below the floor", -1, -1, -1, false},
      {"at the floor", -1, -1, 0, true},
      {"below the item minimum", 2, -1, 1, false},
      {"at the item minimum", 2, -1, 2, true},
      {"at the item maximum", -1, 1, 1, true},
      {"above the item maximum", -1, 1, 2, false},
  };
  test_support::write_deflate_zip(archive, {{"a.txt", "a"}});
  for (const Host& h : hosts) {
    // The row supplies the host's display name, its floor and member pointers to the item's min
    // and max year fields.
    const HostRow& row = enum_row(h.host);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(row.name) + ": " + c.what);
      fs::remove_all(target);
      CatalogItem item = item_for(h.format, h.host);
      // The other hosts' limits shut every year out: only the item's own host's may count.
      for (const HostRow& other : kEnumRows<PluginHost>)
        if (other.value != h.host) item.*other.min_year.member = 2100;
      const auto limit = [&](int offset) {
        // Turns a negative offset into no limit; otherwise, for a floor of 2025 and offset 2,
        // yields 2027.
        return offset < 0 ? std::nullopt : std::optional<uint16_t>(static_cast<uint16_t>(row.floor + offset));
      };
      item.*row.min_year.member = limit(c.min_offset);
      item.*row.max_year.member = limit(c.max_offset);
      InstallRequest request = request_for(item);
      request.host_year = static_cast<uint16_t>(row.floor + c.year_offset);
      auto installed = install_package(request);
      EXPECT_EQ(installed.has_value(), c.passes);
      if (!installed) {
        // The refusal must carry this host's kind; the printed error helps when it does not.
        EXPECT_EQ(installed.error().kind(), h.incompatible) << to_string(installed.error());
      }
    }
  }
}

TEST_F(InstallPackage, MissingTargetIsCreatedAndStagingRemoved) {
  // The nested entry b/c.txt checks that subfolders of the payload are extracted.
  InstallRequest request = zip_request(item_for(PackageFormat::ZipAsset), {{"a.txt", "a"}, {"b/c.txt", "c"}});
  // Neither folder exists yet, so the install must create every missing parent.
  request.target_dir = dir / "deep" / "assets";
  // Taken before the call so the recorded install time can be bounded from below.
  const uint64_t before = now_epoch_seconds();
  auto installed = install_package(request);
  ASSERT_TRUE(installed) << to_string(installed.error());
  const fs::path final_path = dir / "deep" / "assets" / "VornTool";
  EXPECT_EQ(installed->item_id, "vorn-tool");
  EXPECT_EQ(installed->kind, PackageKind::Asset);
  EXPECT_EQ(installed->version, "1.2.0");
  EXPECT_EQ(installed->target_path, final_path);
  EXPECT_EQ(installed->installed_paths, std::vector<fs::path>{final_path});
  // A first install replaces nothing, so nothing is backed up.
  EXPECT_TRUE(installed->backup_entries.empty());
  EXPECT_FALSE(installed->backup_path);
  EXPECT_GE(installed->installed_at_epoch, before);
  EXPECT_EQ(read_file(final_path / "b" / "c.txt"), "c");
  // Only the installed folder remains: no staging folder is left beside it.
  EXPECT_EQ(names_in(request.target_dir), std::vector<std::string>{"VornTool"});
}

TEST_F(InstallPackage, FailedInstallerLeavesNoStaging) {
  // An archive holding only a directory entry has no files, so installation fails after extraction
  // has begun.
  InstallRequest request = zip_request(item_for(PackageFormat::ZipDirectory), {{"only/", ""}});
  EXPECT_THAT(install_package(request), FailedWithMessage("install failed: package payload is empty"));
  // The target may exist, but the failed install must leave nothing inside it.
  EXPECT_TRUE(names_in(target).empty());
}

TEST_F(InstallPackage, RefusedProbeIsPermissionDeniedBeforeAnyStaging) {
  InstallRequest request = zip_request(item_for(PackageFormat::ZipDirectory), {{"a.txt", "a"}});
  // Every file open fails with EACCES, starting with the write-check probe.
  os::ScopedFault refused({.op = os::FsOp::Open, .error = EACCES});
  EXPECT_THAT(install_package(request),
              FailedWithMessage("permission denied writing install target: " + target.native()));
  // Exactly one open was refused, so the install stopped at the probe.
  EXPECT_EQ(refused.fired(), 1u);
  EXPECT_TRUE(names_in(target).empty());
}

// A process killed during a write check leaves its probe behind. The next install into the folder removes such
// probes, in the startup folder of a 3ds Max plug-in's launcher too, and nothing that only looks like one.
TEST_F(InstallPackage, LeftoverWriteCheckProbesAreRemoved) {
  InstallRequest request =
      zip_request(item_for(PackageFormat::ZipDirectory, PluginHost::Max3ds), {{"VornTool/a.ms", "a"}});
  // Names ending in digits are probes; one sits in the launcher's startup folder.
  write_file(target / ".castwell-write-check-1797000000000000001", "");
  write_file(target / "startup" / ".castwell-write-check-42", "");
  // A non-numeric suffix makes this a lookalike that must be kept.
  write_file(target / ".castwell-write-check-notes", "not a probe");
  fs::create_directories(target / ".castwell-write-check-43");  // a folder: no probe is one
  ASSERT_THAT(install_package(request), Succeeded());
  // Sorted listing: both numeric probes are gone while the lookalike file and folder survive.
  EXPECT_EQ(names_in(target), (std::vector<std::string>{".castwell-write-check-43", ".castwell-write-check-notes",
                                                        "VornTool", "startup"}));
  // The startup folder ends up holding only the launcher script.
  EXPECT_EQ(names_in(target / "startup"), std::vector<std::string>{"vorn_ai_3dsmax_menu.ms"});
}

// Another install's clean-up may take a probe away while its check runs: the folder took the file, which is what
// the check asks, so the check passes.
TEST(CheckTargetWritable, AProbeRemovedByAnotherInstallDoesNotFailTheCheck) {
  test_support::TempDir dir;
  // Removing the probe reports ENOENT, as if another install had already deleted it.
  os::ScopedFault taken({.op = os::FsOp::RemoveFile, .error = ENOENT});
  EXPECT_THAT(check_target_writable(dir.path()), Succeeded());
  EXPECT_EQ(taken.fired(), 1u);
}

TEST(CheckTargetWritable, ProbeLeavesNothingAndFailuresMap) {
  test_support::TempDir dir;
  // The check creates both missing levels and leaves the folder empty afterwards.
  ASSERT_TRUE(check_target_writable(dir / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  EXPECT_TRUE(fs::is_empty(dir / "a" / "b"));

  struct Case {
    os::FsOp op;
    int error;
    std::string expected;
  };
  const fs::path folder = dir / "a" / "b";
  // EROFS, EPERM and EACCES become permission denied naming the folder, whichever step fails; EIO
  // and EEXIST keep the OS message and code. The create step is still reached though the folder
  // now exists.
  const std::vector<Case> cases = {
      {os::FsOp::CreateDir, EROFS, "permission denied writing install target: " + folder.native()},
      {os::FsOp::CreateDir, EIO, "Input/output error (os error 5)"},
      {os::FsOp::Open, EPERM, "permission denied writing install target: " + folder.native()},
      {os::FsOp::Open, EEXIST, "File exists (os error 17)"},
      {os::FsOp::RemoveFile, EACCES, "permission denied writing install target: " + folder.native()},
  };
  for (const auto& c : cases) {
    // The fault lives only for this iteration, so each case faults a single operation kind.
    os::ScopedFault fault({.op = c.op, .error = c.error});
    auto checked = check_target_writable(folder);
    ASSERT_FALSE(checked);
    EXPECT_EQ(to_string(checked.error()), c.expected);
  }
}

// All three mapping helpers turn refused permissions into permission denied for the target; other
// errors pass through unchanged, except that install_action_error wraps them with the action and
// path.
TEST(InstallErrorMappings, OnlyRefusedPermissionsBecomePermissionDenied) {
  const fs::path target = "/t/Plug-ins";
  const auto denied = CoreError::permission_denied("/t/Plug-ins");
  for (int code : {EACCES, EPERM, EROFS}) {
    const auto failure = os::IoError::from_code(code);
    EXPECT_EQ(install_io_error(failure, target), denied);
    EXPECT_EQ(install_error_for_target(CoreError(failure), target), denied);
    EXPECT_EQ(install_action_error(failure, target, "/t/Plug-ins/x", "move it"), denied);
  }
  const auto busy = os::IoError::from_code(EBUSY);
  EXPECT_EQ(install_io_error(busy, target), CoreError(busy));
  EXPECT_EQ(install_error_for_target(CoreError(busy), target), CoreError(busy));
  EXPECT_EQ(to_string(install_action_error(busy, target, "/t/Plug-ins/x", "move it")),
            "install failed: cannot move it at /t/Plug-ins/x: Device or resource busy (os error 16)");
  const CoreError zip = ZipError{19, "Not a zip archive"};
  // Non-IO errors such as zip errors are returned as they are.
  EXPECT_EQ(install_error_for_target(zip, target), zip);
  // A target that is not valid UTF-8 is named with U+FFFD in its place.
  EXPECT_EQ(install_io_error(os::IoError::from_code(EACCES), "/t/bad\xFF" "dir").message(), "/t/bad\uFFFDdir");
  const CoreError other_denied = CoreError::permission_denied("/elsewhere");
  // A permission error naming another path is not rewritten to name the target.
  EXPECT_EQ(install_error_for_target(other_denied, target), other_denied);
}

TEST(UniqueNanos, DecimalStamp) {
  EXPECT_EQ(nanos_text(0), "0");
  EXPECT_EQ(nanos_text(1700000000123456789ull), "1700000000123456789");
  // 2 to the 64th prints in full, so Nanos is wider than 64 bits and nanos_text handles the extra
  // range.
  EXPECT_EQ(nanos_text(static_cast<Nanos>(1) << 64), "18446744073709551616");
  const Nanos now = unique_nanos();
  // unique_nanos follows the wall clock in nanoseconds: it is later than one second before the
  // current epoch second.
  EXPECT_GT(now, static_cast<Nanos>(now_epoch_seconds() - 1) * 1000000000u);
}

}  // namespace
}  // namespace castwell::core
