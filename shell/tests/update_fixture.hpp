#pragma once
// Shared pieces of the updater tests: minisign key pairs and signatures made with Debian's minisign at test time,
// installation trees as `cmake --install` lays them out, release archives made with tar, and snapshots of trees.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "castwell/desktop/base64.hpp"
#include "castwell/desktop/updater_key.hpp"
#include "castwell/shell/installation.hpp"
#include "castwell/testing/temp_dir.hpp"

namespace castwell::shell::fixture {

namespace fs = std::filesystem;

// One word of a shell command line.
inline std::string arg(std::string_view word) {
  std::string text = "'";
  for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}
inline std::string arg(const std::string& word) { return arg(std::string_view(word)); }
inline std::string arg(const fs::path& path) { return arg(std::string_view(path.native())); }

// Runs a command line with the shell, its output discarded; true when it succeeded.
inline bool run(const std::string& command) { return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0; }

inline std::string output_of(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    ::pclose(pipe);
  }
  return text;
}

// A key pair made with `minisign -G` (no password) and the updater's key setting made from its public key file by
// scripts/updater-public-key, as the README tells a release manager to do.
struct SigningKey {
  fs::path public_file;
  fs::path secret_file;
  std::string setting;
  desktop::UpdaterPublicKey key;
};

inline SigningKey make_key(const fs::path& dir, const std::string& name) {
  SigningKey made{dir / (name + ".pub"), dir / (name + ".key"), {}, {}};
  fs::remove(made.public_file);
  fs::remove(made.secret_file);
  EXPECT_TRUE(run("minisign -G -W -p " + arg(made.public_file) + " -s " + arg(made.secret_file)));
  made.setting = output_of(std::string(CASTWELL_SOURCE_DIR) + "/scripts/updater-public-key " + arg(made.public_file));
  while (!made.setting.empty() && made.setting.back() == '\n') made.setting.pop_back();
  auto key = desktop::parse_updater_public_key(made.setting);
  EXPECT_TRUE(key) << key.error() << " for " << test_support::read_file(made.public_file);
  if (key) made.key = *key;
  return made;
}

// The minisign signature file of `file` by `key` ("ED", or legacy "Ed" with `legacy`), with the trusted comment.
inline std::string sign(const SigningKey& key, const fs::path& file, bool legacy = false,
                        const std::string& trusted_comment = "castwell release") {
  const fs::path signature = file.string() + ".minisig";
  fs::remove(signature);
  EXPECT_TRUE(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + arg(key.secret_file) + " -m " +
                  arg(file) + " -x " + arg(signature) + " -t " + arg(trusted_comment)));
  return test_support::read_file(signature);
}

// The feed's form of a signature file.
inline std::string feed_form(std::string_view signature_file) {
  return desktop::base64_encode(std::vector<std::uint8_t>(signature_file.begin(), signature_file.end()));
}

using Tree = std::map<std::string, std::string>;

// An installation of `program` at `root`: bin/<program> (executable), the given files, and the list of them all.
inline void make_installation(const fs::path& root, const Tree& files, const std::string& program = "castwell") {
  Tree all = files;
  all.emplace("bin/" + program, "#!/bin/sh\necho " + program + "\n");
  std::string list = std::string(kInstalledFilesList) + "\n";
  for (const auto& [name, contents] : all) {
    test_support::write_file(root / name, contents);
    list += name + "\n";
  }
  test_support::write_file(root / kInstalledFilesList, list);
  fs::permissions(root / "bin" / program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
}

// A release archive (gzip-compressed tar, as the release build makes it) holding the folder `parent`/`top` as its one
// top folder.
inline void make_release_archive(const fs::path& parent, const std::string& top, const fs::path& archive) {
  EXPECT_TRUE(run("tar -czf " + arg(archive) + " -C " + arg(parent) + " " + arg(top)));
}

// Python helpers for archives with entries that tar will not make; each adds to the open tarfile `t`:
//   file(t, name, data)             a file
//   special(t, name, kind, link)    an entry of another type (a link, a device, ...)
//   stated(t, name, size, format)   a file's header that states `size` bytes, and none of its data
//   overlong(t, name, size, data)   a file's header that states `size` bytes, followed by all of `data`
inline constexpr const char* kTarfileHelpers =
    "import io, tarfile\n"
    "def file(t, name, data=b'x'):\n"
    "    info = tarfile.TarInfo(name); info.size = len(data)\n"
    "    t.addfile(info, io.BytesIO(data))\n"
    "def special(t, name, kind, link=''):\n"
    "    info = tarfile.TarInfo(name); info.type = kind; info.linkname = link\n"
    "    t.addfile(info)\n"
    "def raw(t, data):\n"
    "    data += b'\\0' * (-len(data) % 512)\n"
    "    t.fileobj.write(data); t.offset += len(data)\n"
    "def stated(t, name, size, format=tarfile.PAX_FORMAT):\n"
    "    info = tarfile.TarInfo(name); info.size = size\n"
    "    raw(t, info.tobuf(format, t.encoding, t.errors))\n"
    "def overlong(t, name, size, data):\n"
    "    stated(t, name, size); raw(t, data)\n";

// Every entry under `root`: files with their contents, folders as "name/", links as "name -> target".
inline Tree snapshot(const fs::path& root) {
  Tree tree;
  if (!fs::exists(root)) return tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      tree[name] = "-> " + fs::read_symlink(it->path()).string();
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      tree[name + "/"] = "";
    } else {
      tree[name] = test_support::read_file(it->path());
    }
  }
  return tree;
}

// The names in `folder` that begin with the staging prefix.
inline std::vector<std::string> staging_folders(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kStagingPrefix)) names.push_back(name);
  }
  return names;
}

// What the page makes of an updater failure text: its three rules, plain substring tests without letter case.
enum class PageReading { NotPublished, Unreachable, Failed };
inline PageReading page_reading(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto has = [&](std::initializer_list<const char*> words) {
    for (const char* word : words)
      if (text.find(word) != std::string::npos) return true;
    return false;
  };
  if (has({"404", "not found", "暂未发布"})) return PageReading::NotPublished;
  if (has({"timeout", "timed out", "network", "connect", "fetch", "dns"})) return PageReading::Unreachable;
  return PageReading::Failed;
}

}  // namespace castwell::shell::fixture
