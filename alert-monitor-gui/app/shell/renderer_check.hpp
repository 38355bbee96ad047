#pragma once
// The web view's renderer on machines where WebKit's default one leaves the window blank.
//
// WebKit hands the page's frames from the web process to the window as DMA-BUF buffers allocated on the
// GPU's render node. Where that cannot work (NVIDIA's proprietary driver, a render node the user may not
// open, no render node while GTK draws with GL, a virtual GPU without 3D, no EGL at all) the window stays
// blank while the page runs. The facts are
// gathered once at start-up; `decide_renderer` turns them into the environment switches WebKit reads when
// its first view is made. A machine without a known breakage keeps WebKit's default, and a switch the user
// set always wins.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::gui::shell {

enum class DisplayKind { unknown, x11, wayland };

struct RendererFacts {
  // Names of the render nodes found (e.g. "renderD128") and those the process could open for writing.
  std::vector<std::string> render_nodes;
  std::vector<std::string> openable_render_nodes;
  // The kernel module of NVIDIA's proprietary (or open) driver is loaded.
  bool nvidia_proprietary = false;
  // Name of a virtual GPU without usable 3D behind a render node ("VMware SVGA", ...); empty when none.
  std::string virtual_gpu;
  DisplayKind display = DisplayKind::unknown;
  // libEGL could be loaded.
  bool egl_available = true;
  // GDK_GL as GTK will read it (the program sets "disable" itself when there is no render node); empty when
  // unset.
  std::string gdk_gl;
  // The renderer switches the user set, as "NAME=value", in the order of `kRendererSwitches`.
  std::vector<std::string> user_switches;
};

struct RendererDecision {
  // Environment variables to set, in order; empty when WebKit's default stays.
  std::vector<std::pair<std::string, std::string>> set;
  // The user set a switch: nothing is chosen here.
  bool by_user = false;
  std::string reason;
};

// The WebKit variables that choose the renderer. Any of them set (even to "0" or empty) counts as the user's
// choice and turns the automatic choice off.
inline constexpr const char* kRendererSwitches[] = {
    "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DMABUF_RENDERER_FORCE_SHM",
    "WEBKIT_DMABUF_RENDERER_DISABLE_GBM", "WEBKIT_FORCE_DMABUF_RENDERER", "WEBKIT_FORCE_COMPOSITING_MODE",
    "WEBKIT_SKIA_ENABLE_CPU_RENDERING"};

// Where the facts are read; the defaults are the real places, tests point them at a fixture.
struct RendererProbe {
  std::string dev_dri = "/dev/dri";
  std::string sys_drm = "/sys/class/drm";
  std::string proc_nvidia_version = "/proc/driver/nvidia/version";
  std::string sys_module_nvidia = "/sys/module/nvidia";
  std::string egl_library = "libEGL.so.1";
  std::function<const char*(const char*)> getenv;  // std::getenv when empty
};

// Names of the DRM render nodes in `dev_dri` ("renderD128", ...), sorted; none when it cannot be read.
std::vector<std::string> render_nodes(const std::string& dev_dri = "/dev/dri");

RendererFacts gather_renderer_facts(const RendererProbe& probe = {});

RendererDecision decide_renderer(const RendererFacts& facts);

// The decision as the one log line: "Renderer: ...".
std::string describe(const RendererDecision& decision);

// Gathers the facts, sets the chosen switches and logs the decision. Call before any thread starts and
// before the first web view is made.
void choose_renderer();

}  // namespace quorvane::gui::shell
