#include "shell/application_delegate.h"

#include "agent/views/permission_sheet_view.h"
#include "state/app_state.h"
#include "ui/brand.h"
#include "shell/main_window.h"
#include "ui/reduce_motion.h"
#include "shell/root_view.h"
#include "ui/type_scale.h"
#include "cloud/cloud_client.h"
#include "cloud/credential_store.h"
#include "platform/spawn.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sylvarin {

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// The standard editing command goes to the focused widget, or the nearest
// parent that has it (text fields and the graph view have these slots).
void sendToFocus(const char* slot) {
  for (QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget()) {
    const QByteArray signature = QByteArray(slot) + "()";
    if (w->metaObject()->indexOfMethod(signature.constData()) >= 0) {
      QMetaObject::invokeMethod(w, slot);
      return;
    }
  }
}

}  // namespace

ApplicationDelegate::ApplicationDelegate() : ApplicationDelegate(nullptr, nullptr) {}

ApplicationDelegate::ApplicationDelegate(std::unique_ptr<Cloud> cloud, std::unique_ptr<AppState> state,
                                         QObject* parent)
    : QObject(parent),
      // exit rather than quit: quit would first ask every window to close.
      terminate([] { QCoreApplication::exit(0); }),
      trayAvailable_(QSystemTrayIcon::isSystemTrayAvailable()) {
  cloud_ = cloud ? std::move(cloud) : std::make_unique<Cloud>(CredentialStore::keychain());
  state_ = state ? std::move(state) : std::make_unique<AppState>(cloud_.get(), nullptr, true);
  state_->systemReducesMotion = [] { return ReduceMotion::on(); };
  state_->chooseFolder = [this]() -> std::optional<QString> {
    // The home folder, not wherever the program was started from (often
    // the build tree or "/").
    const QString folder = QFileDialog::getExistingDirectory(window_.data(), QStringLiteral("Choose a project folder"),
                                                             QDir::homePath(), QFileDialog::ShowDirsOnly);
    if (folder.isEmpty()) return std::nullopt;
    return folder;
  };
  state_->applicationActive = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
}

ApplicationDelegate::~ApplicationDelegate() {
  delete window_.data();
  if (signals_) {
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
  }
}

MainWindow* ApplicationDelegate::window() const { return window_; }

bool ApplicationDelegate::closeHides() const { return trayAvailable_; }

void ApplicationDelegate::applicationDidFinishLaunching() {
  // A missing font leaves the system font in its place.
  TypeScale::registerApplicationFont();
  QApplication::setFont(TypeScale::native(14, QFont::Normal));
  installPermissionSheetWindows();
  window_ = new MainWindow(*state_);
  window_->closing = [this] { return windowClosing(); };
  window_->minimizedChanged = [this](bool minimized) {
    if (minimized)
      quiet();
    else
      resumeUnlessAway(QGuiApplication::applicationState() == Qt::ApplicationActive);
  };
  if (QScreen* screen = window_->screen()) window_->fitInto(screen->availableGeometry());
  buildMenus();
  if (trayAvailable_ && QSystemTrayIcon::isSystemTrayAvailable()) buildTray();
  connect(qApp, &QGuiApplication::applicationStateChanged, this, &ApplicationDelegate::activationChanged);
  // The desktop session ending asks the application to save: quit in order.
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { requestQuit(); });
  window_->show();
  // Shown, the window knows its frame (title bar, borders): the whole frame
  // goes on the screen.
  if (QScreen* screen = window_->screen()) window_->fitInto(screen->availableGeometry());
  window_->raise();
  window_->activateWindow();
}

void ApplicationDelegate::buildMenus() {
  QMenuBar* bar = window_->menuBar();
  QPointer<ApplicationDelegate> self(this);

  // The application menu of the other platform is where a Linux user looks:
  // quitting last in "File", the about box in "Help".
  QMenu* file = bar->addMenu(QStringLiteral("File"));
  QAction* quit = file->addAction(QStringLiteral("Quit Sylvarin"), this, [this] { requestQuit(); });
  // Spelled out: the platform's standard Quit binding is empty where no
  // desktop theme supplies one.
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quit->setShortcutContext(Qt::ApplicationShortcut);
  // A modal window blocks the menu's shortcut; quitting must work from
  // every window.
  qApp->installEventFilter(this);

  QMenu* edit = bar->addMenu(QStringLiteral("Edit"));
  struct EditItem {
    const char* title;
    QKeySequence key;
    const char* slot;
  };
  const EditItem items[] = {
      {"Undo", QKeySequence::Undo, "undo"},
      {"Redo", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), "redo"},
      {"Cut", QKeySequence::Cut, "cut"},
      {"Copy", QKeySequence::Copy, "copy"},
      {"Paste", QKeySequence::Paste, "paste"},
      {"Select All", QKeySequence::SelectAll, "selectAll"},
  };
  for (const EditItem& item : items) {
    QAction* action = edit->addAction(QString::fromLatin1(item.title));
    action->setShortcut(item.key);
    const char* slot = item.slot;
    connect(action, &QAction::triggered, this, [slot] { sendToFocus(slot); });
  }

  QMenu* graph = bar->addMenu(QStringLiteral("Graph"));
  graph->setObjectName(QStringLiteral("graphMenu"));
  graph->addAction(QStringLiteral("Add entity"), this, [self] {
    if (!self || !self->state_->authenticated()) return;
    self->state_->setNewEntityVarrow(QString());
    self->state_->setNewEntity(true);
  });
  graph->addAction(QStringLiteral("Add varrow"), this, [self] {
    if (!self || !self->state_->authenticated()) return;
    self->state_->setNewVarrowParent(QStringLiteral("wendrel"));
    self->state_->setNewVarrow(true);
  });
  graph->addAction(QStringLiteral("Find entities"), this, [self] {
    if (!self || !self->state_->authenticated()) return;
    // The whole workspace: the menu belongs to no card, and the empty scope
    // would find only the entities that have no varrow.
    self->state_->setFindVarrow(WorkspaceSnapshot::rootId);
    self->state_->setFindingEntities(true);
  });
  graph->addSeparator();
  graph->addAction(QStringLiteral("Fit"), this, [self] {
    if (self) self->state_->scene().fit(true);
  });
  graph->addAction(QStringLiteral("Auto arrange"), this, [self] {
    if (self) self->state_->arrangeGraph();
  });

  QMenu* help = bar->addMenu(QStringLiteral("Help"));
  help->addAction(QStringLiteral("About Sylvarin"), this, [this] {
    QMessageBox::about(window_, QStringLiteral("About Sylvarin"),
                       QStringLiteral("Sylvarin %1").arg(QCoreApplication::applicationVersion()));
  });
}

bool ApplicationDelegate::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && QApplication::activeModalWidget()) {
    const auto* key = static_cast<const QKeyEvent*>(event);
    if (key->keyCombination() == QKeyCombination(Qt::ControlModifier, Qt::Key_Q)) {
      requestQuit();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

void ApplicationDelegate::buildTray() {
  // The application's icon (the desktop entry's), the brand mark without one.
  const QIcon icon = QGuiApplication::windowIcon().isNull() ? QIcon(Brand::defaultFile()) : QGuiApplication::windowIcon();
  tray_ = new QSystemTrayIcon(icon, this);
  tray_->setToolTip(QStringLiteral("Sylvarin"));
  auto* menu = new QMenu(window_);
  menu->addAction(QStringLiteral("Show Sylvarin"), this, [this] { reopen(); });
  menu->addAction(QStringLiteral("Quit Sylvarin"), this, [this] { requestQuit(); });
  tray_->setContextMenu(menu);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) reopen();
  });
  tray_->show();
}

bool ApplicationDelegate::windowClosing() {
  if (quitting_) return true;
  quiet();
  if (closeHides()) return true;
  // Without a tray nothing could bring a hidden window back: closing quits.
  requestQuit();
  return false;
}

void ApplicationDelegate::quiet() {
  state_->scene().setPaused(true);
  state_->syncAudio(false);
}

void ApplicationDelegate::resumeUnlessAway(bool active) {
  state_->scene().setPaused(state_->page() != Page::Graph);
  state_->syncAudio(active);
}

void ApplicationDelegate::activationChanged(Qt::ApplicationState applicationState) {
  if (quitting_) return;
  if (applicationState == Qt::ApplicationActive) {
    resumeUnlessAway(true);
    return;
  }
  // A drag that loses the application ends here, with the arrow restored.
  state_->scene().cancelPointer();
  while (QGuiApplication::overrideCursor()) QGuiApplication::restoreOverrideCursor();
  quiet();
}

void ApplicationDelegate::reopen() {
  if (window_) {
    window_->show();
    window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->raise();
    window_->activateWindow();
  }
  resumeUnlessAway(true);
}

void ApplicationDelegate::requestQuit() {
  if (quitting_) return;
  quitting_ = true;
  spawn([](QPointer<ApplicationDelegate> self) -> QCoro::Task<> {
    if (!self) co_return;
    co_await self->state_->shutdown();
    if (!self) co_return;
    emit self->quitFinished();
    if (self && self->terminate) self->terminate();
  }(this));
}

void ApplicationDelegate::handleTerminationSignals() {
  if (signals_) return;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
  ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
  signals_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
  connect(signals_, &QSocketNotifier::activated, this, [this] {
    char buffer[16];
    [[maybe_unused]] ssize_t got = ::read(signalPipe[0], buffer, sizeof buffer);
    requestQuit();
  });
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  // The end of the terminal or the desktop session: the same orderly quit.
  ::sigaction(SIGHUP, &action, nullptr);
}

}  // namespace sylvarin
