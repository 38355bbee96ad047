// The web view's renderer: the switches chosen from what the machine shows, the user's own switch always
// kept, and the facts read from a fixture of /dev/dri, /sys and /proc.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "logging.hpp"
#include "renderer_check.hpp"

using namespace quorvane::gui::shell;
namespace fs = std::filesystem;

namespace {

using Switches = std::vector<std::pair<std::string, std::string>>;

// The healthy baseline the cases start from: one node, both present and openable, under X11.
// Fields not set here keep the defaults of RendererFacts, so a case changes only the facts it is
// about.
RendererFacts usable_gpu() {
  RendererFacts f;
  f.render_nodes = {"renderD128"};
  f.openable_render_nodes = {"renderD128"};
  f.display = DisplayKind::x11;
  return f;
}

// `expected` is compared as a whole vector, so the order of the switches counts; `reason` only has
// to occur somewhere in the decision's text.
struct Case {
  const char* name;
  RendererFacts facts;
  Switches expected;
  const char* reason;  // a part of the reason
};

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"usable GPU", usable_gpu(), {}, "render node renderD128 usable, X11"});
  {
    RendererFacts f = usable_gpu();
    // Both lists are emptied, since the openable nodes are a subset of those present.
    f.render_nodes = f.openable_render_nodes = {};
    f.gdk_gl = "disable";
    out.push_back({"no render node, GTK's GL off (software GL)", f, {}, "no render node"});
    // push_back has stored a copy of `f`, so changing it here leaves the earlier case alone.
    f.gdk_gl = "gles";
    out.push_back({"no render node, GTK's GL on", f, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}},
                   "no render node while GTK draws with GL (GDK_GL=gles)"});
    // GDK_GL is a comma-separated list: "disable" must be found among other flags, so comparing
    // the whole value would fail this case.
    f.gdk_gl = "gles,disable";
    out.push_back({"no render node, GTK's GL off among other flags", f, {}, "no render node"});
  }
  {
    RendererFacts f = usable_gpu();
    f.nvidia_proprietary = true;
    // The open parenthesis ends the match where the X11 wording departs from the "under Wayland"
    // one below.
    out.push_back({"NVIDIA on X11", f, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}, "NVIDIA's proprietary driver ("});
  }
  {
    RendererFacts f = usable_gpu();
    f.nvidia_proprietary = true;
    f.display = DisplayKind::wayland;
    out.push_back({"NVIDIA on Wayland", f, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}},
                   "NVIDIA's proprietary driver under Wayland"});
  }
  {
    RendererFacts f = usable_gpu();
    f.render_nodes = {"renderD128", "renderD129"};
    // Nodes that exist but cannot be opened lead to the switch even with gdk_gl unset, unlike
    // having no node at all.
    f.openable_render_nodes = {};
    out.push_back({"render nodes not openable", f, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}},
                   "no render node can be opened (renderD128, renderD129)"});
  }
  {
    RendererFacts f = usable_gpu();
    // Only renderD128 stays openable, from the baseline, and one such node is enough.
    f.render_nodes = {"renderD128", "renderD129"};
    out.push_back({"one of two render nodes openable", f, {}, "render node renderD128 usable"});
  }
  {
    RendererFacts f = usable_gpu();
    f.virtual_gpu = "VMware SVGA";
    out.push_back({"virtual GPU", f, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}, "virtual GPU VMware SVGA"});
  }
  {
    RendererFacts f = usable_gpu();
    f.egl_available = false;
    out.push_back({"no EGL", f, {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}, "no EGL library"});
  }
  {
    RendererFacts f = usable_gpu();
    f.nvidia_proprietary = true;
    // Two causes ask for the same switch: it must appear once, while both reasons are kept, joined
    // by "; ".
    f.openable_render_nodes = {};
    out.push_back({"NVIDIA and no openable node: one switch, both reasons", f,
                   {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}},
                   "NVIDIA's proprietary driver (its DMA-BUF buffers stay blank); no render node can be opened"});
  }
  {
    RendererFacts f = usable_gpu();
    f.nvidia_proprietary = true;
    f.egl_available = false;
    // The missing EGL comes first in both switches and reasons, whatever order the facts were set
    // in.
    out.push_back({"NVIDIA and no EGL", f,
                   {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}},
                   "no EGL library could be loaded; NVIDIA"});
  }
  return out;
}

}  // namespace

TEST(RendererCheck, FallsBackOnlyWhereABreakageIsKnown) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const RendererDecision d = decide_renderer(c.facts);
    EXPECT_EQ(d.set, c.expected);
    EXPECT_FALSE(d.by_user);
    EXPECT_NE(d.reason.find(c.reason), std::string::npos) << d.reason;
  }
}

TEST(RendererCheck, TheUsersSwitchAlwaysWins) {
  // The values 0, 1 and empty show that a switch counts as the user's by being present, not by
  // what it is set to.
  for (const char* user : {"WEBKIT_DISABLE_DMABUF_RENDERER=0", "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                           "WEBKIT_FORCE_DMABUF_RENDERER="}) {
    // Each case is taken by value because its facts are changed below.
    for (auto c : cases()) {
      SCOPED_TRACE(std::string(c.name) + " with " + user);
      c.facts.user_switches = {user};
      const RendererDecision d = decide_renderer(c.facts);
      EXPECT_TRUE(d.set.empty());
      EXPECT_TRUE(d.by_user);
      EXPECT_EQ(describe(d), "Renderer: as set by the user (" + std::string(user) + ")");
    }
  }
}

TEST(RendererCheck, DescribesTheChoiceInOneLine) {
  RendererFacts f = usable_gpu();
  EXPECT_EQ(describe(decide_renderer(f)), "Renderer: WebKit's default (render node renderD128 usable, X11)");
  f.nvidia_proprietary = true;
  f.egl_available = false;
  EXPECT_EQ(describe(decide_renderer(f)),
            "Renderer: WEBKIT_DISABLE_COMPOSITING_MODE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 (no EGL library could "
            "be loaded; NVIDIA's proprietary driver (its DMA-BUF buffers stay blank), X11)");
}

TEST(RendererCheck, GathersTheFactsFromTheMachine) {
  // The process id keeps test processes running at the same time out of each other's fixture.
  const fs::path root = fs::temp_directory_path() / ("renderer-check-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "dev/dri");
  std::ofstream(root / "dev/dri/renderD128").put('x');
  // Opening a directory for writing fails even for root, which permission bits would not ensure.
  fs::create_directories(root / "dev/dri/renderD129");  // a node that cannot be opened for writing
  std::ofstream(root / "dev/dri/card0").put('x');
  fs::create_directories(root / "sys/renderD129/device");
  // The vendor id belongs to the node that cannot be opened, so a virtual GPU must be recognised
  // there too.
  std::ofstream(root / "sys/renderD129/device/vendor") << "0x15ad\n";
  fs::create_directories(root / "module/nvidia");

  std::map<std::string, std::string> env = {{"WAYLAND_DISPLAY", "wayland-0"},
                                            {"DISPLAY", ":0"},
                                            {"WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1"},
                                            {"GDK_GL", "gles"},
                                            {"WEBKIT_DISABLE_DMABUF_RENDERER", ""}};
  RendererProbe probe;
  probe.dev_dri = (root / "dev/dri").string();
  probe.sys_drm = (root / "sys").string();
  probe.proc_nvidia_version = (root / "absent").string();
  probe.sys_module_nvidia = (root / "module/nvidia").string();
  probe.egl_library = "libquorvane-no-such-egl.so.1";
  // The map is captured by reference, so assigning a new one to `env` later changes what this same
  // probe sees. An unset name gives null, a set but empty one gives "".
  probe.getenv = [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };

  RendererFacts f = gather_renderer_facts(probe);
  // card0 must be left out, and the names must come in this order although directory iteration
  // promises none.
  EXPECT_EQ(f.render_nodes, (std::vector<std::string>{"renderD128", "renderD129"}));
  EXPECT_EQ(f.openable_render_nodes, (std::vector<std::string>{"renderD128"}));
  EXPECT_EQ(f.virtual_gpu, "VMware SVGA");
  // The module directory alone is enough here, as the version file's path does not exist.
  EXPECT_TRUE(f.nvidia_proprietary);
  EXPECT_EQ(f.display, DisplayKind::wayland);
  EXPECT_FALSE(f.egl_available);
  EXPECT_EQ(f.gdk_gl, "gles");
  // The empty value is still reported, with nothing after the equals sign.
  EXPECT_EQ(f.user_switches,
            (std::vector<std::string>{"WEBKIT_DISABLE_DMABUF_RENDERER=", "WEBKIT_DMABUF_RENDERER_FORCE_SHM=1"}));

  // GDK_BACKEND picks the display over WAYLAND_DISPLAY; nothing set and nothing there.
  env = {{"WAYLAND_DISPLAY", "wayland-0"}, {"GDK_BACKEND", "x11,wayland"}};
  probe.dev_dri = (root / "no-dri").string();
  probe.sys_module_nvidia = (root / "absent").string();
  f = gather_renderer_facts(probe);
  EXPECT_TRUE(f.render_nodes.empty());
  EXPECT_FALSE(f.nvidia_proprietary);
  // The vendor file is still in the fixture, but without a listed node it must not count.
  EXPECT_TRUE(f.virtual_gpu.empty());
  // The first entry of "x11,wayland" decides.
  EXPECT_EQ(f.display, DisplayKind::x11);
  EXPECT_TRUE(f.user_switches.empty());
  EXPECT_TRUE(f.gdk_gl.empty());
  fs::remove_all(root);
}

// This test works on the real process environment, so the variable is removed at the end to keep
// it from later tests.
TEST(RendererCheck, ChoosingKeepsTheUsersValueAndLogsTheDecision) {
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "0", 1);
  // The capture has to exist before choose_renderer() runs, or the logged line would be missed.
  quorvane::logging::Capture capture;
  choose_renderer();
  EXPECT_TRUE(capture.contains(" INFO quorvane::gui::shell: Renderer: as set by the user "
                               "(WEBKIT_DISABLE_COMPOSITING_MODE=0)"));
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "0");
  ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
}
