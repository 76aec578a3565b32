/*
 * Lays the search field, notice, tool bar and sound switch over the graph view and ties them to
 * the application state. A user's act goes from a widget to AppState or its scene; changes come
 * back through AppState's settled signal, and refresh() redraws the parts named in the set of
 * fields. Positions are worked out by hand in place(), which runs on a resize and when the notice
 * or the sound switch may have changed. place() calls fitTools(), which hides the tools that do
 * not fit and has the "More tools" menu filled from them.
 */
#include "shell/graph_page.h"

#include "ui/control_cursor.h"
#include "ui/palette.h"
#include "ui/plain_button.h"
#include "ui/read_notice_bar.h"
#include "graph/graph_camera.h"
#include "scene/views/native_graph_view.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>

#include <algorithm>
#include <cmath>

namespace sylvarin {

namespace {

// The sound switch reads "On" or "Off" as its value.
class SoundAccessible : public QAccessibleWidget {
 public:
  explicit SoundAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Button) {}
  QString text(QAccessible::Text t) const override {
    // The button's name says what a click will do ("Stop forest sounds"), so the present state is
    // given apart, as the value. It comes from a property that GraphPage::refresh() sets on the
    // widget.
    if (t == QAccessible::Value) return widget()->property("sylvarinSoundOn").toBool() ? QStringLiteral("On") : QStringLiteral("Off");
    return QAccessibleWidget::text(t);
  }
};

// The sound switch is told apart by the object name the GraphPage constructor gives it, so the two
// strings must stay the same. Null leaves an object to the other factories and to Qt's own.
QAccessibleInterface* soundAccessible(const QString&, QObject* object) {
  if (object && object->isWidgetType() && object->objectName() == QLatin1String("soundSwitch"))
    return new SoundAccessible(static_cast<QWidget*>(object));
  return nullptr;
}

}  // namespace

void RoundedBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
  p.fillPath(path, Qt::white);
  p.setPen(QPen(Palette::border(), 1));
  p.drawPath(path);
}

QString GraphPage::zoomText(double zoom) {
  return QString::number(static_cast<long long>(std::llround(zoom * 100))) + QLatin1Char('%');
}

GraphPage::GraphPage(AppState& state, QWidget* parent) : QWidget(parent), state_(state) {
  static const bool installed = [] {
    QAccessible::installFactory(soundAccessible);
    return true;
  }();
  (void)installed;
  setObjectName(QStringLiteral("graphPage"));
  // One view per appearance; the scene lives on in the application state.
  surface_ = new NativeGraphView(state_.scene(), this);

  search_ = new QLineEdit(this);
  search_->setPlaceholderText(QStringLiteral("Search"));
  search_->setAccessibleName(QStringLiteral("Search graph"));
  search_->setText(state_.search());
  ControlCursor::apply(search_, Qt::IBeamCursor, true);
  search_->installEventFilter(this);
  // textEdited comes from the user's typing and not from setText(), so the text refresh() puts in
  // the field does not run back into the state.
  connect(search_, &QLineEdit::textEdited, this, [this](const QString& text) {
    state_.setSearch(text);
    state_.applyFilter();
  });

  noticeBox_ = new RoundedBox(this);
  noticeBox_->setObjectName(QStringLiteral("workspaceNotice"));
  auto* noticeLayout = new QHBoxLayout(noticeBox_);
  noticeLayout->setContentsMargins(14, 8, 8, 8);
  notice_ = new ReadNoticeBar(noticeBox_);
  noticeLayout->addWidget(notice_);
  connect(notice_, &ReadNoticeBar::retry, this, [this] { state_.retryWorkspace(); });
  noticeBox_->setVisible(false);

  toolbarBox_ = new RoundedBox(this);
  toolbarBox_->setObjectName(QStringLiteral("graphToolbar"));
  auto* boxLayout = new QHBoxLayout(toolbarBox_);
  boxLayout->setContentsMargins(2, 1, 2, 1);
  scroll_ = new QScrollArea(toolbarBox_);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setWidgetResizable(false);
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->setAutoFillBackground(false);
  boxLayout->addWidget(scroll_);
  row_ = new QWidget;
  auto* row = new QHBoxLayout(row_);
  row->setContentsMargins(6, 6, 6, 6);
  row->setSpacing(8);
  auto divider = [this] {
    auto* line = new QFrame(row_);
    line->setFrameShape(QFrame::VLine);
    line->setFixedHeight(24);
    line->setStyleSheet(QStringLiteral("color: %1;").arg(Palette::border().name()));
    return line;
  };
  GraphScene& scene = state_.scene();
  row->addWidget(action(QStringLiteral("minus"), QStringLiteral("Zoom out"),
                        [&scene] { scene.magnify(1.0 / GraphCamera::zoomStep, std::nullopt, true); }));
  zoom_ = new QLabel(zoomText(state_.zoom()), row_);
  zoom_->setTextFormat(Qt::PlainText);
  zoom_->setFixedWidth(48);
  zoom_->setAlignment(Qt::AlignCenter);
  QPalette muted = zoom_->palette();
  muted.setColor(QPalette::WindowText, Palette::muted());
  zoom_->setPalette(muted);
  row->addWidget(zoom_);
  row->addWidget(action(QStringLiteral("plus"), QStringLiteral("Zoom in"),
                        [&scene] { scene.magnify(GraphCamera::zoomStep, std::nullopt, true); }));
  row->addWidget(action(QStringLiteral("arrow.up.left.and.arrow.down.right"), QStringLiteral("Fit"),
                        [&scene] { scene.fit(true); }));
  row->addWidget(divider());
  row->addWidget(action(QStringLiteral("rectangle.compress.vertical"), QStringLiteral("Collapse all"),
                        [this] { state_.foldAll(true); }));
  row->addWidget(action(QStringLiteral("rectangle.expand.vertical"), QStringLiteral("Expand all"),
                        [this] { state_.foldAll(false); }));
  row->addWidget(divider());
  row->addWidget(action(QStringLiteral("square.grid.2x2"), QStringLiteral("Auto arrange"),
                        [this] { state_.arrangeGraph(); }));
  row->addWidget(action(QStringLiteral("arrow.uturn.backward"), QStringLiteral("Undo arrangement"),
                        [this] { state_.undoArrangement(); }));
  row->addWidget(action(QStringLiteral("arrow.uturn.forward"), QStringLiteral("Redo arrangement"),
                        [this] { state_.redoArrangement(); }));
  row->addWidget(action(QStringLiteral("square.dashed"), QStringLiteral("Groups"),
                        [this] { state_.showGroups(QString(), std::nullopt, false); }));
  row->addWidget(divider());
  theme_ = new QComboBox(row_);
  theme_->addItems({QStringLiteral("Default"), QStringLiteral("Sylvarin")});
  theme_->setFixedWidth(115);
  theme_->setAccessibleName(QStringLiteral("Theme"));
  theme_->setCurrentIndex(state_.forest() ? 1 : 0);
  ControlCursor::apply(theme_, Qt::PointingHandCursor, true);
  // activated is sent for a choice by the user and not for setCurrentIndex(), so refresh() can set
  // the index without calling setForest() again.
  connect(theme_, &QComboBox::activated, this, [this](int index) { state_.setForest(index == 1); });
  row->addWidget(theme_);
  // Taken before "More tools" joins the layout, so that fitTools() can count that button apart.
  // The list's order is the order on screen, and the tools give way from its end.
  for (int i = 0; i < row->count(); ++i)
    if (QWidget* item = row->itemAt(i)->widget()) rowItems_.append(item);
  more_ = new PlainButton(QString(), row_);
  more_->setSymbol(QStringLiteral("ellipsis"));
  more_->setFixedSize(32, 32);
  more_->setContentAlignment(Qt::AlignCenter);
  more_->setToolTip(QStringLiteral("More tools"));
  more_->setAccessibleName(QStringLiteral("More tools"));
  moreMenu_ = new QMenu(this);
  connect(moreMenu_, &QMenu::aboutToShow, this, &GraphPage::fillMoreMenu);
  // The menu opens upwards, since the bar stands at the bottom of the page. Its height is read
  // before popup() sends aboutToShow, so it relies on the entries fitTools() has already put in;
  // the second filling brings the theme's tick up to date.
  connect(more_, &QAbstractButton::clicked, this,
          [this] { moreMenu_->popup(more_->mapToGlobal(QPoint(0, -moreMenu_->sizeHint().height()))); });
  row->addWidget(more_);
  more_->hide();
  row_->adjustSize();
  // The scroll area takes ownership of the row here. setWidget() also turns the row's background
  // filling on, so it has to be turned off after this call and not before.
  scroll_->setWidget(row_);
  // The box paints the white and the border; the row lies over it clear.
  row_->setAutoFillBackground(false);

  soundBox_ = new RoundedBox(this);
  auto* soundLayout = new QHBoxLayout(soundBox_);
  soundLayout->setContentsMargins(6, 6, 6, 6);
  sound_ = new PlainButton(QString(), soundBox_);
  sound_->setObjectName(QStringLiteral("soundSwitch"));
  sound_->setFixedSize(32, 32);
  sound_->setContentAlignment(Qt::AlignCenter);
  connect(sound_, &QAbstractButton::clicked, this, [this] { state_.setSound(!state_.sound()); });
  soundLayout->addWidget(sound_);

  connect(&state_, &AppState::settled, this, &GraphPage::refresh);
  // This first refresh calls place(), which touches the boxes, the row and the search field, so it
  // has to come after they are made.
  refresh({AppState::Field::Zoom, AppState::Field::Forest, AppState::Field::Sound, AppState::Field::Search,
           AppState::Field::WorkspaceNotice});
}

// The help text serves as tool tip, accessible name, key for toolButton() and label in the "More
// tools" menu, so two tools must not share one. The button joins tools_ here, but its place in the
// row comes from the caller's addWidget().
PlainButton* GraphPage::action(const QString& symbol, const QString& help, std::function<void()> run) {
  auto* button = new PlainButton(QString(), row_);
  button->setSymbol(symbol);
  button->setFixedSize(32, 32);
  button->setContentAlignment(Qt::AlignCenter);
  button->setToolTip(help);
  button->setAccessibleName(help);
  connect(button, &QAbstractButton::clicked, this, [run = std::move(run)] { run(); });
  tools_.append(button);
  return button;
}

PlainButton* GraphPage::toolButton(const QString& help) const {
  for (PlainButton* button : tools_)
    if (button->accessibleName() == help) return button;
  return nullptr;
}

void GraphPage::refresh(const QSet<AppState::Field>& fields) {
  if (fields.contains(AppState::Field::Zoom)) zoom_->setText(zoomText(state_.zoom()));
  // setText() moves the cursor to the end. After typing in this field the texts are already equal,
  // and skipping the call leaves the cursor where the user is editing.
  if (fields.contains(AppState::Field::Search) && search_->text() != state_.search()) search_->setText(state_.search());
  if (fields.contains(AppState::Field::Forest)) theme_->setCurrentIndex(state_.forest() ? 1 : 0);
  if (fields.contains(AppState::Field::WorkspaceNotice)) {
    const ReadNotice& notice = state_.workspaceNotice();
    notice_->say(notice.text, notice.offersRetry());
    noticeBox_->setVisible(!notice.text.isEmpty());
    place();
  }
  if (fields.contains(AppState::Field::Forest) || fields.contains(AppState::Field::Sound)) {
    soundBox_->setVisible(state_.forest());
    const bool on = state_.sound();
    sound_->setSymbol(on ? QStringLiteral("speaker.wave.2") : QStringLiteral("speaker.slash"));
    const QString help = on ? QStringLiteral("Stop forest sounds") : QStringLiteral("Play forest sounds");
    sound_->setToolTip(help);
    sound_->setAccessibleName(help);
    sound_->setProperty("sylvarinSoundOn", on);
    place();
  }
}

void GraphPage::place() {
  surface_->setGeometry(rect());
  const int w = width();
  const int h = height();
  const int searchWidth = std::max(0, std::min(w - 32, 360));
  search_->setGeometry((w - searchWidth) / 2, 16, searchWidth, search_->sizeHint().height());
  const int noticeWidth = std::max(0, std::min(w - 32, 600));
  const int noticeTop = search_->geometry().bottom() + 12;
  noticeBox_->setGeometry((w - noticeWidth) / 2, noticeTop, noticeWidth,
                          noticeBox_->layout()->totalHeightForWidth(noticeWidth));
  // The 144 leaves 72 on either side. The sound switch's box is 44 wide (32 and two margins of 6)
  // and ends 16 from the right edge, so it starts 12 past the end of the tool bar; pages wider
  // than 834 leave more.
  const int boxWidth = std::max(0, std::min(w - 144, 690));
  const QMargins boxMargins = toolbarBox_->layout()->contentsMargins();
  // This comes before the row's size hint is read, because hiding items changes the hint. The room
  // is the width inside the box's margins, 686 of 690 at most; the 2 added to the height below
  // match the same layout's top and bottom margins.
  fitTools(boxWidth - boxMargins.left() - boxMargins.right());
  const QSize rowSize = row_->sizeHint();
  const int boxHeight = rowSize.height() + 2;
  toolbarBox_->setGeometry((w - boxWidth) / 2, h - 24 - boxHeight, boxWidth, boxHeight);
  const QSize soundSize = soundBox_->sizeHint();
  soundBox_->setGeometry(w - 16 - soundSize.width(), h - 24 - soundSize.height(), soundSize.width(),
                         soundSize.height());
  search_->raise();
  noticeBox_->raise();
  toolbarBox_->raise();
  soundBox_->raise();
}

namespace {

// The width the row's layout gives an item.
int itemWidth(const QWidget* item) {
  return std::clamp(item->sizeHint().width(), item->minimumWidth(), item->maximumWidth());
}

// QLabel is itself a QFrame, so without the second test the zoom label would pass for a divider.
bool isDivider(const QWidget* item) { return qobject_cast<const QFrame*>(item) && !qobject_cast<const QLabel*>(item); }

}  // namespace

// Decides which tools show in a row of the given width. Leaving out the dividers' own widths, the
// full row takes 567: margins 12, nine buttons 288, the zoom label 48, the theme picker 115 and 13
// gaps of 8. In a room of 200 the count starts at 44 (margins and "More tools"); minus, the zoom
// label and plus bring it to 84, 140 and 180, and "Fit" would make 220, so it and what follows are
// hidden.
void GraphPage::fitTools(int room) {
  const QLayout* row = row_->layout();
  const QMargins margins = row->contentsMargins();
  const int spacing = row->spacing();
  int all = margins.left() + margins.right();
  for (const QWidget* item : rowItems_) all += itemWidth(item) + (item == rowItems_.first() ? 0 : spacing);
  if (all <= room) {
    for (QWidget* item : rowItems_) item->setVisible(true);
    more_->setVisible(false);
  } else {
    // As the header's titles do: the items keep their order, and once one
    // is left out, so are the rest; "More tools" takes their place.
    int used = margins.left() + margins.right() + itemWidth(more_);
    bool cut = false;
    for (QWidget* item : rowItems_) {
      const int need = itemWidth(item) + spacing;
      cut = cut || used + need > room;
      item->setVisible(!cut);
      if (!cut) used += need;
    }
    // No divider just before "More tools".
    for (auto it = rowItems_.rbegin(); it != rowItems_.rend(); ++it) {
      // isHidden() tells whether the item itself was hidden, so it works before the page is on
      // screen, when isVisible() is still false. Dividers do not stand side by side, so hiding one
      // is enough.
      if ((*it)->isHidden()) continue;
      if (isDivider(*it)) (*it)->setVisible(false);
      break;
    }
    more_->setVisible(true);
  }
  // The menu is filled from the hidden flags, so this comes after the last setVisible(). The row
  // is then resized to the items shown, which the scroll area does not do by itself.
  fillMoreMenu();
  row_->adjustSize();
}

// Builds the menu anew from the row's hidden items, in their order. Hidden dividers and a hidden
// zoom label match neither branch and leave no entry.
void GraphPage::fillMoreMenu() {
  moreMenu_->clear();
  if (more_->isHidden()) return;
  for (QWidget* item : rowItems_) {
    if (!item->isHidden()) continue;
    if (auto* button = qobject_cast<PlainButton*>(item)) {
      connect(moreMenu_->addAction(button->accessibleName()), &QAction::triggered, button, &QAbstractButton::click);
    } else if (item == theme_) {
      moreMenu_->addSection(theme_->accessibleName());
      for (int index = 0; index < theme_->count(); ++index) {
        QAction* choice = moreMenu_->addAction(theme_->itemText(index));
        choice->setCheckable(true);
        choice->setChecked(theme_->currentIndex() == index);
        connect(choice, &QAction::triggered, this, [this, index] { state_.setForest(index == 1); });
      }
    }
  }
}

void GraphPage::resizeEvent(QResizeEvent*) { place(); }

bool GraphPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == search_ && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    // clear() does not send textEdited, so the state is told here by hand. Returning true keeps
    // the key from the field.
    search_->clear();
    state_.setSearch(QString());
    state_.applyFilter();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace sylvarin
