/*
 * Checks both rendering decisions against tables of made-up machines. Each case builds its own
 * devices directory from empty files and passes the environment values as plain fields, so neither
 * the real /dev nor the process environment affects the result.
 */
#include "shell/rendering.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/testing.hpp"

namespace keldora::shell {
namespace {

// Makes `device` (a path below the devices directory, or none) as an empty file.
void add_device(const testing::TempDir& devices, const char* device) {
  // Leaves the directory empty, without even a "dri" folder in it.
  if (device == nullptr) return;
  const auto file = devices.path() / device;
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream creates the file and closes it at once; only the name matters to the code
  // under test.
  std::ofstream{file};
}

// The last three rows each set one variable, and the answer is false with or without a GPU, since
// a set variable rules out the automatic choice.
TEST(Rendering, PaintsOnTheCpuOnlyWithoutAGpuAndWithoutTheUsersChoice) {
  struct Case {
    const char* name;
    const char* device;  // a file made under the devices directory, or none
    const char* cpu_rendering;
    const char* no_compositing;
    bool cpu;
  } cases[] = {
      {"no device files at all", nullptr, nullptr, nullptr, true},
      {"a card without a render node (a display only)", "dri/card0", nullptr, nullptr, true},
      {"a DRM render node", "dri/renderD128", nullptr, nullptr, false},
      {"NVIDIA's driver", "nvidia0", nullptr, nullptr, false},
      {"the user asked for CPU rendering", "dri/renderD128", "1", nullptr, false},
      {"the user turned it off", nullptr, "0", nullptr, false},
      {"the user turned compositing off", nullptr, nullptr, "1", false},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so a device from one row can't be found by the next.
    testing::TempDir devices;
    add_device(devices, c.device);
    EXPECT_EQ(wants_cpu_rendering({.devices = devices.path(),
                                   .cpu_rendering = c.cpu_rendering,
                                   .no_compositing = c.no_compositing}),
              c.cpu)
        << c.name;
  }
}

TEST(Rendering, CompositesOnlyWhatChangedWithoutAGpu) {
  struct Case {
    const char* name;
    const char* device;  // a file made under the devices directory, or none
    bool damage_only;
  } cases[] = {
      {"no device files at all", nullptr, true},
      {"a card without a render node (a display only)", "dri/card0", true},
      {"a DRM render node", "dri/renderD128", false},
      {"NVIDIA's driver", "nvidia0", false},
  };
  for (const auto& c : cases) {
    testing::TempDir devices;
    add_device(devices, c.device);
    EXPECT_EQ(wants_damage_compositing({.devices = devices.path()}), c.damage_only) << c.name;
  }
}

}  // namespace
}  // namespace keldora::shell
