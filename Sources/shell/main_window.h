#pragma once

#include <QMainWindow>
#include <QRect>
#include <QSize>

#include <functional>

namespace sylvarin {

class AppState;
class RootView;

// The one main window: 1400 by 900 at first, at least 900 by 640, titled
// "Sylvarin", hosting the root view. It is kept when closed; what closing
// means is the delegate's decision.
class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(AppState& state, QWidget* parent = nullptr);

  RootView* rootView() const { return root_; }

  // The size the window asks for and the least it may be made.
  static constexpr QSize requestedSize{1400, 900};
  static constexpr QSize requestedMinimum{900, 640};

  // The first frame on a screen whose free area is `available`: the
  // requested size clamped to that area, centred in it. The window manager
  // keeps a new window on the screen on the platform this stands in for;
  // here a 1400 by 900 window on a small or scaled screen would open with
  // its menu bar and header off the screen.
  static QRect firstFrame(const QRect& available);
  // The least size on that screen: the requested one, lowered to fit.
  static QSize minimumFor(const QRect& available);
  // Places the window's first frame on `available` (its screen's free area).
  void fitInto(const QRect& available);

  // Set by the delegate: called when the owner closes the window; answers
  // whether the window may go away (hidden), else the close is ignored.
  std::function<bool()> closing;
  std::function<void(bool minimized)> minimizedChanged;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  RootView* root_;
};

}  // namespace sylvarin
