#pragma once

#include <QHideEvent>
#include <QWidget>

namespace sylvarin {

// Whether a hide event means that a view goes away, so that its work under
// way is dropped. Neither a minimised window (a spontaneous hide) nor the
// main window hidden to the tray is a going away: the view comes back with
// its window, and work it dropped would leave it busy for good.
inline bool viewLeaves(const QWidget& view, const QHideEvent& event) {
  if (event.spontaneous()) return false;
  return view.isWindow() || view.window()->isVisible();
}

}  // namespace sylvarin
