#pragma once

#include <QMainWindow>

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
