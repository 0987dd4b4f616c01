#include "app/window_front.hpp"

namespace ostrel::app {

void bringToFront(QWidget& window) {
  // Only the minimised flag goes: showNormal() would also undo maximised
  // and full screen.
  window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
  window.show();
  window.raise();
  window.activateWindow();
}

}  // namespace ostrel::app
