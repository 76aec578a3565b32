#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class QMenuBar;
class QSocketNotifier;
class QSystemTrayIcon;

namespace sylvarin {

class AppState;
class Cloud;
class MainWindow;
class SingleInstance;

// The top of the application: owns the root cloud client, the state and the
// main window; builds the menus; keeps the scene and the sounds quiet while
// nobody looks; and quits in order, after AppState::shutdown.
class ApplicationDelegate : public QObject {
  Q_OBJECT

 public:
  // `cloud` and `state` are made by the delegate when not given (tests give
  // their own).
  ApplicationDelegate();
  ApplicationDelegate(std::unique_ptr<Cloud> cloud, std::unique_ptr<AppState> state, QObject* parent = nullptr);
  ~ApplicationDelegate() override;

  AppState& state() const { return *state_; }
  MainWindow* window() const;
  QSystemTrayIcon* tray() const { return tray_; }

  // Registers the font, makes and shows the window, installs the menus.
  void applicationDidFinishLaunching();
  // Quits through the ordered shutdown; a second request while one runs is
  // ignored.
  void requestQuit();
  bool quitting() const { return quitting_; }
  // Brings the window back (second launch, tray).
  void reopen();
  // Listens for SIGTERM, SIGINT and SIGHUP and quits in order on each.
  void handleTerminationSignals();

  // Whether closing the window hides it (a tray exists) or quits.
  bool closeHides() const;
  // Ends the event loop once the shutdown ran; tests that have no running
  // loop replace it (exit would stop every later loop of the process).
  std::function<void()> terminate;
  void setTrayAvailable(bool available) { trayAvailable_ = available; }

 signals:
  void quitFinished();

 private:
  void buildMenus();
  void buildTray();
  bool windowClosing();
  void quiet();
  void resumeUnlessAway(bool active);
  void activationChanged(Qt::ApplicationState state);
  // Ctrl+Q while a modal window (the About box, a file chooser) blocks the
  // main window, whose menu shortcut Qt then does not fire.
  bool eventFilter(QObject* watched, QEvent* event) override;

  std::unique_ptr<Cloud> cloud_;
  std::unique_ptr<AppState> state_;
  QPointer<MainWindow> window_;
  QSystemTrayIcon* tray_ = nullptr;
  QSocketNotifier* signals_ = nullptr;
  bool trayAvailable_;
  bool quitting_ = false;
};

}  // namespace sylvarin
