/*
 * Looks for a renderD* entry in the given directory. A missing or unreadable directory, or an
 * error while iterating, counts as no GPU.
 */
#include "app/render_device.hpp"

#include <string_view>
#include <system_error>

namespace ostrel::app {

bool hasGpuRenderDevice(const std::filesystem::path& driDirectory) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(driDirectory, error), end; !error && it != end;
       it.increment(error)) {
    if (std::string_view(it->path().filename().native()).starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace ostrel::app
