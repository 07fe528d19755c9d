// What an install reports done is on the storage device: through the file-system seam's trace, every file and
// folder an install places is synced before it is moved into place, every folder whose entries a move changes is
// synced after the move, and all of it before the journal's last record (the one that marks the install
// activated, after which the install is recorded and the page told). A sync that fails fails the install and
// leaves the host as it was.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <optional>

#include "castwell/core/install_journal.hpp"
#include "castwell/core/install_names.hpp"
#include "castwell/os/fault.hpp"
#include "castwell/testing/result_matchers.hpp"
#include "install_fixture.hpp"

namespace castwell::core {
namespace {

namespace fs = std::filesystem;
using test_support::folder_tree;
using test_support::write_file;

// The calls an install made, with the questions the tests ask of them.
class Calls {
 public:
  explicit Calls(std::vector<os::FsCall> calls) : calls_(std::move(calls)) {}

  // The last call of `op` on `path`.
  std::optional<size_t> last(os::FsOp op, const fs::path& path) const {
    for (size_t i = calls_.size(); i-- > 0;)
      if (calls_[i].op == op && same(calls_[i].path, path)) return i;
    return std::nullopt;
  }
  // The rename of `from` to `to`.
  std::optional<size_t> rename(const fs::path& from, const fs::path& to) const {
    for (size_t i = 0; i < calls_.size(); ++i)
      if (calls_[i].op == os::FsOp::Rename && same(calls_[i].path, from) && calls_[i].other &&
          same(*calls_[i].other, to))
        return i;
    return std::nullopt;
  }
  // Whether `path` was synced after call `after` (none: from the start) and before call `before`.
  bool synced_between(const fs::path& path, std::optional<size_t> after, size_t before) const {
    for (size_t i = after ? *after + 1 : 0; i < before && i < calls_.size(); ++i)
      if (calls_[i].op == os::FsOp::Sync && same(calls_[i].path, path)) return true;
    return false;
  }

 private:
  static bool same(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }
  std::vector<os::FsCall> calls_;
};

class InstallDurabilityTest : public PackageTest {
 public:
  using PackageTest::item_for;
  using PackageTest::target;
  using PackageTest::zip_request;

 protected:
  fs::path journals = dir / "journal";

  void reset_host() {
    fs::remove_all(target);
    fs::remove_all(journals);
    fs::create_directories(target);
  }
};

struct HostCase {
  const char* name;
  std::function<InstallRequest(InstallDurabilityTest&)> prepare;  // lays out the host, returns the request
};

// The formats' installers, each over what it replaces.
std::vector<HostCase> host_cases() {
  return {
      {"rbz over its earlier version",
       [](InstallDurabilityTest& t) {
         write_file(t.target / "a.rb", "old a");
         write_file(t.target / "b" / "old.rb", "old b");
         return t.zip_request(t.item_for(PackageFormat::RbzPlugin, PluginHost::SketchUp),
                              {{"a.rb", "new a"}, {"b/new.rb", "new b"}, {"c.rb", "new c"}, {"d\\e\\f.rb", "new f"}});
       }},
      {"zip folder over an earlier install and a legacy folder",
       [](InstallDurabilityTest& t) {
         write_file(t.target / "VornTool" / "old.txt", "old");
         write_file(t.target / "OldVornTool" / "legacy.txt", "legacy");
         CatalogItem item = t.item_for(PackageFormat::ZipDirectory);
         item.legacy_install_name = "OldVornTool";
         return t.zip_request(item, {{"VornTool/a.txt", "a"}, {"VornTool/sub/deeper/b.txt", "b"}});
       }},
      {"CEP extensions into a shared folder",
       [](InstallDurabilityTest& t) {
         write_file(t.target / "com.vorn.a" / "CSXS" / "manifest.xml", "old a");
         return t.zip_request(t.item_for(PackageFormat::CepDirectory), {{"com.vorn.a/CSXS/manifest.xml", "new a"},
                                                                        {"com.vorn.b/CSXS/manifest.xml", "new b"}});
       }},
      {"3ds Max plug-in with its launcher, the startup folder made by the install",
       [](InstallDurabilityTest& t) {
         write_file(t.target / std::string(kLauncherFileName), "launcher of 3ds Max 2024");
         return t.zip_request(t.item_for(PackageFormat::ZipDirectory, PluginHost::Max3ds), {{"VornTool/a.ms", "a"}});
       }},
      {"3ds Max plug-in over its earlier launcher",
       [](InstallDurabilityTest& t) {
         write_file(t.target / "VornTool" / "old.ms", "old");
         write_file(t.target / "startup" / std::string(kLauncherFileName), "old launcher");
         return t.zip_request(t.item_for(PackageFormat::ZipDirectory, PluginHost::Max3ds), {{"VornTool/a.ms", "a"}});
       }},
  };
}

TEST_F(InstallDurabilityTest, NothingIsMarkedActivatedBeforeWhatWasPlacedIsSynced) {
  for (const HostCase& c : host_cases()) {
    SCOPED_TRACE(c.name);
    reset_host();
    InstallRequest request = c.prepare(*this);
    InstallJournal journal(journals, request.item.id, request.item.version, request.target_dir);
    request.journal = &journal;
    os::ScopedFsTrace trace;
    auto installed = install_package(request);
    ASSERT_TRUE(installed) << to_string(installed.error());
    const Calls calls(trace.calls());
    // The record that marks the install activated is the journal's last write.
    const std::optional<size_t> activated = calls.last(os::FsOp::Write, journal.path());
    ASSERT_TRUE(activated);
    ASSERT_TRUE(journal.contents().activated);

    size_t placed = 0;
    for (const JournalStep& step : journal.contents().steps) {
      if (step.kind == JournalStep::Kind::NewFolder) {
        EXPECT_TRUE(calls.synced_between(step.from.parent_path(), std::nullopt, *activated)) << step.from;
        continue;
      }
      if (step.kind == JournalStep::Kind::Temporary) continue;
      const std::optional<size_t> moved = calls.rename(step.from, step.to);
      ASSERT_TRUE(moved) << step.from << " -> " << step.to;
      ASSERT_LT(*moved, *activated);
      // The folder the move changed is synced after it.
      EXPECT_TRUE(calls.synced_between(step.to.parent_path(), moved, *activated)) << step.to;
      if (step.kind != JournalStep::Kind::Place) continue;
      // Everything the move places, the entry and what it holds, was synced before it took its place.
      std::vector<fs::path> entries{step.to};
      if (fs::is_directory(step.to))
        for (const auto& inside : fs::recursive_directory_iterator(step.to)) entries.push_back(inside.path());
      for (const fs::path& entry : entries) {
        const fs::path staged = entry == step.to ? step.from : step.from / entry.lexically_relative(step.to);
        EXPECT_TRUE(calls.synced_between(staged, std::nullopt, *moved)) << staged << " placed as " << entry;
        ++placed;
      }
    }
    EXPECT_GT(placed, 0u);
    journal.finish();
  }
}

TEST_F(InstallDurabilityTest, AnInstallWhoseFilesCannotBeSyncedFailsAndLeavesTheHostAsItWas) {
  struct FaultCase {
    const char* name;
    // The rule, given the number of the first sync of the install's unpacked files among all its syncs.
    std::function<os::FaultRule(const InstallDurabilityTest&, uint32_t first_unpacked)> rule;
  };
  const std::vector<FaultCase> faults = {
      {"an unpacked file or folder", [](const InstallDurabilityTest&, uint32_t first_unpacked) {
         return os::FaultRule{.op = os::FsOp::Sync, .nth = first_unpacked, .error = EIO};
       }},
      {"the target folder after the moves", [](const InstallDurabilityTest& t, uint32_t) {
         return os::FaultRule{.op = os::FsOp::Sync, .path = t.target, .error = EIO};
       }},
      {"the startup folder after the launcher's move", [](const InstallDurabilityTest& t, uint32_t) {
         return os::FaultRule{.op = os::FsOp::Sync, .path = t.target / "startup", .error = EIO};
       }},
  };
  // As the install worker runs it: a failed install's journal undoes what the installer left.
  auto install = [&](InstallRequest request, std::optional<os::FaultRule> rule, uint32_t* fired,
                     std::vector<os::FsCall>* calls) {
    InstallJournal journal(journals, request.item.id, request.item.version, request.target_dir);
    request.journal = &journal;
    std::optional<os::ScopedFault> fault;
    if (rule) fault.emplace(*rule);
    std::optional<os::ScopedFsTrace> trace;
    if (calls) trace.emplace();
    auto installed = install_package(request);
    if (fired) *fired = fault->fired();
    if (calls) *calls = trace->calls();
    fault.reset();
    if (installed) {
      journal.finish();
      return installed;
    }
    EXPECT_FALSE(journal.contents().activated);
    EXPECT_TRUE(journal.roll_back());
    return installed;
  };
  for (const HostCase& c : host_cases()) {
    // Where the syncs of the unpacked files begin, after those of the journal.
    reset_host();
    std::vector<os::FsCall> calls;
    ASSERT_TRUE(install(c.prepare(*this), std::nullopt, nullptr, &calls));
    uint32_t first_unpacked = 0;
    for (const os::FsCall& call : calls) {
      if (call.op != os::FsOp::Sync) continue;
      ++first_unpacked;
      if (call.path.native().find("/.castwell-staging-") != std::string::npos) break;
    }
    for (const FaultCase& f : faults) {
      SCOPED_TRACE(std::string(c.name) + ", " + f.name);
      reset_host();
      const InstallRequest request = c.prepare(*this);
      const auto before = folder_tree(target);
      uint32_t fired = 0;
      auto installed = install(request, f.rule(*this, first_unpacked), &fired, nullptr);
      if (fired == 0) {  // this host's install never syncs that folder
        EXPECT_TRUE(installed);
        continue;
      }
      ASSERT_FALSE(installed);
      EXPECT_EQ(to_string(installed.error()), "Input/output error (os error 5)");
      EXPECT_EQ(folder_tree(target), before);
      EXPECT_TRUE(fs::is_empty(journals));
    }
  }
}

}  // namespace
}  // namespace castwell::core
