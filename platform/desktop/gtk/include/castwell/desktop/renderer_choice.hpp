#pragma once
// The web view's renderer, chosen once at start-up from what the machine offers, before any WebKit object exists.
//
// WebKitGTK draws the page through its DMA-BUF renderer by default: the web process composites the page's layers
// with GL and hands the frames to the window. With a GPU that is the fast road. Without one, Mesa's software GL
// does the compositing, and most of the window's CPU time goes to it (view switches several times slower, a few
// frames a second while installs stream). With WEBKIT_DISABLE_DMABUF_RENDERER set (to anything but "0") WebKit
// finds no accelerated backing store, leaves compositing off and paints the page on the CPU into shared memory,
// which is the cheaper road there. WebKit reads its renderer variables once per process, and its web processes
// inherit them, so the choice is made before the web context exists. The settings' hardware-acceleration-policy
// (ALWAYS, the default, or NEVER) acts per view only once WebKit has set its renderer up; the variable is what
// decides for the process.
//
// The rule: when the user set one of WebKit's renderer variables (whatever its value, "0" too), the environment
// stays as it is. Otherwise the DMA-BUF renderer stays when this user can open a DRM render node of a driver that
// renders and Mesa is not told to render in software (LIBGL_ALWAYS_SOFTWARE); else WEBKIT_DISABLE_DMABUF_RENDERER=1
// is set. Without an openable render node the web process's GL can only be software, so on a machine with a GPU
// that it can reach nothing changes. No GL is loaded to decide: the facts are a directory listing, an open and
// one ioctl per node.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castwell::desktop {

// WebKit's switch from the DMA-BUF renderer to painting on the CPU into shared memory: set to anything but "0".
inline constexpr const char* kDisableDmabufVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";
// The environment variables that choose or tune WebKit's renderer (WebKitGTK 2.50): one of them set means the user
// chose.
inline constexpr std::string_view kRendererVariables[] = {
    kDisableDmabufVariable, "WEBKIT_DMABUF_RENDERER_FORCE_SHM", "WEBKIT_DMABUF_RENDERER_DISABLE_GBM",
    "WEBKIT_DMABUF_RENDERER_BUFFER_FORMAT", "WEBKIT_WEB_RENDER_DEVICE_FILE", "WEBKIT_DISABLE_COMPOSITING_MODE",
    "WEBKIT_FORCE_COMPOSITING_MODE", "WEBKIT_SKIA_ENABLE_CPU_RENDERING"};
// Mesa's switch to software rendering.
inline constexpr std::string_view kSoftwareGlVariable = "LIBGL_ALWAYS_SOFTWARE";

struct RenderNode {
  std::string name;       // renderD128
  bool openable = false;  // this user can open it for reading and writing
  std::string driver;     // its kernel driver's name (i915, amdgpu, vgem); empty when the node did not say
};

struct RendererFacts {
  // The variables of kRendererVariables and kSoftwareGlVariable that are set, with their values.
  std::map<std::string, std::string, std::less<>> environment;
  std::vector<RenderNode> render_nodes;
};

enum class RendererPath {
  as_set,         // the environment chose; left alone
  gpu,            // WebKit's DMA-BUF renderer on the GPU
  shared_memory,  // WEBKIT_DISABLE_DMABUF_RENDERER=1: painted on the CPU into shared memory
};

struct RendererChoice {
  RendererPath path = RendererPath::gpu;
  std::string reason;  // what decided, for the report line
};

// The decision, from the facts alone.
RendererChoice choose_renderer(const RendererFacts& facts);

// The facts of this process and machine: the variables from the environment, and the render nodes of `dri` in
// the order of their names, each opened and asked for its driver's name, up to the first one that renders.
RendererFacts observe_renderer_facts(const std::filesystem::path& dri = "/dev/dri");

// Observes, chooses and, for the shared-memory path, sets WEBKIT_DISABLE_DMABUF_RENDERER=1 in this process's
// environment. Call before any WebKit object exists and while no other thread reads the environment.
RendererChoice apply_renderer_choice();

// The line that says what was chosen and why (without a line break).
std::string renderer_report(const RendererChoice& choice);

// Whether WebKit paints the page on the CPU, from the value of WEBKIT_DISABLE_DMABUF_RENDERER once the choice is
// made (none when unset): WebKit leaves its DMA-BUF renderer for the CPU when the variable is set to anything but
// "0", by this choice or by the user.
bool paints_on_cpu(std::optional<std::string_view> disable_dmabuf);

// The script the page gets before its own when WebKit paints it on the CPU: it sets
// `window.__castwellPaintsOnCpu`, which the page reads once at start.
inline constexpr std::string_view kPaintsOnCpuScript = "window.__castwellPaintsOnCpu = true;";

}  // namespace castwell::desktop
