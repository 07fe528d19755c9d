// The start after a crash in the middle of a large install, against a normal start. A SketchUp .rbz of many
// top-level entries (by default 50,000) replaces an earlier, recorded version of itself in the Plugins folder of a
// SketchUp 2024 in a wine prefix, and a child process doing that install is killed with SIGKILL at the rename that
// is half of its moves (half of the entries are backed up and replaced, the rest untouched). Two ways to time it,
// and the uninstall of such a package beside them:
//
//   bench_journal_recovery [work folder] [entries] [rounds]
//   defaults:  /tmp/castwell-bench-journal  50000  3
// The program's set-up step (what runs before the window shows the page: the updater and process plug-ins, then the
// recovery of interrupted installs) is timed over a shell without a window, once with the killed install's journal
// and once with none, each in a new process of its own as at a real start.
//
//   bench_journal_recovery --window [work folder] [entries,...] [rounds] [frames bench] [name=program ...]
//   defaults:  /tmp/castwell-bench-journal  20000,50000  3  build/default/bench/bench_launch_frames
//              after=build/default/app/castwell
// Where the user waits: each program (several builds side by side, e.g. before=<another build>/app/castwell) is
// launched in its real window on a virtual display by `bench_launch_frames --once`, and the time from its start to
// the first frame that shows the painted page is taken, for a normal start and for the start right after the
// crash, each program in turn in every round. After each start the set-aside folders a program may still be
// deleting are removed and the disk synced, so that every start meets the same disk.
//
//   bench_journal_recovery --uninstall [work folder] [entries] [rounds]
//   defaults:  /tmp/castwell-bench-journal  20000  3
// The uninstall of the recorded earlier version (remove_installed_item): its removals made in place, against set
// aside with one rename each (the deletion of the set-aside folder, which follows the answer, timed apart).
//
// The first two ways check that the host holds the earlier version exactly after the recovery (set-aside folders
// left out). The two packages of each shape are made once in the work folder and kept for later runs; the prefix,
// the data folder and the host folder are made afresh under the work folder by every run. Not run by the tests or
// CI.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "castwell/app/startup.hpp"
#include "castwell/app/workspace.hpp"
#include "castwell/core/install.hpp"
#include "castwell/core/install_journal.hpp"
#include "castwell/core/install_names.hpp"
#include "castwell/core/set_aside.hpp"
#include "castwell/core/sha256.hpp"
#include "castwell/core/state_store.hpp"
#include "castwell/core/uninstall.hpp"
#include "castwell/desktop/fake_shell.hpp"
#include "castwell/desktop/updater_key.hpp"
#include "castwell/os/fault.hpp"

namespace fs = std::filesystem;
using namespace castwell;
using bench::Clock;
using bench::die;

namespace {

// An .rbz of `entries` small top-level files "e00000.rb", ...; each file's content carries the version.
void make_package(const fs::path& archive, const fs::path& scratch, int entries, uint64_t version_seed) {
  std::vector<bench::GeneratedEntry> files;
  files.reserve(static_cast<size_t>(entries));
  for (int i = 0; i < entries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "e%05d.rb", i);
    files.push_back({name, true, version_seed * 1000003 + static_cast<uint64_t>(i), 200});
  }
  bench::write_generated_zip(archive, scratch, files);
}

core::InstallRequest request_for(const fs::path& archive, const std::string& version, const fs::path& host) {
  core::InstallRequest request;
  request.item.id = "bench-rbz";
  request.item.name = "Bench plug-in";
  request.item.kind = core::PackageKind::Plugin;
  request.item.format = core::PackageFormat::RbzPlugin;
  request.item.host = core::PluginHost::SketchUp;
  request.item.version = version;
  request.item.download_url = "https://dl.vorn.test/bench.rbz";
  request.item.install_name = "BenchPlugin";
  request.item.size_bytes = fs::file_size(archive);
  request.item.sha256 = *core::sha256_file(archive);
  request.archive_path = archive;
  request.target_dir = host;
  request.host_year = 2024;
  return request;
}

// A context like the program's, with the updater section its set-up step needs.
desktop::Context program_like_context() {
  auto context = desktop::fake_context();
  context.plugins["updater"] = {{"endpoints", {"https://downloads.vorn.example/download/castwell/updates/latest.json"}},
                                {"pubkey", desktop::format_updater_public_key({}, {})},
                                {"windows", {{"installMode", "passive"}}}};
  return context;
}

// One set-up step of the program over a shell without a window, in this process: its wall time.
double time_setup_here() {
  desktop::FakeShell shell(desktop::Builder().setup(app::setup_app), program_like_context());
  const auto start = Clock::now();
  auto ready = shell.setup();
  const double took = bench::seconds_since(start);
  if (!ready) die("set-up failed: " + ready.error().text);
  return took;
}

// The set-up step in a new process of this program, started as the program itself is at every start (no memory
// inherited from this one): its wall time, which that process prints.
double time_setup(const char* self) {
  int out[2];
  if (::pipe(out) != 0) die("cannot make a pipe");
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl("/proc/self/exe", self, "--set-up-once", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(out[1]);
  char text[64] = {};
  FILE* in = ::fdopen(out[0], "r");
  const bool read = in && std::fgets(text, sizeof text, in);
  if (in) std::fclose(in);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the set-up process failed");
  return std::atof(text);
}

// Everything in a folder, one level deep: each name with the bytes of its file (empty for anything else), to
// compare the host before and after.
std::vector<std::pair<std::string, std::string>> listing(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string bytes;
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    out.emplace_back(entry.path().filename().string(), std::move(bytes));
  }
  std::sort(out.begin(), out.end());
  return out;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The machine of a run: a SketchUp 2024 in a wine prefix, the program's data folder beside it, and the item's
// earlier version installed and recorded in its Plugins folder as the program does it.
struct Machine {
  fs::path host;
  app::AppPaths paths;
  std::vector<std::pair<std::string, std::string>> before;  // the host with the earlier version
};

Machine lay_out_machine(const fs::path& work, const fs::path& old_package) {
  const fs::path prefix = work / "prefix";
  const fs::path data_home = work / "data";
  fs::remove_all(prefix);
  fs::remove_all(data_home);
  fs::create_directories(prefix / "drive_c" / "Program Files" / "SketchUp" / "SketchUp 2024");
  std::ofstream(prefix / "drive_c" / "Program Files" / "SketchUp" / "SketchUp 2024" / "SketchUp.exe").flush();
  fs::create_directories(prefix / "dosdevices");
  fs::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
  ::setenv("WINEPREFIX", prefix.c_str(), 1);
  ::setenv("APPDATA", "C:\\users\\me\\AppData\\Roaming", 1);
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  Machine machine;
  machine.host = prefix / "drive_c" / "users" / "me" / "AppData" / "Roaming" / "SketchUp" / "SketchUp 2024" /
                 "SketchUp" / "Plugins";
  desktop::FakeShell paths_shell;
  machine.paths = *app::app_paths(paths_shell.app());
  const auto request = request_for(old_package, "1.0.0", machine.host);
  auto installed = core::install_package(request);
  if (!installed) die("install of the earlier version failed: " + core::to_string(installed.error()));
  auto store = core::open_state_store(machine.paths.state_path);
  if (!store || !core::upsert_installed_item(*store, *installed)) die("cannot record the earlier version");
  machine.before = listing(machine.host);
  return machine;
}

// The packages of one shape, made when missing.
std::pair<fs::path, fs::path> packages_of(const fs::path& work, int entries) {
  const std::string shape = std::to_string(entries);
  const fs::path old_package = work / ("v1-" + shape + ".rbz");
  const fs::path new_package = work / ("v2-" + shape + ".rbz");
  for (const auto& [package, seed] : {std::pair{old_package, 1}, std::pair{new_package, 2}}) {
    if (fs::exists(package)) continue;
    std::printf("making %s ...\n", package.c_str());
    std::fflush(stdout);
    make_package(package, work / "sources", entries, static_cast<uint64_t>(seed));
  }
  fs::remove_all(work / "sources");
  return {old_package, new_package};
}

// The new version's install in a child process, killed with SIGKILL at the rename that is half of its moves.
// Returns the size of the journal it left.
uintmax_t crash_mid_placement(const Machine& machine, const fs::path& new_package, int entries) {
  const auto request = request_for(new_package, "2.0.0", machine.host);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) die("cannot fork");
  if (child == 0) {
    core::InstallJournal journal(machine.paths.journal_dir, request.item.id, request.item.version, machine.host);
    core::InstallRequest with_journal = request;
    with_journal.journal = &journal;
    os::ScopedFault crash({.op = os::FsOp::Rename, .nth = static_cast<uint32_t>(entries), .kill = true});
    (void)core::install_package(with_journal);
    std::_Exit(3);  // the install ended before the crash point
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFSIGNALED(status)) die("the install was not killed");
  uintmax_t journal_bytes = 0;
  for (const auto& file : fs::directory_iterator(machine.paths.journal_dir)) journal_bytes += file.file_size();
  return journal_bytes;
}

// Checks that the recovery left the host with the earlier version and no journal. Set-aside folders, which a
// program deletes after its window is up, are not the user's and are removed here, with the disk synced.
void check_recovered(const Machine& machine, const std::string& who) {
  std::vector<std::pair<std::string, std::string>> found = listing(machine.host);
  std::erase_if(found, [&](const auto& entry) {
    if (!core::is_set_aside_name(entry.first)) return false;
    fs::remove_all(machine.host / entry.first);
    return true;
  });
  ::sync();
  if (found != machine.before) die(who + ": the host does not hold the earlier version after the recovery");
  if (fs::exists(machine.paths.journal_dir) && !fs::is_empty(machine.paths.journal_dir))
    die(who + ": a journal was left after the recovery");
}

// One start of the program in its window: the seconds from its start to its first page frame.
double time_window_start(const std::string& frames, const std::string& program) {
  const std::string command = "'" + frames + "' --once '" + program + "'";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) die("cannot run " + frames);
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, out) != nullptr;
  const int status = ::pclose(out);
  const char* page = read ? std::strstr(line, "page ") : nullptr;
  if (status != 0 || page == nullptr) die(program + " showed no page frame: " + line);
  return std::atof(page + 5);
}

int window_main(int argc, char** argv) {
  const fs::path work = fs::absolute(argc > 2 ? argv[2] : "/tmp/castwell-bench-journal");
  std::vector<int> shapes;
  for (std::string list = argc > 3 ? argv[3] : "20000,50000"; !list.empty();) {
    const size_t comma = list.find(',');
    shapes.push_back(std::atoi(list.substr(0, comma).c_str()));
    list = comma == std::string::npos ? "" : list.substr(comma + 1);
  }
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  const std::string frames = fs::absolute(argc > 5 ? argv[5] : "build/default/bench/bench_launch_frames");
  std::vector<std::pair<std::string, std::string>> programs;
  for (int i = 6; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t equals = arg.find('=');
    if (equals == std::string::npos) die("a program is given as name=path: " + arg);
    programs.emplace_back(arg.substr(0, equals), fs::absolute(arg.substr(equals + 1)));
  }
  if (programs.empty()) programs.emplace_back("after", fs::absolute("build/default/app/castwell"));
  if (rounds < 1 || std::any_of(shapes.begin(), shapes.end(), [](int n) { return n < 2; }))
    die("usage: bench_journal_recovery --window [work folder] [entries,...] [rounds] [frames bench] [name=program ...]");
  fs::create_directories(work);

  std::printf("the first page frame in the real window, from the program's start (s); load average %s\n",
              bench::load_average().c_str());
  for (const int entries : shapes) {
    const auto [old_package, new_package] = packages_of(work, entries);
    const Machine machine = lay_out_machine(work, old_package);
    std::map<std::string, std::vector<double>> normal, after_crash;
    for (int round = 0; round < rounds; ++round) {
      // Each program goes first in every other round.
      for (size_t k = 0; k < programs.size(); ++k) {
        const auto& [name, program] = programs[(k + static_cast<size_t>(round)) % programs.size()];
        normal[name].push_back(time_window_start(frames, program));
        check_recovered(machine, name);
        const uintmax_t journal_bytes = crash_mid_placement(machine, new_package, entries);
        after_crash[name].push_back(time_window_start(frames, program));
        check_recovered(machine, name);
        std::printf("%d entries, round %d, %-8s normal start %6.3f, after the crash %6.3f (journal %.1f MB)\n",
                    entries, round + 1, name.c_str(), normal[name].back(), after_crash[name].back(),
                    static_cast<double>(journal_bytes) / 1e6);
        std::fflush(stdout);
      }
    }
    for (const auto& [name, program] : programs) {
      std::printf("%d entries, median of %d, %-8s normal start %6.3f s, after the crash %6.3f s: +%.3f s\n",
                  entries, rounds, name.c_str(), median(normal[name]), median(after_crash[name]),
                  median(after_crash[name]) - median(normal[name]));
    }
  }
  std::printf("load average at the end: %s\n", bench::load_average().c_str());
  fs::remove_all(work / "prefix");
  fs::remove_all(work / "data");
  return 0;
}

// The uninstall of the recorded earlier version, its removals made in place against setting them aside (the
// deletion of the set-aside folder, which the program runs after the answer, timed apart).
int uninstall_main(int argc, char** argv) {
  const fs::path work = fs::absolute(argc > 2 ? argv[2] : "/tmp/castwell-bench-journal");
  const int entries = argc > 3 ? std::atoi(argv[3]) : 20000;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  if (entries < 2 || rounds < 1) die("usage: bench_journal_recovery --uninstall [work folder] [entries] [rounds]");
  fs::create_directories(work);
  const fs::path old_package = packages_of(work, entries).first;
  std::printf("the uninstall of %d entries (s); load average %s\n", entries, bench::load_average().c_str());
  std::vector<double> in_place, set_aside, deletion_after;
  for (int round = 0; round < rounds; ++round) {
    for (const bool aside : {round % 2 == 0, round % 2 != 0}) {
      const Machine machine = lay_out_machine(work, old_package);
      ::sync();
      auto store = core::open_state_store(machine.paths.state_path);
      if (!store) die("cannot open the state store");
      core::SetAside leftovers;
      const auto start = Clock::now();
      auto removed = core::remove_installed_item(*store, "bench-rbz", aside ? &leftovers : nullptr);
      const double took = bench::seconds_since(start);
      if (!removed) die("the uninstall failed: " + core::to_string(removed.error()));
      (aside ? set_aside : in_place).push_back(took);
      if (aside) {
        const auto deleting = Clock::now();
        leftovers.delete_now();
        ::sync();
        deletion_after.push_back(bench::seconds_since(deleting));
      }
      std::printf("round %d: %s %.3f s\n", round + 1, aside ? "set aside" : "in place ", took);
    }
  }
  std::printf("median: removals in place %.3f s; set aside %.3f s, and the deletion after the answer %.3f s\n",
              median(in_place), median(set_aside), median(deletion_after));
  fs::remove_all(work / "prefix");
  fs::remove_all(work / "data");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--set-up-once") {
    std::printf("%.6f\n", time_setup_here());
    return 0;
  }
  if (argc >= 2 && std::string(argv[1]) == "--window") return window_main(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "--uninstall") return uninstall_main(argc, argv);
  const fs::path work = fs::absolute(argc > 1 ? argv[1] : "/tmp/castwell-bench-journal");
  const int entries = argc > 2 ? std::atoi(argv[2]) : 50000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (entries < 2 || rounds < 1) die("usage: bench_journal_recovery [work folder] [entries >= 2] [rounds >= 1]");
  fs::create_directories(work);
  const auto [old_package, new_package] = packages_of(work, entries);
  const Machine machine = lay_out_machine(work, old_package);

  std::printf("%d entries; killed at rename %d of %d; load average %s\n", entries, entries, 2 * entries,
              bench::load_average().c_str());
  std::vector<double> normal, after_crash;
  for (int round = 0; round < rounds; ++round) {
    normal.push_back(time_setup(argv[0]));
    const uintmax_t journal_bytes = crash_mid_placement(machine, new_package, entries);
    after_crash.push_back(time_setup(argv[0]));
    check_recovered(machine, "the set-up step");
    std::printf("round %d: journal %.1f MB; set-up after the crash %.3f s, normal set-up %.3f s\n", round + 1,
                static_cast<double>(journal_bytes) / 1e6, after_crash.back(), normal.back());
  }
  std::printf("median: set-up after the crash %.3f s, normal set-up %.3f s, the crash adds %.3f s\n",
              median(after_crash), median(normal), median(after_crash) - median(normal));
  std::printf("load average at the end: %s\n", bench::load_average().c_str());
  fs::remove_all(work / "prefix");
  fs::remove_all(work / "data");
  return 0;
}
