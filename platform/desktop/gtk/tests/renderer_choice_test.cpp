// The start-up choice of the web view's renderer: a variable the user set is never overridden, a GPU this user can
// reach keeps WebKit's DMA-BUF renderer, and anything else gets the shared-memory road.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "castwell/desktop/renderer_choice.hpp"
#include "castwell/testing/temp_dir.hpp"

namespace castwell::desktop {
namespace {

// The render nodes the cases combine: name, whether this user can open it, and the driver's name.
// kVgem's driver makes choose_renderer count the node as rendering nothing, and kUnnamed shows
// that an empty driver name still counts as a GPU.
const RenderNode kIntel{"renderD128", true, "i915"};
const RenderNode kAmdLocked{"renderD129", false, ""};
const RenderNode kVgem{"renderD130", true, "vgem"};
const RenderNode kUnnamed{"renderD131", true, ""};

TEST(RendererChoice, FollowsTheUserAndThenWhatTheMachineOffers) {
  // Each case gives a label for the trace, the facts handed in, and the expected road and exact
  // reason text.
  struct Case {
    const char* what;
    RendererFacts facts;
    RendererPath path;
    std::string reason;
  };
  // The cases fix the order of the rules. Any WebKit renderer variable that is set wins as as_set,
  // even over LIBGL_ALWAYS_SOFTWARE. Next, LIBGL_ALWAYS_SOFTWARE set to anything but "0" gives
  // shared memory. Otherwise the first openable node with a real driver gives gpu, so {kVgem,
  // kIntel} still picks renderD128.
  const Case cases[] = {
      {"the user turned the DMA-BUF renderer on, on a machine without a GPU",
       {{{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}}, {}},
       RendererPath::as_set,
       "WEBKIT_DISABLE_DMABUF_RENDERER=0 in the environment"},
      {"the user turned it off, on a machine with a GPU",
       {{{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}, {kIntel}},
       RendererPath::as_set,
       "WEBKIT_DISABLE_DMABUF_RENDERER=1 in the environment"},
      {"set but empty, which WebKit reads as off",
       {{{"WEBKIT_DISABLE_DMABUF_RENDERER", ""}}, {}},
       RendererPath::as_set,
       "WEBKIT_DISABLE_DMABUF_RENDERER= in the environment"},
      {"another renderer variable of WebKit, even with Mesa in software",
       {{{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}}, {}},
       RendererPath::as_set,
       "WEBKIT_DISABLE_COMPOSITING_MODE=1 in the environment"},
      {"shared memory forced within the DMA-BUF renderer",
       {{{"WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1"}}, {}},
       RendererPath::as_set,
       "WEBKIT_DMABUF_RENDERER_FORCE_SHM=1 in the environment"},
      {"no render node at all", {{}, {}}, RendererPath::shared_memory, "no DRM render node"},
      {"a render node this user cannot open",
       {{}, {kAmdLocked}},
       RendererPath::shared_memory,
       "no DRM render node this user can open"},
      {"a GPU's render node", {{}, {kIntel}}, RendererPath::gpu, "render node renderD128 (i915)"},
      {"a render node whose driver did not say its name", {{}, {kUnnamed}}, RendererPath::gpu,
       "render node renderD131"},
      {"a GPU after a locked node", {{}, {kAmdLocked, kIntel}}, RendererPath::gpu, "render node renderD128 (i915)"},
      {"only a render node that renders nothing",
       {{}, {kAmdLocked, kVgem}},
       RendererPath::shared_memory,
       "GL is software: render node renderD130 (vgem) renders nothing"},
      {"a GPU beside a node that renders nothing", {{}, {kVgem, kIntel}}, RendererPath::gpu,
       "render node renderD128 (i915)"},
      {"Mesa told to render in software, on a machine with a GPU",
       {{{"LIBGL_ALWAYS_SOFTWARE", "TRUE"}}, {kIntel}},
       RendererPath::shared_memory,
       "GL is software: LIBGL_ALWAYS_SOFTWARE=TRUE"},
      {"Mesa's software switch set off", {{{"LIBGL_ALWAYS_SOFTWARE", "0"}}, {kIntel}}, RendererPath::gpu,
       "render node renderD128 (i915)"},
  };
  for (const Case& c : cases) {
    // All cases run in one test, so the trace names the case that failed.
    SCOPED_TRACE(c.what);
    RendererChoice choice = choose_renderer(c.facts);
    EXPECT_EQ(choice.path, c.path);
    EXPECT_EQ(choice.reason, c.reason);
  }
}

// Only the shared-memory line names the variable the shell sets, WEBKIT_DISABLE_DMABUF_RENDERER=1;
// the other roads report just the reason.
TEST(RendererChoice, TheReportLineNamesTheRoadAndWhy) {
  EXPECT_EQ(renderer_report({RendererPath::shared_memory, "no DRM render node"}),
            "renderer: shared memory, WEBKIT_DISABLE_DMABUF_RENDERER=1 (no DRM render node)");
  EXPECT_EQ(renderer_report({RendererPath::gpu, "render node renderD128 (i915)"}),
            "renderer: DMA-BUF on the GPU (render node renderD128 (i915))");
  EXPECT_EQ(renderer_report({RendererPath::as_set, "WEBKIT_DISABLE_DMABUF_RENDERER=0 in the environment"}),
            "renderer: as the environment sets it (WEBKIT_DISABLE_DMABUF_RENDERER=0 in the environment)");
}

// Sets an environment variable for the life of the object and puts the old state back.
class ScopedVariable {
 public:
  // The old value, if any, is copied before setenv overwrites it (third argument 1), so the
  // destructor can put it back.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  // A variable that had no value before is unset rather than set to empty, because an empty value
  // counts as set: the empty-string case above still gives as_set.
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // Copies are deleted because each copy would restore the variable on destruction, undoing the
  // other.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // The name is borrowed, not copied, so the caller's string must outlive the object; a literal
  // does.
  const char* name_;
  std::optional<std::string> old_;
};

// Nodes are listed in name order and observation stops at renderD129. That node opens and reports
// no driver, which counts as rendering, so renderD130 is neither opened nor listed. card0 is
// skipped because only render nodes count.
TEST(RendererChoice, ObservesTheVariablesAndTheRenderNodesUpToTheFirstThatRenders) {
  test_support::TempDir dri;
  test_support::write_file(dri / "renderD130", "");  // after the one that decides: not opened
  test_support::write_file(dri / "renderD129", "");  // opens, but is no DRM device: its driver says nothing
  // A symlink to a missing target is listed in the folder but fails to open, giving openable
  // false.
  std::filesystem::create_symlink(dri / "gone", dri / "renderD128");  // listed, cannot be opened
  test_support::write_file(dri / "card0", "");                              // a primary node: not counted
  // This WebKit variable is recorded in facts.environment, and being set it makes the choice
  // as_set whatever the nodes.
  ScopedVariable force("WEBKIT_FORCE_COMPOSITING_MODE", "0");

  RendererFacts facts = observe_renderer_facts(dri.path());
  ASSERT_EQ(facts.render_nodes.size(), 2u);
  EXPECT_EQ(facts.render_nodes[0].name, "renderD128");
  EXPECT_FALSE(facts.render_nodes[0].openable);
  EXPECT_EQ(facts.render_nodes[1].name, "renderD129");
  EXPECT_TRUE(facts.render_nodes[1].openable);
  EXPECT_EQ(facts.render_nodes[1].driver, "");
  EXPECT_EQ(facts.environment.at("WEBKIT_FORCE_COMPOSITING_MODE"), "0");
  EXPECT_EQ(choose_renderer(facts).path, RendererPath::as_set);
}

TEST(RendererChoice, AMissingFolderIsAMachineWithoutRenderNodes) {
  test_support::TempDir root;
  // A dri folder that does not exist gives an empty node list rather than a failure.
  EXPECT_TRUE(observe_renderer_facts(root / "dri").render_nodes.empty());
}

TEST(RendererChoice, ThePageIsPaintedOnTheCpuWhenTheDmabufRendererIsOff) {
  // Only an unset variable or exactly "0" keeps painting off the CPU; an empty value, "yes" and
  // "00" all count as the DMA-BUF renderer being off.
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {std::nullopt, false}, {"0", false}, {"1", true}, {"", true}, {"yes", true}, {"00", true},
  };
  // The streamed value labels a failing case, with "(unset)" standing for nullopt.
  for (const auto& [value, cpu] : cases) EXPECT_EQ(paints_on_cpu(value), cpu) << value.value_or("(unset)");
}

}  // namespace
}  // namespace castwell::desktop
