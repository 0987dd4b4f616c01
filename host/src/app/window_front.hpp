// Bringing the main window to the user when a second start hands over.
#pragma once

#include <QWidget>

namespace ostrel::app {

// Shows the window if it is hidden or minimised and gives it the focus,
// keeping its state otherwise: a maximised or full-screen window stays so.
void bringToFront(QWidget& window);

}  // namespace ostrel::app
