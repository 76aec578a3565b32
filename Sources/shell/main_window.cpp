#include "shell/main_window.h"

#include "state/app_state.h"
#include "shell/root_view.h"

#include <QCloseEvent>

#include <algorithm>

namespace sylvarin {

MainWindow::MainWindow(AppState& state, QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(QStringLiteral("Sylvarin"));
  root_ = new RootView(state, this);
  setCentralWidget(root_);
  setMinimumSize(requestedMinimum);
  resize(requestedSize);
}

QSize MainWindow::minimumFor(const QRect& available) {
  return requestedMinimum.boundedTo(available.size());
}

QRect MainWindow::firstFrame(const QRect& available) {
  QRect frame(QPoint(0, 0), requestedSize.boundedTo(available.size()));
  frame.moveCenter(available.center());
  // Odd sizes round the centre a pixel out of the free area.
  frame.moveLeft(std::max(frame.left(), available.left()));
  frame.moveTop(std::max(frame.top(), available.top()));
  return frame;
}

void MainWindow::fitInto(const QRect& available) {
  if (available.isEmpty()) return;
  // The title bar and borders are the window manager's; before the first
  // show they are unknown (none), after it they are counted in.
  const QRect outer = frameGeometry();
  const QRect inner = geometry();
  const QMargins margins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                         outer.bottom() - inner.bottom());
  setMinimumSize(minimumFor(available.marginsRemoved(margins)));
  const QRect frame = firstFrame(available);
  setGeometry(frame.marginsRemoved(margins));
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (closing && !closing()) {
    event->ignore();
    return;
  }
  event->accept();
}

void MainWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange && minimizedChanged)
    minimizedChanged(windowState().testFlag(Qt::WindowMinimized));
  QMainWindow::changeEvent(event);
}

}  // namespace sylvarin
