/*
 * Checks that hasGpuRenderDevice goes by entry names in a device directory: a missing directory or
 * a lone cardN display node gives false, and a renderD128 entry gives true. Plain files stand in
 * for the nodes.
 */
#include "app/render_device.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace ostrel::app {
namespace {

TEST(RenderDevice, FoundOnlyWhenARenderNodeExists) {
  const auto root = std::filesystem::path(testing::TempDir()) / "ostrel-dri";
  std::filesystem::remove_all(root);
  EXPECT_FALSE(hasGpuRenderDevice(root)) << "missing directory";

  std::filesystem::create_directories(root / "by-path");
  std::ofstream(root / "card0").put('\0');
  EXPECT_FALSE(hasGpuRenderDevice(root)) << "a display device alone";

  std::ofstream(root / "renderD128").put('\0');
  EXPECT_TRUE(hasGpuRenderDevice(root));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace ostrel::app
