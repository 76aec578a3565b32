/*
 * Turns the application state into the widgets inside the main window. The constructor builds a
 * lasting frame: a slot for the sidebar beside a column that holds the header and a stack of
 * progress, signed-in and sign-in views. After that the settled signal drives settle(), which
 * compares the state with what is on screen and creates, replaces or drops the sidebar, page,
 * sheet and conflict alert. Answers such as a dismissed banner or a closed sheet go the other way:
 * they change AppState, and the screen follows when it next settles.
 */
#include "shell/root_view.h"

#include "shell/chat_sidebar.h"
#include "ui/file_dialog_picker.h"
#include "shell/graph_page.h"
#include "shell/main_header.h"
#include "ui/palette.h"
#include "ui/plain_label.h"
#include "ui/reduce_motion.h"
#include "ui/sheet_overlay.h"
#include "shell/sidebar_resize_handle.h"
#include "shell/sign_in_view.h"
#include "calendar/views/calendar_page.h"
#include "calendar/views/meeting_organizer_view.h"
#include "chat/views/chat_page.h"
#include "mailboxes/views/linkedin_page.h"
#include "mailboxes/views/mail_page.h"
#include "organisation/views/find_entities_page.h"
#include "organisation/views/group_manager.h"
#include "organisation/views/varrow_page.h"
#include "platform/spawn.h"
#include "records/views/entity_page.h"
#include "settings/views/settings_page.h"
#include "tasks/views/task_page.h"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVariantAnimation>
#include <QVBoxLayout>

namespace sylvarin {

using Field = AppState::Field;

// Sound and forest are seeded from the current state, so settle() forwards only a change made
// after construction. Sheets and the conflict alert are not looked at here; they wait for the
// first settle.
RootView::RootView(AppState& state, QWidget* parent)
    : QWidget(parent), state_(state), lastSound_(state.sound()), lastForest_(state.forest()) {
  setObjectName(QStringLiteral("rootView"));
  // No least size of its own: the window has one, bounded by the screen (a
  // small screen at scale 2 is smaller than the window's wish), and the
  // content gives way to whatever the window is.
  // The composer's "Add files" opens a file dialog over this window.
  state_.attachments().setFilePicker(std::make_shared<FileDialogPicker>(this));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  // The slot outlives the sidebar inside it. Its fixed width is what the slide changes, so
  // ChatSidebar itself can be made and dropped freely.
  sidebarSlot_ = new QWidget(this);
  auto* slotLayout = new QHBoxLayout(sidebarSlot_);
  slotLayout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(sidebarSlot_);

  auto* column = new QWidget(this);
  auto* columnLayout = new QVBoxLayout(column);
  columnLayout->setContentsMargins(0, 0, 0, 0);
  columnLayout->setSpacing(0);
  header_ = new MainHeader(state_, column);
  columnLayout->addWidget(header_);
  stack_ = new QStackedWidget(column);
  columnLayout->addWidget(stack_, 1);
  // Only the column has a stretch factor, so it takes whatever width the slot leaves.
  layout->addWidget(column, 1);

  progress_ = new QWidget(stack_);
  auto* progressLayout = new QVBoxLayout(progress_);
  progressLayout->addStretch(1);
  progressBar_ = new QProgressBar(progress_);
  // An equal minimum and maximum make the bar a busy indicator without a percentage.
  progressBar_->setRange(0, 0);
  progressBar_->setTextVisible(false);
  progressBar_->setFixedWidth(160);
  progressLayout->addWidget(progressBar_, 0, Qt::AlignHCenter);
  // What the bar waits for, in words and for a screen reader.
  const QColor muted = Palette::muted();
  progressText_ = plainLabel(QString(), progress_, &muted);
  progressText_->setAlignment(Qt::AlignHCenter);
  progressText_->setWordWrap(true);
  progressLayout->addSpacing(10);
  progressLayout->addWidget(progressText_, 0, Qt::AlignHCenter);
  progressLayout->addStretch(1);
  // settle() refreshes this text only when LoadingStatus changes, so the first text has to be set
  // here.
  showLoadingStatus();
  stack_->addWidget(progress_);

  signedIn_ = new QWidget(stack_);
  auto* signedInLayout = new QVBoxLayout(signedIn_);
  signedInLayout->setContentsMargins(0, 0, 0, 0);
  signedInLayout->setSpacing(0);
  banner_ = new QWidget(signedIn_);
  auto* bannerLayout = new QHBoxLayout(banner_);
  bannerLayout->setContentsMargins(12, 8, 12, 8);
  bannerText_ = new QLabel(banner_);
  // Notices are shown literally; with automatic format detection, markup in one would be rendered.
  bannerText_->setTextFormat(Qt::PlainText);
  bannerText_->setWordWrap(true);
  QPalette accent = bannerText_->palette();
  accent.setColor(QPalette::WindowText, Palette::accent());
  bannerText_->setPalette(accent);
  auto* dismiss = new QPushButton(QStringLiteral("Dismiss"), banner_);
  connect(dismiss, &QPushButton::clicked, this, [this] { state_.dismissNotices(bannerNotices_); });
  bannerLayout->addWidget(bannerText_, 1);
  bannerLayout->addWidget(dismiss);
  signedInLayout->addWidget(banner_);
  // Holds one page at a time; rebuildPage() takes the old one out before it adds the next.
  pageHost_ = new QWidget(signedIn_);
  auto* pageLayout = new QVBoxLayout(pageHost_);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  signedInLayout->addWidget(pageHost_, 1);
  stack_->addWidget(signedIn_);

  signInHost_ = new QWidget(stack_);
  auto* signInLayout = new QVBoxLayout(signInHost_);
  signInLayout->setContentsMargins(0, 0, 0, 0);
  stack_->addWidget(signInHost_);

  // The handle is a child of this view and not part of the layout, so that it can straddle the
  // sidebar's edge; placeHandle() positions it by hand. It reaches the width through these two
  // functions.
  handle_ = new SidebarResizeHandle([this] { return state_.sidebarWidth(); },
                                    [this](double width) { state_.setSidebarWidth(width); }, this);

  sidebarAnimation_ = new QVariantAnimation(this);
  sidebarAnimation_->setDuration(sidebarAnimationMs);
  QEasingCurve easeInOut(QEasingCurve::BezierSpline);
  // The curve starts and ends slowly. The last point has to be (1, 1), or the slide would not end
  // on its end value.
  easeInOut.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
  sidebarAnimation_->setEasingCurve(easeInOut);
  connect(sidebarAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    const double t = value.toDouble();
    // The animated value is a share of the sidebar's width, not a pixel count: at a width of 245,
    // a value of 0.4 gives 98 pixels. The width is read at each step, so a change during the slide
    // counts at once.
    sidebarSlot_->setFixedWidth(static_cast<int>(std::lround(state_.sidebarWidth() * t)));
    if (sidebarFade_) sidebarFade_->setOpacity(t);
    placeHandle();
  });
  // The slide only changes width and opacity. Dropping a collapsed sidebar, switching the fade off
  // and showing the handle again are left to this closing call, which goes by the state of that
  // moment.
  connect(sidebarAnimation_, &QVariantAnimation::finished, this, [this] { updateSidebar(false); });

  sheets_ = new SheetHost(this);
  // A sheet whose opener is gone hands the focus to the page, not the header.
  sheets_->setPage([this]() -> QWidget* { return stack_->currentWidget() == signedIn_ ? pageHost_ : stack_->currentWidget(); });
  connect(&state_, &AppState::settled, this, &RootView::settle);
  updateSidebar(false);
  updateContent();
}

RootView::~RootView() = default;

// Answers from the stack itself, so it tells what is displayed even if the state has moved on and
// not yet settled.
RootView::Content RootView::content() const {
  if (stack_->currentWidget() == progress_) return Content::Progress;
  if (stack_->currentWidget() == signedIn_) return Content::SignedIn;
  return Content::SignIn;
}

bool RootView::sidebarAnimating() const { return sidebarAnimation_->state() == QAbstractAnimation::Running; }

void RootView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Restoring again on a later show would re-accept a live session and tear
  // down its state; the saved session is restored once per process.
  if (restoreStarted_) return;
  // Set before the restore is started, so that another show event cannot start a second one while
  // the first still runs.
  restoreStarted_ = true;
  spawn(state_.restore());
}

void RootView::showLoadingStatus() {
  progressText_->setText(state_.loadingStatus());
  // The bar draws no text of its own, so a screen reader gets the status as its name.
  progressBar_->setAccessibleName(state_.loadingStatus());
}

// The set of changed fields decides only about the loading text and the sidebar. The other steps
// run at each settle and find out for themselves whether anything differs from what they last
// drew, so they must stay cheap and harmless to repeat.
void RootView::settle(const QSet<Field>& fields) {
  if (fields.contains(Field::LoadingStatus)) showLoadingStatus();
  if (fields.contains(Field::Sidebar) || fields.contains(Field::Authenticated) ||
      fields.contains(Field::SidebarWidth)) {
    // Only a change of `sidebar` itself slides; an acceptance shows it at once.
    const bool animate = fields.contains(Field::Sidebar) && !fields.contains(Field::Authenticated) &&
                         state_.authenticated() && !ReduceMotion::on();
    updateSidebar(animate);
  }
  updateContent();
  if (state_.sound() != lastSound_) {
    // The new value is stored before the call, so a settle reached from inside it would not
    // forward the same change twice. The same holds for the forest below.
    lastSound_ = state_.sound();
    state_.syncAudio();
  }
  if (state_.forest() != lastForest_) {
    lastForest_ = state_.forest();
    state_.applyFilter();
  }
  updateSheets();
  updateConflict();
}

// Brings the slot in line with the state, either by starting a slide or at once. A collapsing
// sidebar is kept until its slide has finished, since it is still on screen. The opacity effect is
// enabled only for the slide.
void RootView::updateSidebar(bool animate) {
  const bool shown = state_.authenticated() && state_.sidebar();
  if (shown && !sidebar_) {
    sidebar_ = new ChatSidebar(state_, sidebarSlot_);
    sidebarFade_ = new QGraphicsOpacityEffect(sidebar_);
    sidebarFade_->setOpacity(1);
    sidebarFade_->setEnabled(false);
    sidebar_->setGraphicsEffect(sidebarFade_);
    sidebarSlot_->layout()->addWidget(sidebar_);
  }
  if (animate && sidebar_) {
    // A slide starts from the present width, so reversing one midway does not jump: a slot 98
    // pixels wide with a sidebar width of 245 starts at 0.4. The lower bound of 1 prevents a
    // division by zero, and the clamp below covers a slot wider than the stored width.
    const double from = sidebarSlot_->width() / std::max(1.0, state_.sidebarWidth());
    // Stopping short of the end does not emit finished, so the interrupted slide cannot trigger
    // the closing update.
    sidebarAnimation_->stop();
    sidebarFade_->setEnabled(true);
    sidebarAnimation_->setStartValue(std::clamp(from, 0.0, 1.0));
    sidebarAnimation_->setEndValue(shown ? 1.0 : 0.0);
    sidebarAnimation_->start();
    handle_->setVisible(false);
    return;
  }
  // An immediate update must not cut a running slide short. It is dropped here, and the finished
  // signal brings the slot up to date.
  if (sidebarAnimating()) return;
  if (!shown && sidebar_) {
    sidebar_->hide();
    sidebar_->setParent(nullptr);
    // Deleted later, because the call may come from a signal of a control inside the sidebar. The
    // effect belongs to the sidebar and goes with it, so both pointers are cleared together; the
    // slide's value handler tests the second one.
    sidebar_->deleteLater();
    sidebar_ = nullptr;
    sidebarFade_ = nullptr;
  }
  if (sidebarFade_) sidebarFade_->setEnabled(false);
  // Zero while collapsed, which is also where the next opening slide then starts from.
  sidebarSlot_->setFixedWidth(shown ? static_cast<int>(std::lround(state_.sidebarWidth())) : 0);
  sidebarSlot_->setVisible(shown);
  handle_->setVisible(shown);
  placeHandle();
}

// Centres the handle on the slot's right edge, half its thickness to each side, over the full
// height. It is raised so that the sidebar and the column beside it do not cover it.
void RootView::placeHandle() {
  handle_->setGeometry(sidebarSlot_->width() - SidebarResizeHandle::thickness / 2, 0,
                       SidebarResizeHandle::thickness, height());
  handle_->raise();
}

void RootView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // No layout manages the handle, so its height has to follow the view here.
  placeHandle();
}

void RootView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::white);
}

// Loading comes before the signed-in state: the progress view covers both others while it lasts. A
// sign-in view is dropped once a session is shown, so the next sign-out starts with a fresh one.
void RootView::updateContent() {
  if (state_.loading()) {
    stack_->setCurrentWidget(progress_);
  } else if (state_.authenticated()) {
    if (signIn_) {
      signIn_->hide();
      signIn_->setParent(nullptr);
      signIn_->deleteLater();
      signIn_ = nullptr;
    }
    // The whole program's notices and the open page's, never a run's (its
    // conversation tells it) nor another page's.
    bannerNotices_ = state_.notices().banner(state_.page());
    const QString shown = Notices::joined(bannerNotices_);
    banner_->setVisible(!shown.isEmpty());
    bannerText_->setText(shown);
    stack_->setCurrentWidget(signedIn_);
  } else {
    if (!signIn_) {
      signIn_ = new SignInView(state_, signInHost_);
      signInHost_->layout()->addWidget(signIn_);
    }
    stack_->setCurrentWidget(signInHost_);
  }
  // Runs in each of the three states. A sign-out therefore drops the page, and a page may be built
  // while the progress view still covers it.
  rebuildPage();
}

void RootView::rebuildPage() {
  if (!state_.authenticated()) {
    // The next session builds its page anew.
    if (page_) {
      page_->hide();
      page_->setParent(nullptr);
      page_->deleteLater();
      page_ = nullptr;
    }
    pageKey_.reset();
    return;
  }
  // The session token is part of the key: the same page under a new token is built anew, so no
  // widget carries over from one session to the next. Within a session, settling on the same page
  // keeps its widget.
  const std::pair<sylvarin::Page, QUuid> key{state_.page(), state_.sessionToken()};
  if (pageKey_ == key && page_) return;
  pageKey_ = key;
  if (page_) {
    page_->hide();
    page_->setParent(nullptr);
    page_->deleteLater();
  }
  // A new Page value needs its own case. Without one, page_ would still point to the widget just
  // released above, and that would be added to the host again.
  switch (state_.page()) {
    case sylvarin::Page::Graph: page_ = new GraphPage(state_, pageHost_); break;
    case sylvarin::Page::Tasks: page_ = new TaskPage(state_, pageHost_); break;
    case sylvarin::Page::Mail: page_ = new MailPage(state_, pageHost_); break;
    case sylvarin::Page::Calendar: page_ = new CalendarPage(state_, pageHost_); break;
    case sylvarin::Page::LinkedIn: page_ = new LinkedInPage(state_, pageHost_); break;
    case sylvarin::Page::Settings: page_ = new SettingsPage(state_, pageHost_); break;
    case sylvarin::Page::Chat: {
      std::shared_ptr<Cloud> client = state_.scopedCloud();
      // Without a scoped client in the state, one is made from the general cloud object, bound to
      // the present identity and account.
      if (!client) client = Cloud::scoped(state_.cloud(), Cloud::SessionBinding{state_.identity(), state_.account()});
      page_ = new ChatPage(state_, client, state_.attachments(), pageHost_);
      break;
    }
  }
  pageHost_->layout()->addWidget(page_);
  page_->show();
}

// Works in three steps: find the field that wants a sheet, close the present sheet if it no longer
// matches, then open the wanted one. Closing and opening can both happen in one call.
void RootView::updateSheets() {
  // One sheet at a time, in a fixed order when several fields are set.
  auto wanted = [this]() -> std::optional<Field> {
    // The order is the priority. With both a selected entity and a new entity set, the selected
    // one is shown first; closing it clears its field, and a later settle presents the other.
    if (state_.selectedEntity()) return Field::SelectedEntity;
    if (state_.meetingEntity()) return Field::MeetingEntity;
    if (state_.selectedVarrow()) return Field::SelectedVarrow;
    if (state_.newEntity()) return Field::NewEntity;
    if (state_.newVarrow()) return Field::NewVarrow;
    if (state_.findingEntities()) return Field::FindingEntities;
    if (state_.managingGroups()) return Field::ManagingGroups;
    return std::nullopt;
  }();
  // A sheet shows the current value of its field: another record in the same
  // field replaces the sheet.
  const std::optional<CloudRecord> record = [this, &wanted]() -> std::optional<CloudRecord> {
    if (wanted == Field::SelectedEntity) return state_.selectedEntity();
    if (wanted == Field::MeetingEntity) return state_.meetingEntity();
    if (wanted == Field::SelectedVarrow) return state_.selectedVarrow();
    return std::nullopt;
  }();
  // The entity sheet is keyed by the record's id: the same entity read anew
  // keeps its sheet, page and editor.
  const bool sameRecord = wanted == Field::SelectedEntity && presentedField_ == Field::SelectedEntity && record &&
                          presentedRecord_ && record->id() == presentedRecord_->id();
  // For a meeting or varrow sheet any difference in the record replaces the sheet; for the entity
  // sheet only another id does. The fields without a record compare as equal, empty against empty.
  // The marks are reset here because the next check opens a sheet only when none is presented.
  if (presentedField_ && (wanted != presentedField_ || (record != presentedRecord_ && !sameRecord))) {
    presentedField_.reset();
    presentedRecord_.reset();
    if (sheet_) sheets_->close(sheet_);
    sheet_.clear();
  }
  if (!wanted || presentedField_) return;
  QWidget* content = nullptr;
  // Undoes the field that asked for the sheet. It runs when the sheet is closed; if the field
  // stayed set, the next settle would open the sheet again.
  std::function<void()> clear;
  switch (*wanted) {
    case Field::SelectedEntity:
      content = new EntityPage(state_, state_.selectedEntity());
      clear = [this] { state_.setSelectedEntity(std::nullopt); };
      break;
    case Field::MeetingEntity: {
      // The organizer may report a booking after this view is gone, so the callback holds a
      // guarded pointer.
      QPointer<RootView> self(this);
      content = new MeetingOrganizerView(state_, *state_.meetingEntity(), [self](const QString& id) {
        if (self) self->meetingBooked(id);
      });
      clear = [this] { state_.setMeetingEntity(std::nullopt); };
      break;
    }
    case Field::SelectedVarrow:
      content = new VarrowPage(state_, state_.selectedVarrow());
      clear = [this] { state_.setSelectedVarrow(std::nullopt); };
      break;
    case Field::NewEntity:
      content = new EntityPage(state_, std::nullopt);
      clear = [this] { state_.setNewEntity(false); };
      break;
    case Field::NewVarrow:
      content = new VarrowPage(state_, std::nullopt);
      clear = [this] { state_.setNewVarrow(false); };
      break;
    case Field::FindingEntities:
      content = new FindEntitiesPage(state_);
      clear = [this] { state_.setFindingEntities(false); };
      break;
    // Stands for ManagingGroups. A field added to the choice above needs a case of its own, or it
    // would open the group manager.
    default:
      content = new GroupManager(state_);
      clear = [this] { state_.setManagingGroups(false); };
      break;
  }
  presentedField_ = *wanted;
  presentedRecord_ = record;
  QPointer<RootView> self(this);
  // The marks are dropped before the field is cleared, so a settle caused by the clearing already
  // finds no sheet presented. The clear function holds a plain pointer to this view, so the guard
  // has to be tested first.
  sheet_ = sheets_->present(content, [self, clear] {
    if (!self) return;
    self->presentedField_.reset();
    self->presentedRecord_.reset();
    self->sheet_.clear();
    clear();
  });
}

void RootView::updateConflict() {
  if (!state_.layoutConflict()) {
    // The field went false elsewhere (a reset of the account state): the
    // alert goes without choosing for the owner.
    if (conflict_) {
      QMessageBox* alert = conflict_;
      conflict_.clear();
      // Disconnected first, so that taking the alert down cannot be mistaken for an answer.
      alert->disconnect(this);
      alert->hide();
      alert->deleteLater();
    }
    return;
  }
  if (conflict_) return;
  auto* alert = new QMessageBox(this);
  alert->setWindowTitle(QStringLiteral("The local arrangement changed"));
  alert->setText(QStringLiteral("The local arrangement changed"));
  QPushButton* keep = alert->addButton(QStringLiteral("Keep my conflicting changes"), QMessageBox::AcceptRole);
  QPushButton* use = alert->addButton(QStringLiteral("Use the saved arrangement"), QMessageBox::RejectRole);
  // Escape presses this button, which counts as taking the saved arrangement.
  alert->setEscapeButton(use);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  // The alert deletes itself when closed, and the guarded pointer then empties, which allows a
  // later conflict to open a new one.
  conflict_ = alert;
  connect(alert, &QMessageBox::buttonClicked, this, [this, keep](QAbstractButton* button) {
    // Any button other than the keeping one means the saved arrangement. The choice is passed on
    // before the flag is lowered.
    state_.resolveLayoutConflict(button == keep);
    state_.setLayoutConflict(false);
  });
  // Opens without blocking, so settle() returns while the question is still up; the answer comes
  // through the signal.
  alert->open();
}

// The session token is read when the booking is reported, not when the organizer was opened.
void RootView::meetingBooked(const QString& conversation) {
  spawn(state_.openChat(conversation, state_.sessionToken(), true));
}

}  // namespace sylvarin
