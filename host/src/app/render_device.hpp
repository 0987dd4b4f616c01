// Whether the machine has a GPU the window could draw with.
#pragma once

#include <filesystem>

namespace ostrel::app {

// True when the directory of direct-rendering devices holds a render node
// (renderD*), i.e. a GPU driver is present. Without one, OpenGL would run on
// Mesa's software rasteriser.
bool hasGpuRenderDevice(const std::filesystem::path& driDirectory = "/dev/dri");

}  // namespace ostrel::app
