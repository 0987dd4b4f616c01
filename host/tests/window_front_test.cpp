/*
 * Tests bringToFront on widgets in each starting state. The window must end visible and no longer
 * minimised, while keeping a maximised or full-screen state, also when that window had been
 * minimised or hidden. It runs under the offscreen test main, so no display is needed.
 */
#include "app/window_front.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ostrel::app {
namespace {

TEST(BringToFront, ShowsTheWindowAndKeepsItsState) {
  struct Case {
    const char* name;
    std::function<void(QWidget&)> before;
    Qt::WindowStates after;
  };
  const Case cases[] = {
      {"normal", [](QWidget& w) { w.show(); }, Qt::WindowNoState},
      {"maximised", [](QWidget& w) { w.showMaximized(); }, Qt::WindowMaximized},
      {"full screen", [](QWidget& w) { w.showFullScreen(); }, Qt::WindowFullScreen},
      {"minimised", [](QWidget& w) { w.showMinimized(); }, Qt::WindowNoState},
      {"minimised from maximised",
       [](QWidget& w) {
         w.showMaximized();
         // Adding the minimised flag keeps the maximised one set, so the case checks that bringing
         // it back restores maximised.
         w.setWindowState(w.windowState() | Qt::WindowMinimized);
       },
       Qt::WindowMaximized},
      {"hidden", [](QWidget& w) { w.show(), w.hide(); }, Qt::WindowNoState},
      {"hidden while maximised", [](QWidget& w) { w.showMaximized(), w.hide(); },
       Qt::WindowMaximized},
  };
  for (const auto& c : cases) {
    QWidget window;
    c.before(window);
    bringToFront(window);
    EXPECT_TRUE(window.isVisible()) << c.name;
    // The active flag is masked out because activation depends on the platform and focus.
    EXPECT_EQ(window.windowState() & ~Qt::WindowActive, c.after) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::app
