// libFuzzer target for archive extraction (fuzz/CMakeLists.txt; run by scripts/test-stages/20-fuzz.sh, its seeds
// replayed by CTest). Arbitrary bytes are a package, unpacked as a zip package and as a SketchUp .rbz. Invariants:
// no crash, leak or undefined behaviour on any input; nothing lands outside the folder unpacked into; no link is
// made anywhere; every path reported as written lies inside that folder.
//
// The work happens in a folder of its own under TMPDIR (else /tmp): the package file and "out/target", the folder
// unpacked into. Anything beside the package, or beside "target" in "out", escaped.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "castwell/core/archive.hpp"
#include "castwell/os/fs.hpp"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void broken(const char* what, const fs::path& path) {
  std::fprintf(stderr, "archive fuzzer: %s: %s\n", what, path.c_str());
  std::abort();
}

// Made once per process and removed when the process exits (kept for good, so that the removal at exit can still
// read it).
const fs::path& work_folder() {
  static const fs::path* folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/castwell-archive-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) broken("cannot make the work folder", pattern);
    const fs::path* made = new fs::path(pattern);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(work_folder(), ec);
    });
    return made;
  }();
  return *folder;
}

// Checks the tree under `folder`: no link anywhere, and at its top only the names allowed there.
void check_tree(const fs::path& folder, std::initializer_list<std::string_view> allowed_at_top) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    bool allowed = false;
    for (std::string_view a : allowed_at_top) allowed = allowed || name == a;
    if (!allowed) broken("something landed outside the target", entry.path());
  }
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink()) broken("a link was made", it->path());
  }
  if (ec) broken("the tree cannot be read", folder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& root = work_folder();
  const fs::path package = root / "package.zip";
  const fs::path out = root / "out";
  const fs::path target = out / "target";
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::create_directories(out, ec);
  if (!castwell::os::write_file(package, std::string_view(reinterpret_cast<const char*>(data), size)))
    broken("cannot write the package", package);

  for (const bool rbz : {false, true}) {
    auto written = castwell::core::extract_archive(package, target, rbz);
    if (written) {
      for (const fs::path& path : written->paths()) {
        const fs::path relative = path.lexically_normal().lexically_relative(target);
        if (relative.empty() || *relative.begin() == "..") broken("a written path lies outside the target", path);
      }
    }
    check_tree(root, {"package.zip", "out"});
    check_tree(out, {"target"});
    fs::remove_all(target, ec);
  }
  return 0;
}
