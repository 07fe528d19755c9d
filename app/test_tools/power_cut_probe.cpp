// A power cut for the tests, as root. Mounts an ext4 image through a loop device, in a mount namespace of its own,
// runs one step of the program on it and, with "cut", shuts the file system down the moment the step has answered:
// EXT4_IOC_SHUTDOWN with NOLOGFLUSH keeps exactly what had reached the device and drops the rest (the page cache,
// and whatever the file system's journal had not committed), as a power cut would. Then it unmounts the file
// system; the next run mounts it again, which replays the journal as a start after a power cut does.
//
//   castwell_power_cut_probe IMAGE MOUNT install ITEM_JSON_FILE CA_FILE [cut]
//       start_install for the item (as the page calls it; the worker on a thread of its own), then waits for the
//       final event and prints its payload
//   castwell_power_cut_probe IMAGE MOUNT uninstall ITEM_ID [cut]
//       uninstall_item for the item, then prints "ok" or the failure's text
//   castwell_power_cut_probe IMAGE MOUNT start
//       what the program's set-up step does first (the damaged-state check and the recovery of unfinished
//       installs), with the deletion of what they and earlier runs set aside done at once, then prints
//       "row ID VERSION" for each installed item and "file SIZE SHA256 PATH" for each file below MOUNT (PATH
//       relative to it; lost+found left out)
//
// The data folder is MOUNT/data; the Windows side is a wine prefix at MOUNT/wine with SketchUp 2024, so that its
// Plugins folder lies on the image too. The loop device clears itself once the file system is unmounted, and the
// mount goes with the namespace, however this program ends. Exit status: 0 when the step ran, 77 when this machine
// cannot do it (not root, no loop device, no ext4), 1 when something else failed; the reason is on stderr.

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "castwell/app/dispatch.hpp"
#include "castwell/app/network_settings.hpp"
#include "castwell/app/start_install.hpp"
#include "castwell/app/startup.hpp"
#include "castwell/app/workspace.hpp"
#include "castwell/core/arguments.hpp"
#include "castwell/core/http.hpp"
#include "castwell/core/sha256.hpp"
#include "castwell/core/state_store.hpp"
#include "castwell/desktop/fake_shell.hpp"

namespace fs = std::filesystem;
using namespace castwell;

namespace {

constexpr int kCannotHere = 77;

// The ext4 shutdown request and its "drop everything not on the device yet" mode (linux/ext4.h, not a UAPI header).
constexpr unsigned long kExt4Shutdown = _IOR('X', 125, uint32_t);
constexpr uint32_t kShutdownNoLogFlush = 0x2;

[[noreturn]] void stop(int code, const std::string& why) {
  std::fprintf(stderr, "power cut probe: %s\n", why.c_str());
  std::fflush(nullptr);
  std::_Exit(code);
}

std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Attaches the image to a free loop device that detaches itself when its last user lets go. Returns the device's
// path and its open descriptor, which the caller closes once the file system holds the device.
std::pair<std::string, int> attach_loop(const std::string& image) {
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) stop(kCannotHere, os_error("no loop devices (/dev/loop-control)"));
  const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (backing < 0) stop(1, os_error("cannot open the image"));
  // Another program may take the free device between the two calls: then the next one is asked for.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) stop(kCannotHere, os_error("no free loop device"));
    const std::string device = "/dev/loop" + std::to_string(number);
    const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) stop(kCannotHere, os_error(("cannot open " + device).c_str()));
    loop_config config{};
    config.fd = static_cast<uint32_t>(backing);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
      ::close(backing);
      ::close(control);
      return {device, fd};
    }
    const int error = errno;
    ::close(fd);
    if (error != EBUSY) {
      errno = error;
      stop(kCannotHere, os_error(("cannot attach the image to " + device).c_str()));
    }
  }
  stop(1, "every free loop device was taken by another program first");
}

// Mounts the image at `mount` in a mount namespace that only this process sees.
void mount_image(const std::string& image, const std::string& mount) {
  if (::geteuid() != 0) stop(kCannotHere, "not root");
  if (::unshare(CLONE_NEWNS) != 0) stop(kCannotHere, os_error("cannot make a mount namespace"));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) stop(1, os_error("cannot make / private"));
  const auto [device, fd] = attach_loop(image);
  if (::mount(device.c_str(), mount.c_str(), "ext4", 0, nullptr) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    stop(error == ENODEV ? kCannotHere : 1, os_error("cannot mount the image as ext4"));
  }
  ::close(fd);
}

// The power cut: the file system stops at once, without writing anything more.
void cut(const std::string& mount) {
  const int fd = ::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) stop(1, os_error("cannot open the mount point"));
  uint32_t flags = kShutdownNoLogFlush;
  if (::ioctl(fd, kExt4Shutdown, &flags) != 0) stop(kCannotHere, os_error("the file system cannot be shut down"));
  ::close(fd);
}

void unmount(const std::string& mount) {
  if (::umount2(mount.c_str(), 0) == 0) return;
  // Whatever still holds a file there lets go when this process ends, and the namespace's mount goes with it.
  (void)::umount2(mount.c_str(), MNT_DETACH);
}

// A wine prefix with SketchUp 2024 on the image, and the user folders' variables the Windows side reads.
void lay_out_windows(const fs::path& mount) {
  const fs::path prefix = mount / "wine";
  std::error_code ec;
  fs::create_directories(prefix / "drive_c/Program Files/SketchUp/SketchUp 2024", ec);
  fs::create_directories(prefix / "dosdevices", ec);
  if (!fs::exists(prefix / "dosdevices/c:")) fs::create_directory_symlink("../drive_c", prefix / "dosdevices/c:", ec);
  const fs::path exe = prefix / "drive_c/Program Files/SketchUp/SketchUp 2024/SketchUp.exe";
  if (!fs::exists(exe)) std::ofstream(exe).put('\0');
  ::setenv("WINEPREFIX", prefix.c_str(), 1);
  ::setenv("ProgramFiles", "C:\\Program Files", 1);
  ::setenv("APPDATA", "C:\\users\\me\\AppData\\Roaming", 1);
  ::setenv("LOCALAPPDATA", "C:\\users\\me\\AppData\\Local", 1);
  ::setenv("XDG_DATA_HOME", (mount / "data").c_str(), 1);
  // The layout is on the device before any step, cut or not.
  const int fd = ::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::syncfs(fd) != 0) stop(1, os_error("cannot sync the layout"));
  ::close(fd);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// start_install with the worker on a thread that is joined, and the final event's payload; cuts right after the
// completed event when asked.
int install(const std::string& mount, const std::string& item_file, const std::string& ca, bool cut_after) {
  auto item = core::catalog_item_from_json(nlohmann::json::parse(read_text(item_file)));
  if (!item) stop(1, "the item cannot be read: " + item.error());
  desktop::Context context = desktop::fake_context();
  app::NetworkSettings network;
  network.http.trust = core::HttpTrust{ca, {}};
  context.program = std::move(network);
  desktop::FakeShell shell(desktop::Builder().invoke_handler(app::dispatch_command), std::move(context));
  std::optional<std::thread> worker;
  app::InstallEnvironment env;
  env.start_worker = [&worker](std::function<void()> body) -> Expected<void, std::string> {
    worker.emplace(std::move(body));
    return {};
  };
  auto started = app::start_install(shell.app(), std::move(*item), env);
  if (!started) stop(1, "start_install: " + started.error().text());
  std::string final_payload;
  for (std::size_t seen = 0; final_payload.empty();) {
    // The limit only keeps a broken install from hanging the test for ever; the wait ends with the event.
    if (!shell.wait_for_events(seen + 1, std::chrono::minutes(5))) stop(1, "no final event");
    const auto events = shell.events();
    for (; seen < events.size(); ++seen) {
      const auto payload = nlohmann::json::parse(events[seen].payload_json);
      const std::string status = payload["status"];
      if (status == "completed" || status == "failed") final_payload = events[seen].payload_json;
    }
  }
  if (cut_after && final_payload.find("\"status\":\"completed\"") != std::string::npos) cut(mount);
  if (worker) worker->join();
  std::printf("%s\n", final_payload.c_str());
  return 0;
}

int uninstall(const std::string& mount, const std::string& item_id, bool cut_after) {
  desktop::FakeShell shell(desktop::Builder().invoke_handler(app::dispatch_command));
  const auto answer = shell.call("uninstall_item", {{"itemId", item_id}}, std::chrono::minutes(5));
  if (!answer) stop(1, "uninstall_item did not answer");
  if (cut_after && answer->ok) cut(mount);
  std::printf("%s\n", answer->ok ? "ok" : answer->json.c_str());
  return 0;
}

int start(const fs::path& mount) {
  {
    desktop::FakeShell shell(desktop::Builder().invoke_handler(app::dispatch_command));
    // What the program's set-up step does before the page can call anything (its plug-ins left out).
    app::InterruptedInstallRecovery recovery;
    recovery.install_records_lost = app::set_aside_damaged_state_file(shell.app()).has_value();
    app::recover_interrupted_installs(shell.app(), recovery);
    auto paths = app::app_paths(shell.app());
    if (!paths) stop(1, "no data folder");
    auto store = core::open_state_store(paths->state_path);
    if (!store) stop(1, "the state cannot be opened: " + core::to_string(store.error()));
    auto items = core::list_installed_items(*store);
    if (!items) stop(1, "the state cannot be read: " + core::to_string(items.error()));
    for (const auto& item : *items) std::printf("row %s %s\n", item.item_id.c_str(), item.version.c_str());
  }
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(mount, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(mount);
    if (relative == "lost+found") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->is_symlink()) continue;
    const auto digest = core::sha256_file(it->path());
    std::printf("file %llu %s %s\n", static_cast<unsigned long long>(it->file_size()),
                digest ? digest->c_str() : "unreadable", relative.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) stop(1, "usage: castwell_power_cut_probe IMAGE MOUNT install|uninstall|start [...]");
  const std::string image = argv[1], mount = argv[2], command = argv[3];
  const std::vector<std::string> rest(argv + 4, argv + argc);
  const bool cut_after = !rest.empty() && rest.back() == "cut";
  core::HttpRuntime runtime;
  mount_image(image, mount);
  lay_out_windows(mount);
  int code = 1;
  if (command == "install" && rest.size() >= 2) {
    code = install(mount, rest[0], rest[1], cut_after);
  } else if (command == "uninstall" && !rest.empty()) {
    code = uninstall(mount, rest[0], cut_after);
  } else if (command == "start") {
    code = start(mount);
  } else {
    std::fprintf(stderr, "power cut probe: unknown step %s\n", command.c_str());
  }
  std::fflush(nullptr);
  unmount(mount);
  return code;
}
