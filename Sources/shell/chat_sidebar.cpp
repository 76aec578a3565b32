#include "shell/chat_sidebar.h"

#include "ui/brand.h"
#include "ui/group_disclosure.h"
#include "ui/palette.h"
#include "ui/plain_button.h"
#include "ui/reduce_motion.h"
#include "ui/type_scale.h"
#include "chat/chat_sidebar_model.h"
#include "chat/views/chat_page.h"
#include "chat/views/chat_sidebar_row.h"

#include <QApplication>
#include <QDateTime>
#include <QEasingCurve>
#include <QVariantAnimation>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>

namespace sylvarin {

// The sidebar's background at `cover` opacity, over the list in sight.
class ChatSidebar::FadeCover : public QWidget {
 public:
  explicit FadeCover(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
  }
  void setCover(double cover) {
    cover_ = cover;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setOpacity(cover_);
    p.fillRect(rect(), Qt::white);
    QColor tint = Palette::border();
    tint.setAlphaF(0.30 * tint.alphaF());
    p.fillRect(rect(), tint);
  }

 private:
  double cover_ = 0;
};

bool ChatSidebar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == listFade_->parentWidget() && event->type() == QEvent::Resize)
    listFade_->setGeometry(listFade_->parentWidget()->rect());
  return QWidget::eventFilter(watched, event);
}

ChatSidebar::ChatSidebar(AppState& state, QWidget* parent) : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("chatSidebar"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(24);

  auto* brandRow = new QWidget(this);
  brandRow->setFixedHeight(88);
  auto* brandLayout = new QHBoxLayout(brandRow);
  brandLayout->setContentsMargins(0, 0, 0, 0);
  brandLayout->addWidget(new Brand(brandRow));
  brandLayout->addStretch(1);
  collapse_ = new PlainButton(QString(), brandRow);
  collapse_->setSymbol(QStringLiteral("sidebar.left"));
  collapse_->setPadding(QMargins(6, 6, 6, 6));
  collapse_->setAccessibleName(QStringLiteral("Collapse sidebar"));
  brandLayout->addWidget(collapse_);
  layout->addWidget(brandRow);
  connect(collapse_, &QAbstractButton::clicked, this, [this] { state_.setSidebar(false); });

  newChat_ = new PlainButton(QStringLiteral("New chat"), this);
  newChat_->setSymbol(QStringLiteral("square.and.pencil"));
  newChat_->setPadding(QMargins(8, 6, 8, 6));
  newChat_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  layout->addWidget(newChat_);
  connect(newChat_, &QAbstractButton::clicked, this, [this] {
    state_.newChat(QStringLiteral("wendrel"));
    if (state_.page() != sylvarin::Page::Chat) return;
    // The owner goes on typing the message: the composer takes the keys.
    // The chat page is built when the state settles, after this turn.
    QTimer::singleShot(0, this, [this] {
      ChatPage* page = window()->findChild<ChatPage*>();
      if (page && page->editor()->isEnabled() && page->editor()->isVisible())
        page->editor()->setFocus(Qt::OtherFocusReason);
    });
  });

  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  list_ = new QWidget(scroll);
  list_->setAutoFillBackground(false);
  listLayout_ = new QVBoxLayout(list_);
  listLayout_->setContentsMargins(0, 0, 0, 0);
  listLayout_->setSpacing(4);
  listLayout_->addStretch(1);
  scroll->setWidget(list_);
  // The sidebar's tint shows through the list.
  scroll->setAutoFillBackground(false);
  list_->setAutoFillBackground(false);
  layout->addWidget(scroll, 1);

  // Changes of the list fade in over 0.18 s with an ease-out, keyed on the
  // sequence of conversation ids; none under reduce motion.
  // A cover of the sidebar's own colour over what is in sight, fading out: an
  // opacity effect would draw the whole list, every row of it, into a
  // picture on each frame.
  listFade_ = new FadeCover(scroll->viewport());
  scroll->viewport()->installEventFilter(this);
  listAnimation_ = new QVariantAnimation(this);
  listAnimation_->setDuration(listAnimationMs);
  QEasingCurve easeOut(QEasingCurve::BezierSpline);
  easeOut.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
  listAnimation_->setEasingCurve(easeOut);
  listAnimation_->setStartValue(0.35);
  listAnimation_->setEndValue(1.0);
  connect(listAnimation_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& value) { listFade_->setCover(1.0 - value.toDouble()); });
  connect(listAnimation_, &QVariantAnimation::finished, this, [this] { listFade_->hide(); });

  email_ = new QLabel(this);
  email_->setTextFormat(Qt::PlainText);
  email_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  email_->setFont(TypeScale::native(13.125, QFont::Normal));
  QPalette p = email_->palette();
  p.setColor(QPalette::WindowText, Palette::muted());
  email_->setPalette(p);
  layout->addWidget(email_);

  connect(&state_, &AppState::settled, this, [this](const QSet<AppState::Field>& fields) {
    if (fields.contains(AppState::Field::Email)) email_->setText(state_.email());
    if (fields.contains(AppState::Field::Chats))
      rebuildSections();
    else if (fields.contains(AppState::Field::ExpandedChatSections))
      showExpansion();
    if (fields.contains(AppState::Field::Chats) || fields.contains(AppState::Field::SelectedChatID)) revealSelection();
  });
  email_->setText(state_.email());
  midnight_.setSingleShot(true);
  connect(&midnight_, &QTimer::timeout, this, [this] {
    rebuildSections();
    scheduleMidnight();
  });
  scheduleMidnight();
  rebuildSections();
}

void ChatSidebar::scheduleMidnight() {
  const QDateTime now = QDateTime::currentDateTime();
  const QDateTime next(now.date().addDays(1), QTime(0, 0));
  midnight_.start(std::max<qint64>(1000, now.msecsTo(next) + 1000));
}

QList<GroupDisclosure*> ChatSidebar::sections() const {
  QList<GroupDisclosure*> out;
  for (const SectionView& section : sections_) out.append(section.disclosure);
  return out;
}

bool ChatSidebar::listAnimating() const { return listAnimation_->state() == QAbstractAnimation::Running; }

namespace {

void discard(QWidget* widget) {
  widget->hide();
  widget->setParent(nullptr);
  widget->deleteLater();
}

// Puts `widgets` into `layout` in this order, the layout holding nothing
// else; widgets already in place are not touched (taking a widget out and
// back keeps its focus), and a widget of the layout that is not listed is
// taken out. One walk for the common change (a few rows in, out or moved);
// past a few moves the layout is refilled at once. Every step is linear: a
// section can hold thousands of rows, and a layout's own search for a
// widget is a walk over all of them.
void arrange(QVBoxLayout* layout, const QList<QWidget*>& widgets) {
  constexpr int fewMoves = 16;
  const QSet<QWidget*> wanted(widgets.cbegin(), widgets.cend());
  int moves = 0;
  int at = 0;
  for (qsizetype i = 0; i < widgets.size();) {
    QLayoutItem* item = layout->itemAt(at);
    // A stretch closes the list.
    if (item && !item->widget()) item = nullptr;
    if (item && item->widget() == widgets[i]) {
      ++at;
      ++i;
      continue;
    }
    if (item && !wanted.contains(item->widget())) {
      delete layout->takeAt(at);
      continue;
    }
    if (++moves > fewMoves) break;
    layout->removeWidget(widgets[i]);
    layout->insertWidget(at, widgets[i]);
  }
  if (moves > fewMoves) {
    // Taken from the end, each take is constant time; the widgets stay
    // children of the layout's widget, so no search is needed to add them.
    QList<QLayoutItem*> stretches;
    for (int i = layout->count() - 1; i >= 0; --i) {
      QLayoutItem* item = layout->takeAt(i);
      if (item->widget())
        delete item;
      else
        stretches.prepend(item);
    }
    for (QWidget* widget : widgets) {
      layout->addItem(new QWidgetItem(widget));
      // What a layout does for a widget it is given: shown unless hidden on
      // purpose.
      if (widget->isHidden() && !widget->testAttribute(Qt::WA_WState_ExplicitShowHide)) widget->show();
    }
    for (QLayoutItem* item : stretches) layout->addItem(item);
    return;
  }
  // What is left past the list's widgets and before a stretch goes.
  while (QLayoutItem* item = layout->itemAt(at)) {
    if (!item->widget()) break;
    delete layout->takeAt(at);
  }
}

}  // namespace

ChatSidebar::SectionView ChatSidebar::makeSection(const QString& title) {
  SectionView section;
  section.title = title;
  section.holder = new QWidget(list_);
  auto* holderLayout = new QVBoxLayout(section.holder);
  section.disclosure = new GroupDisclosure(title, section.holder);
  auto* rows = new QWidget(section.disclosure);
  section.rowsLayout = new QVBoxLayout(rows);
  section.rowsLayout->setContentsMargins(0, 0, 0, 0);
  section.rowsLayout->setSpacing(2);
  section.disclosure->setContent(rows);
  connect(section.disclosure, &GroupDisclosure::expandedChanged, this, [this, title](bool expanded) {
    QSet<QString> set = state_.expandedChatSections();
    if (expanded)
      set.insert(title);
    else
      set.remove(title);
    state_.setExpandedChatSections(set);
  });
  holderLayout->addWidget(section.disclosure);
  return section;
}

void ChatSidebar::fillRows(SectionView& section, QList<CloudRecord> chats) {
  section.chats = std::move(chats);
  if (section.built || state_.expandedChatSections().contains(section.title)) buildRows(section);
}

namespace {

// Rows stand in runs of a few dozen, each run a widget of its own: moving or
// painting a widget walks its siblings, and one parent of thousands of rows
// would make every change of the list walk them all.
constexpr qsizetype runLength = 64;

}  // namespace

QWidget* ChatSidebar::makeRun(SectionView& section) {
  auto* run = new QWidget(section.rowsLayout->parentWidget());
  auto* layout = new QVBoxLayout(run);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  return run;
}

void ChatSidebar::buildRows(SectionView& section) {
  section.built = true;
  QMultiHash<QString, ChatSidebarRow*> previous = std::move(section.byId);
  section.byId.clear();
  // The row each conversation keeps; none yet for a new one.
  QList<ChatSidebarRow*> kept(section.chats.size(), nullptr);
  for (qsizetype i = 0; i < section.chats.size(); ++i) {
    const CloudRecord& chat = section.chats[i];
    if (auto it = previous.find(chat.id()); it != previous.end()) {
      kept[i] = it.value();
      previous.erase(it);
      if (kept[i]->chat() != chat) kept[i]->showChat(chat);
    }
  }
  // Gone first: a row's removal walks only its run.
  for (ChatSidebarRow* row : std::as_const(previous)) discard(row);

  // Each row stays in its run while the runs keep their order; a new row, or
  // one that moved up past its run, joins the run of the row before it.
  if (section.runs.isEmpty()) section.runs.append(makeRun(section));
  QHash<QWidget*, qsizetype> runIndex;
  for (qsizetype i = 0; i < section.runs.size(); ++i) runIndex.insert(section.runs[i], i);
  QList<QList<qsizetype>> placed(section.runs.size());
  qsizetype current = 0;
  for (qsizetype i = 0; i < kept.size(); ++i) {
    const qsizetype own = kept[i] ? runIndex.value(kept[i]->parentWidget(), -1) : -1;
    if (own >= current) current = own;
    placed[current].append(i);
  }
  // A run grown past twice its length is split.
  QList<QWidget*> runs;
  QList<QList<qsizetype>> contents;
  QList<QWidget*> emptied;
  for (qsizetype i = 0; i < placed.size(); ++i) {
    const QList<qsizetype>& members = placed[i];
    if (members.isEmpty()) {
      emptied.append(section.runs[i]);
      continue;
    }
    if (members.size() <= 2 * runLength) {
      runs.append(section.runs[i]);
      contents.append(members);
      continue;
    }
    for (qsizetype from = 0; from < members.size(); from += runLength) {
      runs.append(from == 0 ? section.runs[i] : makeRun(section));
      contents.append(members.mid(from, runLength));
    }
  }
  // A new row is made in its run; a row given another parent loses the
  // keyboard focus, and gets it back.
  const QPointer<QWidget> focused = QApplication::focusWidget();
  for (qsizetype r = 0; r < runs.size(); ++r) {
    QList<QWidget*> rows;
    rows.reserve(contents[r].size());
    for (qsizetype i : std::as_const(contents[r])) {
      ChatSidebarRow*& row = kept[i];
      if (!row) {
        row = new ChatSidebarRow(state_, section.chats[i], rowsOwner_, runs[r]);
      } else if (row->parentWidget() != runs[r]) {
        row->setParent(runs[r]);
        row->show();
      }
      rows.append(row);
    }
    arrange(static_cast<QVBoxLayout*>(runs[r]->layout()), rows);
  }
  arrange(section.rowsLayout, runs);
  for (QWidget* run : std::as_const(emptied)) discard(run);
  section.runs = runs;
  section.rows = kept;
  for (ChatSidebarRow* row : std::as_const(kept)) section.byId.insert(row->chatId(), row);
  if (focused && !focused->hasFocus() && focused->isVisibleTo(this)) focused->setFocus(Qt::OtherFocusReason);
}

QList<ChatSidebarRow*> ChatSidebar::rowsIn(const QString& title) const {
  for (const SectionView& section : sections_)
    if (section.title == title) return section.rows;
  return {};
}

int ChatSidebar::rowCount() const {
  int count = 0;
  for (const SectionView& section : sections_) count += int(section.rows.size());
  return count;
}

void ChatSidebar::showExpansion() {
  const QSet<QString> expanded = state_.expandedChatSections();
  for (SectionView& section : sections_) {
    const bool open = expanded.contains(section.title);
    if (open && !section.built) buildRows(section);
    section.disclosure->setExpanded(open);
  }
}

void ChatSidebar::revealSelection() {
  // The open conversation's section opens once for each conversation opened
  // (a new chat lands in "Today", which may be closed); closing it again is
  // then the owner's to keep.
  const std::optional<QString>& selected = state_.selectedChatID();
  if (!selected || *selected == revealed_) return;
  for (const SectionView& section : std::as_const(sections_)) {
    for (const CloudRecord& chat : section.chats) {
      if (chat.id() != *selected) continue;
      revealed_ = *selected;
      QSet<QString> expanded = state_.expandedChatSections();
      if (!expanded.contains(section.title)) {
        expanded.insert(section.title);
        state_.setExpandedChatSections(expanded);
      }
      return;
    }
  }
}

void ChatSidebar::rebuildSections() {
  QStringList ids;
  ids.reserve(state_.chats().size());
  for (const CloudRecord& chat : state_.chats()) ids.append(chat.id());
  if (built_ && ids != shownIds_ && !ReduceMotion::on()) {
    listFade_->setGeometry(listFade_->parentWidget()->rect());
    listFade_->raise();
    listFade_->show();
    listAnimation_->stop();
    listAnimation_->start();
  }
  shownIds_ = ids;
  built_ = true;

  // Rows carry the session they were made for; another session starts afresh.
  const QUuid owner = state_.sessionToken();
  if (owner != rowsOwner_) {
    for (const SectionView& section : std::as_const(sections_)) discard(section.holder);
    sections_.clear();
    rowsOwner_ = owner;
  }
  QList<ChatSidebarModel::Section> model =
      ChatSidebarModel::sections(state_.chats(), QDateTime::currentDateTime(), QTimeZone::systemTimeZone());
  QList<SectionView> shown;
  for (ChatSidebarModel::Section& entry : model) {
    qsizetype found = -1;
    for (qsizetype i = 0; i < sections_.size(); ++i)
      if (sections_[i].title == entry.title) found = i;
    SectionView section = found >= 0 ? sections_.takeAt(found) : makeSection(entry.title);
    // The first section has no space above it.
    section.holder->layout()->setContentsMargins(0, shown.isEmpty() ? 0 : 12, 0, 0);
    fillRows(section, std::move(entry.rows));
    shown.append(section);
  }
  for (const SectionView& section : std::as_const(sections_)) discard(section.holder);
  sections_ = shown;
  QList<QWidget*> holders;
  for (const SectionView& section : std::as_const(sections_)) holders.append(section.holder);
  arrange(listLayout_, holders);
  showExpansion();
}

void ChatSidebar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QColor background = Palette::border();
  background.setAlphaF(0.30 * background.alphaF());
  p.fillRect(rect(), Qt::white);
  p.fillRect(rect(), background);
}

}  // namespace sylvarin
