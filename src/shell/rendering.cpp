/*
 * Looks for GPU device files and, when there are none and the environment holds no choice,
 * switches WebKit to CPU painting.
 */
#include "shell/rendering.hpp"

#include <cstdlib>
#include <system_error>

namespace keldora::shell {
namespace {

constexpr const char* kCpuRendering = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
constexpr const char* kNoCompositing = "WEBKIT_DISABLE_COMPOSITING_MODE";

// A render node is what Mesa's hardware drivers open; NVIDIA's own driver has its device files.
bool has_gpu_device(const std::filesystem::path& devices) {
  // Takes the error of a missing "dri" directory, which then lists as empty instead of throwing.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(devices / "dri", error)) {
    // "renderD128" counts, "card0" does not.
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return std::filesystem::exists(devices / "nvidia0", error);
}

}  // namespace

bool wants_cpu_rendering(const RenderingSetting& setting) {
  // Being set is what counts, not the value: even "0" keeps the user's choice.
  if (setting.cpu_rendering != nullptr || setting.no_compositing != nullptr) return false;
  return !has_gpu_device(setting.devices);
}

// Depends on the devices alone; the two environment values play no part.
bool wants_damage_compositing(const RenderingSetting& setting) {
  return !has_gpu_device(setting.devices);
}

void choose_rendering() {
  if (wants_cpu_rendering({.cpu_rendering = std::getenv(kCpuRendering),
                           .no_compositing = std::getenv(kNoCompositing)})) {
    ::setenv(kCpuRendering, "1", 0);
  }
}

}  // namespace keldora::shell
