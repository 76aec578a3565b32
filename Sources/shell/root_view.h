#pragma once

#include "state/app_state.h"
#include "ui/sheet_overlay.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QVariantAnimation;
class QGraphicsOpacityEffect;

namespace sylvarin {

class ChatSidebar;
class MainHeader;
class SheetHost;
class SheetOverlay;
class SidebarResizeHandle;
class SignInView;

// The whole content of the main window, derived from AppState: the sidebar
// (signed in, not collapsed) with its resize handle, the header in every
// state, and below it the progress view, the sign-in view, or the error
// banner over the current page. It presents the sheets and the arrangement
// conflict alert, forwards changes of `sound` and `forest`, and starts the
// session restore the first time it is shown (once per process).
class RootView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int sidebarAnimationMs = 220;

  explicit RootView(AppState& state, QWidget* parent = nullptr);
  ~RootView() override;

  enum class Content { Progress, SignedIn, SignIn };
  Content content() const;

  ChatSidebar* sidebar() const { return sidebar_; }
  SidebarResizeHandle* resizeHandle() const { return handle_; }
  MainHeader* header() const { return header_; }
  SignInView* signInView() const { return signIn_; }
  QWidget* page() const { return page_; }
  QWidget* banner() const { return banner_; }
  QLabel* bannerText() const { return bannerText_; }
  SheetHost* sheets() const { return sheets_; }
  QMessageBox* conflictAlert() const { return conflict_; }
  bool sidebarAnimating() const;
  bool restoreStarted() const { return restoreStarted_; }

  // The field a presented sheet is bound to; none when no sheet is up.
  std::optional<AppState::Field> presentedSheet() const { return presentedField_; }

  // The booking callback of the meeting organizer.
  void meetingBooked(const QString& conversation);

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void settle(const QSet<AppState::Field>& fields);
  void updateContent();
  void updateSidebar(bool animate);
  void placeHandle();
  void showLoadingStatus();
  void rebuildPage();
  void updateSheets();
  void updateConflict();

  AppState& state_;
  QWidget* sidebarSlot_;
  ChatSidebar* sidebar_ = nullptr;
  QGraphicsOpacityEffect* sidebarFade_ = nullptr;
  QVariantAnimation* sidebarAnimation_;
  SidebarResizeHandle* handle_;
  MainHeader* header_;
  QStackedWidget* stack_;
  QWidget* progress_;
  QProgressBar* progressBar_;
  QLabel* progressText_;
  QWidget* signedIn_;
  QWidget* banner_;
  QLabel* bannerText_;
  // The notices the banner shows now: Dismiss ends these and nothing raised
  // after they were drawn.
  QList<Notice> bannerNotices_;
  QWidget* pageHost_;
  QWidget* page_ = nullptr;
  std::optional<std::pair<sylvarin::Page, QUuid>> pageKey_;
  QWidget* signInHost_;
  SignInView* signIn_ = nullptr;
  SheetHost* sheets_;
  QPointer<SheetOverlay> sheet_;
  std::optional<AppState::Field> presentedField_;
  std::optional<CloudRecord> presentedRecord_;  // of a record's sheet
  QPointer<QMessageBox> conflict_;
  bool lastSound_;
  bool lastForest_;
  bool restoreStarted_ = false;
};

}  // namespace sylvarin
