// Launch to the first dark frame: the program's window against WebKitGTK's own MiniBrowser opening the same built
// page from file://, on a virtual display, side by side in alternating rounds.
//
//   bench_launch_frames [rounds] [program] [page folder] [MiniBrowser]
//   defaults: 7, build/default/app/castwell, build/default/shell/page,
//             /usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser
//   bench_launch_frames --trace [program and arguments...]: one launch, every change of frame printed
//   bench_launch_frames --shots <folder> [program and arguments...]: as --trace, and the first dark frame and the
//   frame a few seconds after the page painted are saved as PNG files in the folder (the whole 1920x1080 screen)
//   bench_launch_frames --once [program and arguments...]: one launch with this environment's HOME and data folder
//   (XDG_DATA_HOME) left as they are, its times printed on one line; exit status 1 when no page frame came (for
//   bench_journal_recovery, which lays out the data folder the program starts with)
//
// The benchmark starts its own Xvfb (1920x1080, 24 bits, the default stippled root, which no window's flat colour
// matches) and grabs the whole screen over and over through shared memory (XShmGetImage, a few milliseconds a
// grab). Each grab is classified: the window is the bounding box of what differs from the empty screen, and its
// pixels (without its top tenth, where MiniBrowser has its tool bar) are counted on a 4-pixel grid as dark (no
// channel above 48), light (no channel below 170) or other. A frame is
//   light   half of the window light (a white or light-grey web view, a light GTK window),
//   dark    85% of the window dark,
//   page    dark, and more than 1% of the window differs from its most common colour: the page has painted its
//           content (its glow spots and text) over its ground,
//   other   anything else that differs from the empty screen.
// Printed per program: the time from the start of the process to its first window frame, its first dark frame and
// its first page frame, as median/min/max over the rounds, the ratio of the medians, and how many rounds showed a
// light frame after their first dark one (watched for 3 s after the page painted). Both programs run with
// GDK_BACKEND=x11 and WEBKIT_DISABLE_DMABUF_RENDERER=1 (without a GPU the DMA-BUF renderer paints nothing a screen
// grab sees), a fresh HOME per program for the whole run, and castwell sees no network (the download host fails at
// once). The machine should otherwise be quiet: the load average is printed. Run by hand, never by the tests or CI.
//
// Needs Xvfb (Debian's xvfb package) and the X11 client libraries (libx11-6, libxext6), which the window build
// already brings.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
constexpr int kGrid = 4;
constexpr double kWatchAfterPageSeconds = 3.0;
constexpr double kRoundTimeoutSeconds = 40.0;

enum class FrameKind { none, other, light, dark, page };

const char* kind_name(FrameKind kind) {
  switch (kind) {
    case FrameKind::none: return "none";
    case FrameKind::other: return "other";
    case FrameKind::light: return "light";
    case FrameKind::dark: return "dark";
    case FrameKind::page: return "page";
  }
  return "?";
}

struct Frame {
  FrameKind kind = FrameKind::none;
  int left = 0, top = 0, right = 0, bottom = 0;  // the window's box, right and bottom exclusive
  double dark = 0, light = 0, varied = 0;        // fractions of the window's sampled pixels
  std::uint32_t common = 0;                      // its most common colour, 0xRRGGBB
};

// One grab of the screen through shared memory, and the empty screen to compare with.
class ScreenGrab {
 public:
  explicit ScreenGrab(const std::string& display_name) {
    display_ = XOpenDisplay(display_name.c_str());
    if (display_ == nullptr) fail("cannot open the display " + display_name);
    if (!XShmQueryExtension(display_)) fail("the display has no MIT-SHM extension");
    int screen = DefaultScreen(display_);
    root_ = RootWindow(display_, screen);
    image_ = XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap,
                             nullptr, &shm_, kScreenWidth, kScreenHeight);
    if (image_ == nullptr || image_->bits_per_pixel != 32) fail("the screen is not a 32-bit TrueColor one");
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height,
                        IPC_CREAT | 0600);
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    XShmAttach(display_, &shm_);
    XSync(display_, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);  // freed once both sides detach
    grab();
    empty_.assign(pixels(), pixels() + kScreenWidth * kScreenHeight);
  }
  ScreenGrab(const ScreenGrab&) = delete;
  ScreenGrab& operator=(const ScreenGrab&) = delete;
  ~ScreenGrab() {
    XShmDetach(display_, &shm_);
    XDestroyImage(image_);
    shmdt(shm_.shmaddr);
    XCloseDisplay(display_);
  }

  void grab() {
    if (!XShmGetImage(display_, root_, image_, 0, 0, AllPlanes)) fail("the screen grab failed");
  }

  Frame classify() const {
    Frame frame;
    const std::uint32_t* p = pixels();
    int left = kScreenWidth, top = kScreenHeight, right = -1, bottom = -1;
    for (int y = 0; y < kScreenHeight; y += kGrid) {
      for (int x = 0; x < kScreenWidth; x += kGrid) {
        std::size_t i = static_cast<std::size_t>(y) * kScreenWidth + x;
        if ((p[i] & 0xFFFFFF) == (empty_[i] & 0xFFFFFF)) continue;
        left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
      }
    }
    if (right - left < 100 || bottom - top < 100) return frame;
    frame.left = left, frame.top = top, frame.right = right + 1, frame.bottom = bottom + 1;
    int from = top + (bottom - top) / 10;
    std::size_t count = 0, dark = 0, light = 0;
    std::map<std::uint32_t, std::size_t> colours;
    for (int y = from; y <= bottom; y += kGrid) {
      for (int x = left; x <= right; x += kGrid) {
        std::uint32_t c = p[static_cast<std::size_t>(y) * kScreenWidth + x] & 0xFFFFFF;
        int r = static_cast<int>(c >> 16), g = static_cast<int>((c >> 8) & 0xFF), b = static_cast<int>(c & 0xFF);
        ++count;
        if (std::max({r, g, b}) <= 48) ++dark;
        if (std::min({r, g, b}) >= 170) ++light;
        ++colours[c];
      }
    }
    auto common = std::max_element(colours.begin(), colours.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    frame.common = common->first;
    int cr = static_cast<int>(frame.common >> 16), cg = static_cast<int>((frame.common >> 8) & 0xFF),
        cb = static_cast<int>(frame.common & 0xFF);
    std::size_t varied = 0;
    for (const auto& [c, n] : colours) {
      int r = static_cast<int>(c >> 16), g = static_cast<int>((c >> 8) & 0xFF), b = static_cast<int>(c & 0xFF);
      if (std::max({std::abs(r - cr), std::abs(g - cg), std::abs(b - cb)}) > 6) varied += n;
    }
    frame.dark = static_cast<double>(dark) / static_cast<double>(count);
    frame.light = static_cast<double>(light) / static_cast<double>(count);
    frame.varied = static_cast<double>(varied) / static_cast<double>(count);
    if (frame.light >= 0.5) {
      frame.kind = FrameKind::light;
    } else if (frame.dark >= 0.85) {
      frame.kind = frame.varied > 0.01 ? FrameKind::page : FrameKind::dark;
    } else {
      frame.kind = FrameKind::other;
    }
    return frame;
  }

  // The grab as a PNG file (no compression: stored deflate blocks, so that no library is needed).
  void save_png(const fs::path& file) const {
    std::string raw;
    raw.reserve(static_cast<std::size_t>(kScreenHeight) * (kScreenWidth * 3 + 1));
    const std::uint32_t* p = pixels();
    for (int y = 0; y < kScreenHeight; ++y) {
      raw.push_back('\0');
      for (int x = 0; x < kScreenWidth; ++x) {
        std::uint32_t c = p[static_cast<std::size_t>(y) * kScreenWidth + x];
        raw.push_back(static_cast<char>((c >> 16) & 0xFF));
        raw.push_back(static_cast<char>((c >> 8) & 0xFF));
        raw.push_back(static_cast<char>(c & 0xFF));
      }
    }
    std::ofstream out(file, std::ios::binary);
    out.write("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    put32(header, kScreenWidth), put32(header, kScreenHeight);
    header += std::string("\x08\x02\x00\x00\x00", 5);
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", stored_zlib(raw));
    chunk(out, "IEND", "");
  }

 private:
  [[noreturn]] static void fail(const std::string& text) {
    std::fprintf(stderr, "bench_launch_frames: %s\n", text.c_str());
    std::exit(1);
  }
  const std::uint32_t* pixels() const { return reinterpret_cast<const std::uint32_t*>(image_->data); }

  static void put32(std::string& s, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
  static std::uint32_t crc32(const std::string& s, std::uint32_t crc = 0xFFFFFFFF) {
    for (unsigned char c : s) {
      crc ^= c;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
  }
  static std::string stored_zlib(const std::string& raw) {
    std::string out("\x78\x01", 2);
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) a = (a + c) % 65521, b = (b + a) % 65521;
    for (std::size_t at = 0; at < raw.size() || at == 0; at += 65535) {
      std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
      out.push_back(at + n >= raw.size() ? '\1' : '\0');
      out.push_back(static_cast<char>(n & 0xFF)), out.push_back(static_cast<char>(n >> 8));
      out.push_back(static_cast<char>(~n & 0xFF)), out.push_back(static_cast<char>((~n >> 8) & 0xFF));
      out.append(raw, at, n);
      if (raw.empty()) break;
    }
    put32(out, (b << 16) | a);
    return out;
  }
  static void chunk(std::ofstream& out, const char* kind, const std::string& body) {
    std::string length;
    put32(length, static_cast<std::uint32_t>(body.size()));
    std::string typed = std::string(kind) + body;
    std::string crc;
    put32(crc, crc32(typed) ^ 0xFFFFFFFF);
    out << length << typed << crc;
  }

  Display* display_ = nullptr;
  Window root_{};
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
  std::vector<std::uint32_t> empty_;
};

// A virtual display of the benchmark's own, ended with it.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 5);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1), dup2(null, 2);
      std::string screen = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
      execlp("Xvfb", "Xvfb", "-displayfd", "5", "-screen", "0", screen.c_str(), "-nolisten", "tcp", nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (number.empty()) {
      std::fprintf(stderr, "bench_launch_frames: Xvfb did not start (is the xvfb package installed?)\n");
      std::exit(1);
    }
    name_ = ":" + number;
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  ~VirtualDisplay() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

struct Launch {
  std::optional<double> window, dark, page;
  bool light_after_dark = false;
  bool ended_early = false;
};

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

pid_t start_program(const std::vector<std::string>& argv, const std::string& display, const fs::path& home) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    setenv("DISPLAY", display.c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    if (!home.empty()) {  // else the caller's own
      setenv("HOME", home.c_str(), 1);
      unsetenv("XDG_DATA_HOME"), unsetenv("XDG_CONFIG_HOME"), unsetenv("XDG_CACHE_HOME");
    }
    unsetenv("WAYLAND_DISPLAY");
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1), dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

void end_program(pid_t pid) {
  kill(-pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    usleep(10'000);
    if (i == 199) kill(-pid, SIGKILL), waitpid(pid, nullptr, 0);
  }
  kill(-pid, SIGKILL);  // the web processes of the group
}

struct ShotRequest {
  fs::path folder;
  std::string prefix;
};

Launch watch(ScreenGrab& screen, const std::vector<std::string>& argv, const std::string& display, const fs::path& home,
             bool trace, const std::optional<ShotRequest>& shots = std::nullopt) {
  Launch launch;
  FrameKind last = FrameKind::none;
  Frame last_frame;
  auto start = Clock::now();
  pid_t pid = start_program(argv, display, home);
  bool saved_page = false;
  while (true) {
    double t = since(start);
    if (t > kRoundTimeoutSeconds) break;
    if (launch.page && t > *launch.page + kWatchAfterPageSeconds) break;
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      launch.ended_early = true;
      pid = -1;
      break;
    }
    screen.grab();
    double at = since(start);
    Frame frame = screen.classify();
    if (frame.kind != FrameKind::none && !launch.window) launch.window = at;
    bool darkish = frame.kind == FrameKind::dark || frame.kind == FrameKind::page;
    if (darkish && !launch.dark) {
      launch.dark = at;
      if (shots) screen.save_png(shots->folder / (shots->prefix + "-first-dark.png"));
    }
    if (frame.kind == FrameKind::page && !launch.page) launch.page = at;
    if (launch.dark && frame.kind == FrameKind::light) launch.light_after_dark = true;
    if (shots && launch.page && !saved_page && at > *launch.page + kWatchAfterPageSeconds - 0.2) {
      screen.save_png(shots->folder / (shots->prefix + "-loaded.png"));
      saved_page = true;
    }
    bool moved = frame.left != last_frame.left || frame.top != last_frame.top || frame.right != last_frame.right ||
                 frame.bottom != last_frame.bottom;
    if (trace && (frame.kind != last || moved || frame.common != last_frame.common)) {
      std::printf("%7.3f s  %-5s  box %d,%d-%d,%d  dark %.2f light %.2f varied %.3f  common #%06x\n", at,
                  kind_name(frame.kind), frame.left, frame.top, frame.right, frame.bottom, frame.dark, frame.light,
                  frame.varied, frame.common);
      std::fflush(stdout);
    }
    last = frame.kind;
    last_frame = frame;
  }
  if (pid > 0) end_program(pid);
  return launch;
}

struct Figures {
  double median = 0, min = 0, max = 0;
};

Figures figures(std::vector<double> values) {
  Figures f;
  if (values.empty()) return f;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  f.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  f.min = values.front();
  f.max = values.back();
  return f;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void replace_in_file(const fs::path& file, const std::string& from, const std::string& to) {
  std::string text;
  {
    std::ifstream in(file, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path program = "build/default/app/castwell";
  fs::path page = "build/default/shell/page";
  fs::path mini = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
  fs::path homes = fs::temp_directory_path() / ("castwell-bench-launch-" + std::to_string(getpid()));
  fs::create_directories(homes / "trace");

  if (argc >= 2 && std::string(argv[1]) == "--trace") {
    std::vector<std::string> command(argv + 2, argv + argc);
    if (command.empty()) command.push_back(program);
    VirtualDisplay display;
    ScreenGrab screen(display.name());
    Launch l = watch(screen, command, display.name(), homes / "trace", true);
    std::printf("window %.3f s, dark %.3f s, page %.3f s%s\n", l.window.value_or(-1), l.dark.value_or(-1),
                l.page.value_or(-1), l.light_after_dark ? ", a light frame after the first dark one" : "");
    fs::remove_all(homes);
    return 0;
  }
  if (argc >= 2 && std::string(argv[1]) == "--once") {
    std::vector<std::string> command(argv + 2, argv + argc);
    if (command.empty()) command.push_back(program);
    VirtualDisplay display;
    ScreenGrab screen(display.name());
    Launch l = watch(screen, command, display.name(), fs::path(), false);
    std::printf("window %.3f s, dark %.3f s, page %.3f s\n", l.window.value_or(-1), l.dark.value_or(-1),
                l.page.value_or(-1));
    fs::remove_all(homes);
    return l.page ? 0 : 1;
  }
  if (argc >= 3 && std::string(argv[1]) == "--shots") {
    fs::path folder = argv[2];
    std::vector<std::string> command(argv + 3, argv + argc);
    if (command.empty()) command.push_back(program);
    fs::create_directories(folder);
    VirtualDisplay display;
    ScreenGrab screen(display.name());
    Launch l = watch(screen, command, display.name(), homes / "trace", true,
                     ShotRequest{folder, fs::path(command.front()).filename().string()});
    std::printf("window %.3f s, dark %.3f s, page %.3f s; screenshots in %s\n", l.window.value_or(-1),
                l.dark.value_or(-1), l.page.value_or(-1), folder.c_str());
    fs::remove_all(homes);
    return 0;
  }

  int rounds = argc >= 2 ? std::atoi(argv[1]) : 7;
  if (argc >= 3) program = argv[2];
  if (argc >= 4) page = argv[3];
  if (argc >= 5) mini = argv[4];
  if (!fs::exists(program) || !fs::exists(page / "index.html") || !fs::exists(mini)) {
    std::fprintf(stderr, "bench_launch_frames: needs %s, %s/index.html and %s\n", program.c_str(), page.c_str(),
                 mini.c_str());
    return 1;
  }
  // The built page names its files from the root of its origin; from file:// they are named beside the page.
  fs::path copy = homes / "page";
  fs::copy(page, copy, fs::copy_options::recursive);
  replace_in_file(copy / "index.html", "\"/assets/", "\"./assets/");
  for (const auto& entry : fs::directory_iterator(copy / "assets")) {
    if (entry.path().extension() == ".js") replace_in_file(entry.path(), "\"/brand-logo.png\"", "\"./brand-logo.png\"");
  }
  std::string url = "file://" + fs::absolute(copy / "index.html").lexically_normal().string();
  struct Side {
    const char* name;
    std::vector<std::string> argv;
    fs::path home;
    std::vector<double> window, dark, page;
    int light_after_dark = 0, missed = 0;
  };
  // From file://, the page's module script and its files are read only when file pages may read files.
  std::array<Side, 2> sides{
      Side{"castwell", {program.string()}, homes / "castwell", {}, {}, {}},
      Side{"MiniBrowser",
           {mini.string(), "--allow-file-access-from-file-urls=true", "--allow-universal-access-from-file-urls=true",
            url},
           homes / "minibrowser",
           {},
           {},
           {}}};
  for (auto& side : sides) fs::create_directories(side.home);
  std::printf("launch to the first dark frame, %d rounds, load average %s\n", rounds, load_average().c_str());
  VirtualDisplay display;
  ScreenGrab screen(display.name());
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      Side& side = sides[static_cast<std::size_t>((round + k) % 2)];
      Launch l = watch(screen, side.argv, display.name(), side.home, false);
      if (l.window) side.window.push_back(*l.window);
      if (l.dark) side.dark.push_back(*l.dark);
      if (l.page) side.page.push_back(*l.page);
      if (!l.page) ++side.missed;
      if (l.light_after_dark) ++side.light_after_dark;
      std::printf("  round %d %-11s window %6.3f s  dark %6.3f s  page %6.3f s%s%s\n", round + 1, side.name,
                  l.window.value_or(-1), l.dark.value_or(-1), l.page.value_or(-1),
                  l.light_after_dark ? "  light frame after dark" : "", l.ended_early ? "  (ended early)" : "");
      std::fflush(stdout);
    }
  }
  std::printf("\n%-12s %-8s %8s %8s %8s\n", "program", "frame", "median", "min", "max");
  for (const auto& side : sides) {
    for (auto [label, values] : {std::pair{"window", &side.window}, std::pair{"dark", &side.dark},
                                 std::pair{"page", &side.page}}) {
      Figures f = figures(*values);
      std::printf("%-12s %-8s %7.3fs %7.3fs %7.3fs\n", side.name, label, f.median, f.min, f.max);
    }
    std::printf("%-12s rounds with a light frame after the first dark one: %d of %d; without a page frame: %d\n",
                side.name, side.light_after_dark, rounds, side.missed);
  }
  double ours_dark = figures(sides[0].dark).median, ours_page = figures(sides[0].page).median;
  double theirs = figures(sides[1].dark).median;
  if (theirs > 0) {
    std::printf("\nratio castwell / MiniBrowser, first dark frame: %.2fx; castwell's page frame against "
                "MiniBrowser's first dark frame: %.2fx (load average %s)\n",
                ours_dark / theirs, ours_page / theirs, load_average().c_str());
  }
  fs::remove_all(homes);
  return 0;
}
