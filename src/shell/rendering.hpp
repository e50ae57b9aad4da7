#pragma once
// How the window's web view draws. WebKit paints with Skia on the GPU by default. On a machine
// without a GPU device that GPU is Mesa's software rasteriser, where every drawing operation
// becomes a shader run on the CPU, and Skia's own CPU rasteriser is several times faster (a pan
// across 60 service cards under Xvfb: about 3 frames per second against 15; see
// bench/shell/canvas_frames.mjs). No GTK or WebKit types here.
#include <filesystem>
#include <string_view>

namespace keldora::shell {

struct RenderingSetting {
  // Where device files are: /dev, or a test's directory.
  std::filesystem::path devices = "/dev";
  // WEBKIT_SKIA_ENABLE_CPU_RENDERING and WEBKIT_DISABLE_COMPOSITING_MODE as found: a choice the
  // user made is kept.
  const char* cpu_rendering = nullptr;
  const char* no_compositing = nullptr;
};

// Whether the web view should paint with Skia's CPU rasteriser: no DRM render node and no NVIDIA
// device (so no GPU to paint with), and the user chose neither way.
[[nodiscard]] bool wants_cpu_rendering(const RenderingSetting& setting);

// Whether the window's compositor should redraw only what changed in a frame (WebKit's
// UseDamagingInformationForCompositing feature, off by default): on a machine without a GPU
// device the compositor runs on Mesa's software rasteriser, where redrawing the whole window for
// every frame took about a quarter of the CPU time of a pan across the service canvas, and made
// a frame of a small change (a scrollbar, a caret) cost as much as one of the pan.
[[nodiscard]] bool wants_damage_compositing(const RenderingSetting& setting);

// Sets WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 when wants_cpu_rendering says so for this machine and
// environment. Before WebKit starts and before any other thread runs (it writes the environment,
// which WebKit's processes inherit).
void choose_rendering();

}  // namespace keldora::shell
