#include "shell/main_window.h"

#include "state/app_state.h"
#include "shell/root_view.h"

#include <QCloseEvent>

namespace sylvarin {

MainWindow::MainWindow(AppState& state, QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(QStringLiteral("Sylvarin"));
  root_ = new RootView(state, this);
  setCentralWidget(root_);
  setMinimumSize(900, 640);
  resize(1400, 900);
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
