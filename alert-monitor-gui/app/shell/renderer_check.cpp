/*
 * Probes device nodes, driver traces, the EGL library and environment variables, then derives
 * environment switches from them and a sentence saying why. The work runs in one direction:
 * gather_renderer_facts does the probing, decide_renderer is a pure function of the collected
 * facts, and describe words its result. choose_renderer chains the three and is the step here that
 * changes the process environment. Probing errors don't throw; they show up as missing facts, such
 * as an empty node list or an absent vendor.
 */
#include "renderer_check.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "logging.hpp"

namespace quorvane::gui::shell {

namespace {

namespace fs = std::filesystem;

// The error_code overload keeps a failed lookup, such as a directory that may not be searched,
// from throwing; it then counts as absent.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A file that can't be opened gives an empty string. getline drops the newline, which the exact
// comparisons in virtual_gpu_name depend on.
std::string first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// PCI vendors of emulated display adapters whose render nodes give no working DMA-BUF path (2D only, or
// EGL falling back to the software renderer). virtio-gpu is not among them: with virgl it renders well.
const char* virtual_gpu_name(std::string_view pci_vendor) {
  if (pci_vendor == "0x15ad") return "VMware SVGA";
  if (pci_vendor == "0x80ee") return "VirtualBox";
  if (pci_vendor == "0x1b36") return "QXL";
  if (pci_vendor == "0x1234") return "QEMU standard VGA";
  if (pci_vendor == "0x1414") return "Hyper-V";
  return nullptr;
}

// GDK_BACKEND outranks the display variables. If its first entry is neither x11 nor wayland, the
// variables decide, and Wayland wins when both are set. Empty values count as unset.
DisplayKind display_kind(const std::function<const char*(const char*)>& env) {
  auto set = [&](const char* name) {
    const char* v = env(name);
    return v && *v;
  };
  if (const char* backend = env("GDK_BACKEND"); backend && *backend) {
    // GTK takes the first backend of the list it can open.
    std::string_view first(backend);
    // "wayland,x11" gives "wayland"; without a comma, find returns npos and substr keeps the whole
    // value.
    first = first.substr(0, first.find(','));
    if (first == "x11") return DisplayKind::x11;
    if (first == "wayland") return DisplayKind::wayland;
  }
  if (set("WAYLAND_DISPLAY")) return DisplayKind::wayland;
  if (set("DISPLAY")) return DisplayKind::x11;
  return DisplayKind::unknown;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

const char* display_name(DisplayKind kind) {
  switch (kind) {
    case DisplayKind::x11:
      return "X11";
    case DisplayKind::wayland:
      return "Wayland";
    case DisplayKind::unknown:
      break;
  }
  return "unknown display";
}

}  // namespace

std::vector<std::string> render_nodes(const std::string& dev_dri) {
  std::vector<std::string> nodes;
  std::error_code ec;
  // A directory that can't be opened ends the loop at once, and an error while advancing keeps the
  // names found so far.
  for (fs::directory_iterator it(dev_dri, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind("renderD", 0) == 0) nodes.push_back(name);
  }
  // Directory order is unspecified; sorting keeps the log text and the choice of virtual GPU below
  // repeatable.
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

RendererFacts gather_renderer_facts(const RendererProbe& probe) {
  const auto env = probe.getenv ? probe.getenv : [](const char* name) -> const char* { return std::getenv(name); };
  RendererFacts facts;

  facts.render_nodes = render_nodes(probe.dev_dri);
  for (const auto& name : facts.render_nodes) {
    const std::string path = probe.dev_dri + "/" + name;
    // Opening for read and write tests the access this process really has, which the node's mere
    // presence doesn't show.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      facts.openable_render_nodes.push_back(name);
    }
    // The first match is kept, so one virtual adapter is recorded even when other nodes belong to
    // real GPUs.
    if (facts.virtual_gpu.empty()) {
      if (const char* gpu = virtual_gpu_name(first_line(fs::path(probe.sys_drm) / name / "device" / "vendor"))) {
        facts.virtual_gpu = gpu;
      }
    }
  }

  facts.nvidia_proprietary = exists(probe.proc_nvidia_version) || exists(probe.sys_module_nvidia);
  facts.display = display_kind(env);
  if (const char* gl = env("GDK_GL")) facts.gdk_gl = gl;

  // Only whether the library loads is tested; no EGL display is opened.
  if (void* egl = ::dlopen(probe.egl_library.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
    ::dlclose(egl);
  } else {
    facts.egl_available = false;
  }

  for (const char* name : kRendererSwitches) {
    if (const char* value = env(name)) facts.user_switches.push_back(std::string(name) + "=" + value);
  }
  return facts;
}

RendererDecision decide_renderer(const RendererFacts& facts) {
  RendererDecision decision;
  if (!facts.user_switches.empty()) {
    decision.by_user = true;
    decision.reason = joined(facts.user_switches, " ");
    return decision;
  }

  std::vector<std::string> reasons;
  auto fall_back = [&](const char* name, std::string why) {
    // Several causes can ask for the same switch: it is set once, but each cause is logged.
    // NVIDIA's driver without render nodes and with GDK_GL unset gives one entry and two reasons.
    const bool known = std::any_of(decision.set.begin(), decision.set.end(),
                                   [&](const auto& entry) { return entry.first == name; });
    if (!known) decision.set.emplace_back(name, "1");
    reasons.push_back(std::move(why));
  };

  if (!facts.egl_available) {
    fall_back("WEBKIT_DISABLE_COMPOSITING_MODE", "no EGL library could be loaded");
  }
  if (facts.nvidia_proprietary) {
    fall_back("WEBKIT_DISABLE_DMABUF_RENDERER",
              facts.display == DisplayKind::wayland
                  ? "NVIDIA's proprietary driver under Wayland (its DMA-BUF buffers stay blank or end the "
                    "connection to the compositor)"
                  : "NVIDIA's proprietary driver (its DMA-BUF buffers stay blank)");
  }
  // One openable node is enough to pass. This check and the next exclude each other, since this
  // one needs a node and the next needs none.
  if (!facts.render_nodes.empty() && facts.openable_render_nodes.empty()) {
    fall_back("WEBKIT_DISABLE_DMABUF_RENDERER",
              "no render node can be opened (" + joined(facts.render_nodes, ", ") + ")");
  }
  // Mesa's software renderer in the window as well as in the web process: the DMA-BUF frames never reach
  // the window, which stays blank or shows its first frame only.
  if (facts.render_nodes.empty() && facts.gdk_gl.find("disable") == std::string::npos) {
    fall_back("WEBKIT_DISABLE_DMABUF_RENDERER",
              "no render node while GTK draws with GL (" +
                  (facts.gdk_gl.empty() ? std::string("GDK_GL unset") : "GDK_GL=" + facts.gdk_gl) + ")");
  }
  if (!facts.virtual_gpu.empty()) {
    fall_back("WEBKIT_DISABLE_DMABUF_RENDERER", "virtual GPU " + facts.virtual_gpu);
  }

  if (!reasons.empty()) {
    decision.reason = joined(reasons, "; ");
  } else if (facts.render_nodes.empty()) {
    // GTK's GL is off then (see prepare_process_environment), and WebKit draws without a GPU on its own.
    decision.reason = "no render node, WebKit draws in software on its own";
  } else {
    // The openable list can't be empty here: nodes exist, and had none opened, the check above
    // would have added a reason.
    decision.reason = "render node " + joined(facts.openable_render_nodes, ", ") + " usable";
  }
  decision.reason += std::string(", ") + display_name(facts.display);
  return decision;
}

// For a QXL adapter under X11 with no other cause: "Renderer: WEBKIT_DISABLE_DMABUF_RENDERER=1
// (virtual GPU QXL, X11)".
std::string describe(const RendererDecision& decision) {
  std::string text = "Renderer: ";
  if (decision.by_user) return text + "as set by the user (" + decision.reason + ")";
  if (decision.set.empty()) {
    text += "WebKit's default";
  } else {
    std::vector<std::string> settings;
    for (const auto& [name, value] : decision.set) settings.push_back(name + "=" + value);
    text += joined(settings, " ");
  }
  return text + " (" + decision.reason + ")";
}

// Run prepare_process_environment first: on a machine without render nodes, GDK_GL would otherwise
// still read as unset here and bring in the DMA-BUF switch.
void choose_renderer() {
  const RendererDecision decision = decide_renderer(gather_renderer_facts());
  // The user's own values were left out of the decision, so nothing set here replaces one of them.
  for (const auto& [name, value] : decision.set) ::setenv(name.c_str(), value.c_str(), 0);
  logging::get("quorvane::gui::shell")->info("{}", describe(decision));
}

}  // namespace quorvane::gui::shell
