// A real power cut on a real ext4 file system: the program runs on an image in a loop device (the probe program,
// app/test_tools/power_cut_probe.cpp), installs over loopback HTTPS, and the file system is shut down without
// writing anything more the moment the page is told `completed`, or an uninstall answers. Mounted again and started
// again, the program must find what it reported done: the new version's files with their content and the row that
// names it, or, after the uninstall, neither the row nor the files.
//
// Needs root, loop devices, ext4 and mkfs.ext4 (CI has them); skipped with the reason where one is missing.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "castwell/core/catalog.hpp"
#include "castwell/core/catalog_json.hpp"
#include "castwell/core/sha256.hpp"
#include "castwell/testing/https_server.hpp"
#include "castwell/testing/temp_dir.hpp"
#include "castwell/testing/zip_writer.hpp"

extern char** environ;

namespace castwell::app {
namespace {

namespace fs = std::filesystem;
using Files = std::vector<std::pair<std::string, std::string>>;

constexpr int kCannotHere = 77;  // the probe's exit status where this machine cannot cut the power
constexpr const char* kPlugins = "wine/drive_c/users/me/AppData/Roaming/SketchUp/SketchUp 2024/SketchUp/Plugins";
constexpr const char* kAssets = "data/com.vorn.castwell/assets";

struct ProbeRun {
  int status = -1;
  std::string out;
  std::string err;
};

// What the probe's start step found: the installed rows (id -> version) and the files (path below the mount ->
// size and digest).
struct Found {
  std::map<std::string, std::string> rows;
  std::map<std::string, std::pair<uint64_t, std::string>> files;

  // The files below `folder`, by their path relative to it.
  std::map<std::string, std::pair<uint64_t, std::string>> under(const std::string& folder) const {
    std::map<std::string, std::pair<uint64_t, std::string>> out;
    for (const auto& [path, file] : files)
      if (path.starts_with(folder + "/")) out[path.substr(folder.size() + 1)] = file;
    return out;
  }
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<fs::path> find_program(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin";
  std::stringstream list(dirs);
  for (std::string dir; std::getline(list, dir, ':');) {
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return fs::path(dir) / name;
  }
  return std::nullopt;
}

class PowerCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a power cut needs root (a loop device, a mount and the ext4 shutdown)";
    if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "this machine has no loop devices (/dev/loop-control)";
    const auto mkfs = find_program("mkfs.ext4");
    if (!mkfs) GTEST_SKIP() << "mkfs.ext4 is not installed (e2fsprogs)";
    fs::create_directories(mount);
    { std::ofstream(image, std::ios::binary).close(); }
    fs::resize_file(image, 64u << 20);
    // Inode tables and the journal are written now, so that no kernel thread initialises them behind the test.
    ASSERT_EQ(run({mkfs->string(), "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image.string()})
                  .status,
              0);
    const ProbeRun first = probe({"start"});
    if (first.status == kCannotHere) GTEST_SKIP() << "no power cut on this machine: " << first.err;
    ASSERT_EQ(first.status, 0) << first.err;
  }

  // Runs a program and waits for it: its exit status, standard output and error stream.
  ProbeRun run(std::vector<std::string> args) {
    const fs::path out = dir / "out.txt", err = dir / "err.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ProbeRun result;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      if (::waitpid(pid, &status, 0) == pid) result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = read_all(out);
    result.err = read_all(err);
    return result;
  }

  // One step of the program on the image (the probe's usage).
  ProbeRun probe(std::vector<std::string> args) {
    args.insert(args.begin(), {CASTWELL_POWER_CUT_PROBE, image.string(), mount.string()});
    return run(std::move(args));
  }

  // Installs the item through start_install; with `cut` the power goes right after the completed event.
  void install(const core::CatalogItem& item, bool cut) {
    const fs::path item_file = dir / (item.id + "-" + item.version + ".json");
    std::string json;
    core::serialize_catalog_item(item, json);
    std::ofstream(item_file) << json;
    std::vector<std::string> args{"install", item_file.string(), server.ca_file().string()};
    if (cut) args.push_back("cut");
    const ProbeRun ran = probe(args);
    ASSERT_EQ(ran.status, 0) << ran.err;
    ASSERT_NE(ran.out.find("\"status\":\"completed\""), std::string::npos) << ran.out;
  }

  void uninstall(const std::string& item_id, bool cut) {
    std::vector<std::string> args{"uninstall", item_id};
    if (cut) args.push_back("cut");
    const ProbeRun ran = probe(args);
    ASSERT_EQ(ran.status, 0) << ran.err;
    ASSERT_EQ(ran.out, "ok\n");
  }

  // Mounts the image again and starts the program, as after the power came back.
  Found start_again() {
    const ProbeRun ran = probe({"start"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    Found found;
    std::stringstream lines(ran.out);
    for (std::string line; std::getline(lines, line);) {
      std::stringstream words(line);
      std::string kind;
      words >> kind;
      if (kind == "row") {
        std::string id, version;
        words >> id >> version;
        found.rows[id] = version;
      } else if (kind == "file") {
        uint64_t size = 0;
        std::string digest, path;
        words >> size >> digest;
        std::getline(words >> std::ws, path);
        found.files[path] = {size, digest};
      }
    }
    return found;
  }

  // A package of `files` served over HTTPS, and the direct item that names it.
  core::CatalogItem served_item(core::CatalogItem item, const Files& files) {
    const std::string name = item.id + "-" + item.version + ".zip";
    const fs::path package = dir / "site" / name;
    test_support::write_deflate_zip(package, files);
    server.serve("/" + name, test_support::HttpsResponse::bytes(read_all(package)));
    item.download_url = server.url("/" + name);
    item.sha256 = *core::sha256_file(package);
    item.size_bytes = fs::file_size(package);
    return item;
  }

  // The size and digest of each file of a package, by its path below `root` in the package.
  std::map<std::string, std::pair<uint64_t, std::string>> expected(const Files& files, const std::string& root = "") {
    std::map<std::string, std::pair<uint64_t, std::string>> out;
    for (const auto& [name, content] : files) {
      if (name.ends_with("/")) continue;
      const fs::path scratch = dir / "expected";
      std::ofstream(scratch, std::ios::binary) << content;
      out[root + name] = {content.size(), *core::sha256_file(scratch)};
    }
    return out;
  }

  test_support::TempDir dir;
  fs::path image = dir / "ext4.img";
  fs::path mount = dir / "mnt";
  test_support::HttpsServer server;
};

core::CatalogItem sketchup_item(const std::string& version) {
  core::CatalogItem item;
  item.id = "vorn-sketch";
  item.name = "Vorn Sketch";
  item.kind = core::PackageKind::Plugin;
  item.format = core::PackageFormat::RbzPlugin;
  item.host = core::PluginHost::SketchUp;
  item.version = version;
  item.install_name = "vorn_sketch";
  return item;
}

// Six files, as the .rbz of the report: a loader and its folder of five.
Files sketchup_files(const std::string& version) {
  Files files{{"vorn_sketch.rb", "Sketchup.require 'vorn_sketch/main' # " + version}};
  for (const char* name : {"main.rb", "tools.rb", "menu.rb", "icons/tool.svg", "README.txt"})
    files.emplace_back(std::string("vorn_sketch/") + name, std::string(name) + " of " + version + "\n" +
                                                           std::string(3000, version.front()));
  return files;
}

TEST_F(PowerCutTest, AnRbzOverItsEarlierVersionIsWholeAfterACutRightAfterCompleted) {
  const Files old_files = sketchup_files("1.0"), new_files = sketchup_files("2.0");
  install(served_item(sketchup_item("1.0"), old_files), false);
  install(served_item(sketchup_item("2.0"), new_files), true);

  const Found found = start_again();
  EXPECT_EQ(found.rows, (std::map<std::string, std::string>{{"vorn-sketch", "2.0"}}));
  // The new version's files, whole, and the old ones whole in their backups (named by position).
  auto plugins = found.under(kPlugins);
  std::map<std::string, std::pair<uint64_t, std::string>> backups;
  for (auto it = plugins.begin(); it != plugins.end();) {
    if (it->first.starts_with(".castwell-rbz-backup-vorn-sketch-")) {
      const std::string name = it->first;
      const size_t slash = name.find('/');
      const std::string rest = slash == std::string::npos ? "" : name.substr(slash);
      const std::string entry = name.substr(0, slash).ends_with("-0") ? "vorn_sketch" : "vorn_sketch.rb";
      backups[entry + rest] = it->second;
      it = plugins.erase(it);
    } else {
      ++it;
    }
  }
  EXPECT_EQ(plugins, expected(new_files));
  EXPECT_EQ(backups, expected(old_files));
}

TEST_F(PowerCutTest, AFirstAssetInstallAndItsUninstallStayDoneAfterACut) {
  core::CatalogItem item;
  item.id = "vorn-assets";
  item.name = "Vorn Assets";
  item.kind = core::PackageKind::Asset;
  item.format = core::PackageFormat::ZipAsset;
  item.version = "1.0";
  item.install_name = "VornAssets";
  const Files files = {{"VornAssets/scene.obj", std::string(5000, 'o')},
                       {"VornAssets/textures/wood.jpg", std::string(20000, 'w')},
                       {"VornAssets/index.txt", "scene.obj\ntextures/wood.jpg\n"}};
  install(served_item(item, files), true);
  {
    SCOPED_TRACE("after the install");
    const Found found = start_again();
    EXPECT_EQ(found.rows, (std::map<std::string, std::string>{{"vorn-assets", "1.0"}}));
    EXPECT_EQ(found.under(kAssets), expected(files));
  }

  uninstall("vorn-assets", true);
  {
    SCOPED_TRACE("after the uninstall");
    const Found found = start_again();
    EXPECT_TRUE(found.rows.empty());
    EXPECT_TRUE(found.under(kAssets).empty());
  }
}

}  // namespace
}  // namespace castwell::app
