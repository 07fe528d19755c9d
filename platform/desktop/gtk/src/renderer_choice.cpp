/*
 * Decides whether to render through GPU DMA-BUF buffers or through shared memory.
 * observe_renderer_facts reads the relevant environment variables and probes DRM render nodes.
 * choose_renderer turns those facts into a path and a readable reason. apply_renderer_choice runs
 * both steps and disables DMA-BUF when the path is shared memory. renderer_report formats the
 * choice, and paints_on_cpu reads the disabling variable back.
 */
#include "castwell/desktop/renderer_choice.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <system_error>

namespace castwell::desktop {
namespace {

// Kernel drivers whose render nodes render nothing themselves: Mesa's GL on them is software.
constexpr std::string_view kNonRenderingDrivers[] = {"vgem"};

// Mesa reads LIBGL_ALWAYS_SOFTWARE as true for these values (in any case), as false for anything else.
bool mesa_true(std::string_view value) {
  // Lowercases byte by byte, so "YES" and "Yes" match; the cast to unsigned char keeps tolower
  // defined for bytes above 127.
  std::string lower(value);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "1" || lower == "true" || lower == "y" || lower == "yes";
}

bool renders(const RenderNode& node) {
  // A node whose driver query failed has an empty driver, so it still counts as rendering if it
  // opened.
  return node.openable && std::ranges::find(kNonRenderingDrivers, node.driver) == std::end(kNonRenderingDrivers);
}

std::string node_text(const RenderNode& node) {
  return node.driver.empty() ? node.name : node.name + " (" + node.driver + ")";
}

// The DRM version query of the kernel's interface (drm.h), which render nodes answer: only the driver's name is
// asked for.
struct DrmVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  std::size_t name_len = 0;
  char* name = nullptr;
  std::size_t date_len = 0;
  char* date = nullptr;
  std::size_t desc_len = 0;
  char* desc = nullptr;
};
// The request code is built from the struct's size, so the layout must match the kernel's. The
// date and desc fields stay at zero length with null pointers, so nothing is copied into them.
constexpr unsigned long kDrmIoctlVersion = _IOWR('d', 0x00, DrmVersion);

std::string driver_name(int fd) {
  std::array<char, 64> name{};
  DrmVersion version;
  version.name_len = name.size() - 1;
  version.name = name.data();
  if (ioctl(fd, kDrmIoctlVersion, &version) != 0) return "";
  // name_len can come back as the name's full length, which may exceed the buffer, so it is
  // clamped to the 63 bytes that can hold text.
  return std::string(name.data(), std::min(version.name_len, name.size() - 1));
}

}  // namespace

// Checks run in this order: any renderer variable, then software GL, then the render nodes.
// Example: a single openable renderD128 with driver vgem gives shared memory with the reason
// "render node renderD128 (vgem) renders nothing".
RendererChoice choose_renderer(const RendererFacts& facts) {
  for (std::string_view variable : kRendererVariables) {
    if (auto set = facts.environment.find(variable); set != facts.environment.end()) {
      return {RendererPath::as_set, set->first + "=" + set->second + " in the environment"};
    }
  }
  if (auto software = facts.environment.find(kSoftwareGlVariable);
      software != facts.environment.end() && mesa_true(software->second)) {
    return {RendererPath::shared_memory, "GL is software: " + software->first + "=" + software->second};
  }
  if (facts.render_nodes.empty()) return {RendererPath::shared_memory, "no DRM render node"};
  if (auto gpu = std::ranges::find_if(facts.render_nodes, renders); gpu != facts.render_nodes.end()) {
    return {RendererPath::gpu, "render node " + node_text(*gpu)};
  }
  auto openable = std::ranges::find_if(facts.render_nodes, &RenderNode::openable);
  if (openable == facts.render_nodes.end()) {
    return {RendererPath::shared_memory, "no DRM render node this user can open"};
  }
  return {RendererPath::shared_memory, "GL is software: render node " + node_text(*openable) + " renders nothing"};
}

RendererFacts observe_renderer_facts(const std::filesystem::path& dri) {
  RendererFacts facts;
  auto note = [&facts](std::string_view name) {
    if (const char* value = std::getenv(std::string(name).c_str())) facts.environment.emplace(name, value);
  };
  for (std::string_view variable : kRendererVariables) note(variable);
  note(kSoftwareGlVariable);

  std::vector<std::string> names;
  std::error_code error;
  // The error_code overload turns a missing or unreadable directory into an empty loop, which
  // leads to "no DRM render node".
  for (const auto& entry : std::filesystem::directory_iterator(dri, error)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("renderD")) names.push_back(std::move(name));
  }
  std::ranges::sort(names);
  // In order, up to the first node that renders: that one decides, and opening the node of a second GPU that
  // sleeps would wake it.
  for (std::string& name : names) {
    RenderNode node{std::move(name), false, ""};
    int fd = open((dri / node.name).c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      node.openable = true;
      node.driver = driver_name(fd);
      close(fd);
    }
    facts.render_nodes.push_back(std::move(node));
    // Because the loop stops here, a rendering node is always the last entry, and
    // choose_renderer's search finds it.
    if (renders(facts.render_nodes.back())) break;
  }
  return facts;
}

RendererChoice apply_renderer_choice() {
  RendererChoice choice = choose_renderer(observe_renderer_facts());
  // The 0 argument keeps any value that is already set.
  if (choice.path == RendererPath::shared_memory) setenv(kDisableDmabufVariable, "1", 0);
  return choice;
}

std::string renderer_report(const RendererChoice& choice) {
  switch (choice.path) {
    case RendererPath::as_set: return "renderer: as the environment sets it (" + choice.reason + ")";
    case RendererPath::gpu: return "renderer: DMA-BUF on the GPU (" + choice.reason + ")";
    case RendererPath::shared_memory:
      return std::string("renderer: shared memory, ") + kDisableDmabufVariable + "=1 (" + choice.reason + ")";
  }
  return "renderer: ?";
}

bool paints_on_cpu(std::optional<std::string_view> disable_dmabuf) {
  // If the variable is unset, the answer is no; any set value other than "0" means yes.
  return disable_dmabuf.has_value() && *disable_dmabuf != "0";
}

}  // namespace castwell::desktop
