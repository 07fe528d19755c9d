#pragma once
// What the whole-process benchmarks share: timing a child process with its peak memory, running a command-line
// tool, the loopback HTTPS folder server as a process of its own, and package content that compresses like real
// files. Header-only; the benchmarks run by hand, never in the tests or CI.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace castwell::bench {

using Clock = std::chrono::steady_clock;

// Writes the text on the error stream and ends the benchmark with exit status 1.
[[noreturn]] inline void die(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A finished child: its wall time from its start, its peak resident memory (the kernel's ru_maxrss, the VmHWM of
// the child) and its exit status (128 when it did not exit normally).
struct ChildRun {
  double seconds = 0;
  long peak_kib = 0;
  int status = 0;
};

inline ChildRun wait_child(pid_t pid, Clock::time_point started) {
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  ChildRun run;
  run.seconds = seconds_since(started);
  run.peak_kib = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return run;
}

// Runs a program found on PATH with its arguments and waits for it; with `quiet` its standard output is dropped.
inline ChildRun run_command(std::vector<std::string> args, bool quiet = false) {
  const auto started = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (quiet) {
      if (FILE* null = std::fopen("/dev/null", "w")) ::dup2(::fileno(null), 1);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    std::_Exit(127);
  }
  return wait_child(pid, started);
}

// Runs `body` in a forked child, whose exit status is what `body` returns, so that the peak memory measured is
// that of `body` alone. Call it before the parent starts any thread.
inline ChildRun run_in_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  const auto started = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int code = body();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return wait_child(pid, started);
}

// The test build's HTTPS folder server (castwell_https_serve) in a process of its own, serving `root` on 127.0.0.1
// with a certificate made when it starts, and given the further arguments `options` (--paced=PATH, --endless=PATH).
// It stops when this object goes (its standard input closes).
class HttpsServeProcess {
 public:
  HttpsServeProcess(const char* program, const std::filesystem::path& root, std::vector<std::string> options = {}) {
    int to_server[2], from_server[2];
    if (::pipe(to_server) != 0 || ::pipe(from_server) != 0) die("cannot make pipes for the server");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_server[0], 0);
      ::dup2(from_server[1], 1);
      ::close(to_server[1]);
      ::close(from_server[0]);
      std::string root_text = root.string();
      std::vector<char*> argv = {const_cast<char*>(program), root_text.data()};
      for (auto& option : options) argv.push_back(option.data());
      argv.push_back(nullptr);
      ::execv(program, argv.data());
      std::_Exit(127);
    }
    ::close(to_server[0]);
    ::close(from_server[1]);
    input_ = to_server[1];
    // It prints "PORT CA_FILE" once it listens.
    char line[4096] = {};
    FILE* out = ::fdopen(from_server[0], "r");
    if (!out || !std::fgets(line, sizeof line, out)) die("the server did not start");
    std::fclose(out);
    unsigned port = 0;
    char ca[4000] = {};
    if (std::sscanf(line, "%u %3999s", &port, ca) != 2) die("the server's first line is not PORT CA_FILE");
    port_ = port;
    ca_file_ = ca;
  }
  ~HttpsServeProcess() {
    ::close(input_);
    ::waitpid(pid_, nullptr, 0);
  }
  HttpsServeProcess(const HttpsServeProcess&) = delete;
  HttpsServeProcess& operator=(const HttpsServeProcess&) = delete;

  // "https://127.0.0.1:PORT/" followed by `name`.
  std::string url(const std::string& name) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }
  const std::filesystem::path& ca_file() const { return ca_file_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  unsigned port_ = 0;
  std::filesystem::path ca_file_;
};

// Text-like content that deflate shrinks to roughly a third, as source files and scene data do.
inline std::string text_like_content(uint64_t seed, size_t size) {
  static const char* words[] = {"vertex", "normal", "material", "texture", "0.125", "1.0", "-3.75", "scene",
                                "camera", "light", "render", "mesh", "uv", "index", "panorama", "{", "}", "=",
                                "true", "false", "name", "path", "width", "height"};
  std::string out;
  out.reserve(size + 16);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += words[x % (sizeof words / sizeof *words)];
    out += (x >> 20) % 9 == 0 ? '\n' : ' ';
    if ((x >> 8) % 5 == 0) out += std::to_string((x >> 24) % 100000);
  }
  out.resize(size);
  return out;
}

// Bytes that no compressor shrinks, as images, audio and already-compressed textures.
inline std::string random_content(uint64_t seed, size_t size) {
  std::string out(size, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  for (size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (size_t b = 0; b < 8 && i + b < size; ++b) out[i + b] = static_cast<char>(x >> (8 * b));
  }
  return out;
}

// One file of a generated package: its name in the archive, its content and whether it is stored as it is
// (content that does not shrink) or deflated at level 6.
struct GeneratedEntry {
  std::string name;
  bool compressible = true;
  uint64_t seed = 0;
  size_t size = 0;
};

// Writes a zip archive of the entries with libzip. Each entry's content is written to a file under `scratch`
// first (removed again afterwards), so that the archive is made without holding the package in memory.
inline void write_generated_zip(const std::filesystem::path& archive, const std::filesystem::path& scratch,
                                const std::vector<GeneratedEntry>& entries) {
  std::filesystem::remove_all(scratch);
  int code = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!zip) {
    std::fprintf(stderr, "cannot create %s\n", archive.c_str());
    std::exit(1);
  }
  for (const GeneratedEntry& entry : entries) {
    const std::filesystem::path source = scratch / entry.name;
    std::filesystem::create_directories(source.parent_path());
    std::ofstream(source, std::ios::binary)
        << (entry.compressible ? text_like_content(entry.seed, entry.size) : random_content(entry.seed, entry.size));
    zip_source_t* src = zip_source_file(zip, source.c_str(), 0, -1);
    const zip_int64_t index = zip_file_add(zip, entry.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      std::fprintf(stderr, "cannot add %s\n", entry.name.c_str());
      std::exit(1);
    }
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index),
                             entry.compressible ? ZIP_CM_DEFLATE : ZIP_CM_STORE, entry.compressible ? 6 : 0);
  }
  if (zip_close(zip) != 0) {
    std::fprintf(stderr, "cannot write %s\n", archive.c_str());
    std::exit(1);
  }
  std::filesystem::remove_all(scratch);
}

// The system's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace castwell::bench
