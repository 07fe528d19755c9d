// Starting a program with an argument vector and no shell, not waited for.
#include "castwell/os/process.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>

extern char** environ;

namespace castwell::os {
namespace {

bool is_executable_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string search_path() {
  if (const char* path = std::getenv("PATH")) return path;
  std::string fallback(::confstr(_CS_PATH, nullptr, 0), '\0');
  if (!fallback.empty()) {
    ::confstr(_CS_PATH, fallback.data(), fallback.size());
    fallback.pop_back();  // the terminating NUL
  }
  return fallback;
}

// Spawn settings released when the start is over, whatever happened.
struct SpawnSettings {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  bool attr_ready = false;
  bool actions_ready = false;

  ~SpawnSettings() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }

  int prepare() {
    if (int rc = posix_spawnattr_init(&attr); rc != 0) return rc;
    attr_ready = true;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
    actions_ready = true;
    // The child starts with no signal blocked and with SIGPIPE at its default, whatever this thread has set;
    // every descriptor past the standard three is closed in the child only.
    sigset_t none;
    sigemptyset(&none);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    if (int rc = posix_spawnattr_setsigmask(&attr, &none); rc != 0) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attr, &pipe_signal); rc != 0) return rc;
    if (int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF); rc != 0) return rc;
    return posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
};

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path path(name);
    if (is_executable_file(path)) return path;
    return std::nullopt;
  }
  const std::string folders = search_path();
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    // An empty entry of PATH stands for the working folder.
    std::filesystem::path folder(end == start ? std::string(".") : folders.substr(start, end - start));
    std::filesystem::path candidate = folder / std::string(name);
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

IoResult<std::filesystem::path> running_program_path() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return fail(IoError::last());
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);  // the name may have been cut short: read it again with more room
  }
}

IoResult<void> start_detached(std::string_view program, const std::vector<std::string>& args) {
  std::optional<std::filesystem::path> file = find_program(program);
  if (!file) return fail(IoError::other("program not found"));

  std::string name(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(name.data());
  std::vector<std::string> owned_args = args;
  for (std::string& arg : owned_args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  SpawnSettings settings;
  if (int rc = settings.prepare(); rc != 0) return fail(IoError::from_code(rc));

  // The reaper exists before the child does, so a child is never started that nobody would reap. It learns the
  // child's id (or -1 when the start failed) through the promise and waits for that child alone.
  std::promise<pid_t> child;
  try {
    std::thread([started = child.get_future()]() mutable noexcept {
      try {
        pid_t pid = started.get();
        if (pid <= 0) return;
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      } catch (...) {
        // The promise always gets a value; nothing else here can throw.
      }
    }).detach();
  } catch (const std::system_error& error) {
    return fail(IoError::from_code(error.code().value()));
  }

  pid_t pid = -1;
  int rc = posix_spawn(&pid, file->c_str(), &settings.actions, &settings.attr, argv.data(), environ);
  child.set_value(rc == 0 ? pid : -1);
  if (rc != 0) return fail(IoError::from_code(rc));
  return {};
}

}  // namespace castwell::os
