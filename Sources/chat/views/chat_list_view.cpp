/*
 * Shows chats grouped under section headers that fold, and turns pointer, keyboard and
 * accessibility input into changes of AppState. showSections() hands new rows to the model, the
 * delegate paints them from model and view state, and the input paths meet in press(), which
 * writes to the state or starts a chat operation instead of editing rows itself. Hover, a pending
 * press and the accessible elements are remembered by row key, since row numbers shift whenever
 * the sections change. partRect() and partAt() share one geometry, so drawing and hit testing must
 * be changed together. Painting records each row's look, which refreshLooks() later compares to
 * repaint just the visible rows that differ.
 */
#include "chat/views/chat_list_view.h"

#include "ui/control_cursor.h"
#include "ui/icons.h"
#include "ui/long_text.h"
#include "ui/motion_curve.h"
#include "ui/palette.h"
#include "ui/reduce_motion.h"
#include "ui/type_scale.h"
#include "platform/spawn.h"

#include <QAbstractItemDelegate>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollBar>
#include <QVariantAnimation>

#include <memory>

namespace sylvarin {

namespace {

constexpr int labelPadding = 10;
constexpr int labelSpacing = 8;
constexpr int headerPadding = 8;

QFont rowFont() { return TypeScale::native(13.125, QFont::Normal); }
QFont headerFont() { return TypeScale::native(14, QFont::Normal); }

// Measured once and kept for the life of the process, so a later change of font metrics is not
// picked up. The taller of text and icon gets labelPadding above and below: a text height of 18
// over a smaller icon gives 18 + 20 = 38, unless actionHeight is larger.
int rowHeight() {
  static const int height = [] {
    const QFontMetrics metrics(rowFont());
    return qMax(qMax(metrics.height(), Icons::naturalSize) + 2 * labelPadding, ChatListView::actionHeight);
  }();
  return height;
}

// The space above a row's own rectangle.
int gapAbove(const ChatListModel& model, int row) {
  // The first section sits flush with the top of the list; later headers are set apart by
  // sectionGap.
  if (model.kind(row) == ChatListModel::Header) return model.sectionIndex(row) > 0 ? ChatListView::sectionGap : 0;
  // Looking at row - 1 relies on a chat never being row 0: a header has to come before it.
  return model.kind(row - 1) == ChatListModel::Header ? ChatListView::headerGap : ChatListView::rowGap;
}

}  // namespace

// --- Drawing ---------------------------------------------------------------

class ChatListView::Delegate final : public QAbstractItemDelegate {
 public:
  explicit Delegate(ChatListView* view) : QAbstractItemDelegate(view), view_(view) {}

  // The gap above a row is counted in that row's height, so visualRect() covers the gap too. Code
  // that needs the visible box must take gapAbove() off again, as paint() and partRect() do.
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
    // The same few heights for every row: the view asks each row once per
    // layout, and a layout of ten thousand rows must not measure text.
    const ChatListModel& model = *view_->model_;
    const int row = index.row();
    const int own = model.kind(row) == ChatListModel::Header ? headerHeight : rowHeight();
    // The width of 1 keeps the contents from ever being wider than the viewport; a QListView in
    // list mode stretches its rows to the full width anyway.
    return {1, own + gapAbove(model, row)};
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const ChatListView& v = *view_;
    const ChatListModel& model = *v.model_;
    const int row = index.row();
    const ChatListModel::Entry& e = model.entry(row);
    // Records the look this paint is about to use. refreshLooks() compares against it, so the
    // entry has to be written on each paint, or a row could be taken for up to date while showing
    // an old state.
    v.drawn_.insert(model.key(row), v.lookOf(row));
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const QRect full = option.rect;
    const QRect own = full.adjusted(0, gapAbove(model, row), 0, 0);
    // Matching by title works for chats as well as headers only as long as a chat's entry carries
    // the title of its section.
    if (v.highlight_ > 0 && e.title == v.highlighted_) paintSectionBackground(p, full, row);
    if (e.kind == ChatListModel::Header)
      paintHeader(p, own, e);
    else
      paintChat(p, own, row, e);
    p->restore();
  }

 private:
  // The hovered section's rounded background, behind its header and rows,
  // each row painting its share.
  void paintSectionBackground(QPainter* p, const QRect& full, int row) const {
    // The shape of the whole section is worked out for each row and then clipped to that row.
    // Rounded corners thus show only at the section's two ends, and the pieces join without seams,
    // even when the header or last row is scrolled out of sight.
    const ChatListView& v = *view_;
    const ChatListModel& model = *v.model_;
    const int header = model.headerRow(v.highlighted_);
    if (header < 0) return;
    const int last = model.lastRow(model.sectionIndex(header));
    const QRect top = v.visualRect(model.index(header));
    const QRect bottom = v.visualRect(model.index(last));
    // Starts below the header's gap, so the space between two sections stays unpainted. The height
    // of 0 is a placeholder until setBottom() on the next line.
    QRect section(full.left(), top.top() + gapAbove(model, header), full.width(), 0);
    section.setBottom(bottom.bottom());
    QPainterPath shape;
    shape.addRoundedRect(QRectF(section), ControlCursor::highlightRadius, ControlCursor::highlightRadius);
    QColor colour = Palette::border();
    colour.setAlphaF(v.highlight_);
    p->save();
    // The colour is translucent: without the clip each row would fill the full shape again, and
    // the layers would add up to a darker tone.
    p->setClipRect(full);
    p->fillPath(shape, colour);
    p->restore();
    (void)row;
  }

  void paintHeader(QPainter* p, const QRect& own, const ChatListModel::Entry& e) const {
    const ChatListView& v = *view_;
    const QRect area = own.adjusted(headerPadding, 0, -headerPadding, 0);
    const int size = Icons::smallSize;
    const QRect chevron(area.left(), area.center().y() - size / 2, size, size);
    Icons::symbol(e.expanded ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"), Palette::text())
        .paint(p, chevron);
    p->setPen(Palette::text());
    p->setFont(headerFont());
    // QRect::right() is the last pixel inside, hence the + 1 before the gap of 6. With area
    // spanning 8 to 199 and a chevron 12 wide, the chevron ends at 19, the text starts at 26 and
    // its width is 199 - 19 - 6 = 174, ending at 199 again.
    const QRect text(chevron.right() + 1 + 6, area.top(), area.right() - chevron.right() - 6, area.height());
    p->drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                QFontMetrics(headerFont()).elidedText(e.title, Qt::ElideRight, qMax(0, text.width())));
    // The row is found again by title, so section titles have to be unique for the ring to land on
    // the right header.
    const int row = v.model_->headerRow(e.title);
    if (v.keyboardFocus_ && v.hasFocus() && v.currentIndex().row() == row) focusRing(p, own);
  }

  void paintChat(QPainter* p, const QRect& own, int row, const ChatListModel::Entry& e) const {
    const ChatListView& v = *view_;
    QColor fill;
    // Selection wins over hover, which uses the same colour at 0.65 opacity. A row that is neither
    // keeps the default QColor, which is invalid, and gets no fill.
    if (v.isSelected(row)) {
      fill = Palette::border();
    } else if (v.hoveredRow() == row) {
      fill = Palette::border();
      fill.setAlphaF(0.65f);
    }
    QPainterPath shape;
    shape.addRoundedRect(QRectF(own), cornerRadius, cornerRadius);
    if (fill.isValid()) p->fillPath(shape, fill);

    const QRect pin = v.partRect(row, Pin);
    QRect content = own.adjusted(labelPadding, 0, -labelPadding, 0);
    // The title stops short of the pin's place even while the actions are hidden. Otherwise the
    // text would be elided anew, and jump, each time the pointer enters or leaves the row.
    content.setRight(pin.left() - labelPadding);
    const QFont font = rowFont();
    if (ChatListModel::scheduled(e.chat)) {
      const QRect clock(content.right() - Icons::naturalSize + 1, own.center().y() - Icons::naturalSize / 2,
                        Icons::naturalSize, Icons::naturalSize);
      Icons::symbol(QStringLiteral("clock"), Palette::muted()).paint(p, clock);
      // The clock takes its room from the title, so this must come before the text is elided to
      // content's width.
      content.setRight(clock.left() - labelSpacing);
    }
    p->setPen(Palette::text());
    p->setFont(font);
    const QString shown =
        QFontMetrics(font).elidedText(ChatListModel::title(e.chat), Qt::ElideRight, qMax(0, content.width()));
    p->drawText(content, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);

    if (v.actionsVisible(row)) {
      const bool pinned = ChatListModel::pinned(e.chat);
      action(p, pin, pinned ? QStringLiteral("pin.fill") : QStringLiteral("pin"),
             pinned ? Palette::accent() : Palette::muted(), v.actionEnabled(row, Pin));
      action(p, v.partRect(row, Delete), QStringLiteral("trash"), Palette::muted(), v.actionEnabled(row, Delete));
    }
    // The ring goes round either the row or one of its actions, and only while keyboardFocus_ is
    // set, so a mouse click leaves no ring.
    if (v.keyboardFocus_ && v.hasFocus() && v.currentIndex().row() == row) {
      if (!v.focusedPart_)
        focusRing(p, own);
      else
        focusRing(p, v.partRect(row, *v.focusedPart_));
    }
  }

  static void action(QPainter* p, const QRect& box, const QString& symbol, QColor colour, bool enabled) {
    // A disabled action loses its own colour as well, so a pinned chat's accent pin turns muted
    // while it cannot be used.
    if (!enabled) {
      colour = Palette::muted();
      colour.setAlphaF(0.6);
    }
    const QRect icon(box.center().x() - Icons::naturalSize / 2 + 1, box.center().y() - Icons::naturalSize / 2 + 1,
                     Icons::naturalSize, Icons::naturalSize);
    Icons::symbol(symbol, colour).paint(p, icon);
  }

  static void focusRing(QPainter* p, const QRect& box) {
    QPainterPath ring;
    // A stroke 1.5 wide reaches 0.75 beyond its path. The inset of 1 keeps it inside the box, so
    // repainting the row's rectangle also wipes the whole ring.
    ring.addRoundedRect(QRectF(box).adjusted(1, 1, -1, -1), cornerRadius, cornerRadius);
    p->setPen(QPen(Palette::accent(), 1.5));
    p->setBrush(Qt::NoBrush);
    p->drawPath(ring);
  }

  ChatListView* view_;
};

// --- Accessibility -----------------------------------------------------------

namespace {

class RowAccessible;

// A conversation row's pin or delete action.
class ActionAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  ActionAccessible(ChatListView* view, QString key, ChatListView::Part part) : view_(view), key_(std::move(key)), part_(part) {}
  bool isValid() const override { return view_ && view_->listModel()->row(key_) >= 0; }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* parent() const override;
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QString text(QAccessible::Text t) const override {
    if (t != QAccessible::Name || !isValid()) return {};
    return view_->actionName(row(), part_);
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    if (!isValid()) return {};
    const QRect r = view_->partRect(row(), part_);
    return QRect(view_->viewport()->mapToGlobal(r.topLeft()), r.size());
  }
  QAccessible::Role role() const override { return QAccessible::Button; }
  QAccessible::State state() const override {
    QAccessible::State s;
    if (!isValid()) {
      s.invalid = true;
      return s;
    }
    s.focusable = true;
    s.disabled = !view_->actionEnabled(row(), part_);
    // focusedAction() is empty when the row itself has the focus, so neither action reports being
    // focused then.
    const QString focused = view_->focusedAction();
    s.focused = view_->hasFocus() && view_->currentIndex().row() == row() &&
                focused == (part_ == ChatListView::Pin ? QStringLiteral("pin") : QStringLiteral("delete"));
    return s;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    // Takes the same way as a click. press() checks actionEnabled() itself, so a request for a
    // disabled action does nothing.
    if (name == pressAction() && isValid()) view_->press(row(), part_);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  // Uses view_ unchecked: callers must have passed isValid() first.
  int row() const { return view_->listModel()->row(key_); }
  QPointer<ChatListView> view_;
  QString key_;
  ChatListView::Part part_;
};

// One row of the list: a header or a conversation.
class RowAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  RowAccessible(ChatListView* view, QString key) : view_(view), key_(std::move(key)) {}
  // The action elements are registered with QAccessible and owned through their ids, so they are
  // given back here; an id of 0 was never created.
  ~RowAccessible() override {
    for (QAccessible::Id id : actions_)
      if (id) QAccessible::deleteAccessibleInterface(id);
  }
  bool isValid() const override { return view_ && row() >= 0; }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* childAt(int x, int y) const override {
    for (int i = 0; i < childCount(); ++i)
      if (QAccessibleInterface* c = child(i); c && c->rect().contains(x, y)) return c;
    return nullptr;
  }
  QAccessibleInterface* parent() const override {
    return view_ ? QAccessible::queryAccessibleInterface(view_.data()) : nullptr;
  }
  // Action elements are made on first request and then reused. Index 0 is pin and 1 is delete;
  // ListAccessible::focusChild() relies on that order.
  QAccessibleInterface* child(int index) const override {
    if (!isChat() || index < 0 || index > 1) return nullptr;
    QAccessible::Id& id = actions_[index];
    if (!id) {
      id = QAccessible::registerAccessibleInterface(
          new ActionAccessible(view_, key_, index == 0 ? ChatListView::Pin : ChatListView::Delete));
    }
    return QAccessible::accessibleInterface(id);
  }
  int childCount() const override { return isChat() ? 2 : 0; }
  // Compares only with elements already made, as one never handed out cannot be asked about.
  int indexOfChild(const QAccessibleInterface* child) const override {
    for (int i = 0; i < 2; ++i)
      if (actions_[i] && QAccessible::accessibleInterface(actions_[i]) == child) return i;
    return -1;
  }
  QString text(QAccessible::Text t) const override {
    if (!isValid()) return {};
    const ChatListModel::Entry& e = view_->listModel()->entry(row());
    if (t == QAccessible::Name) return e.kind == ChatListModel::Header ? e.title : ChatListModel::title(e.chat);
    if (t == QAccessible::Value && e.kind == ChatListModel::Header)
      return e.expanded ? QStringLiteral("Expanded") : QStringLiteral("Collapsed");
    return {};
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    if (!isValid()) return {};
    const QRect r = view_->visualRect(view_->listModel()->index(row()));
    return QRect(view_->viewport()->mapToGlobal(r.topLeft()), r.size());
  }
  QAccessible::Role role() const override { return QAccessible::Button; }
  QAccessible::State state() const override {
    QAccessible::State s;
    if (!isValid()) {
      s.invalid = true;
      return s;
    }
    const int r = row();
    s.focusable = true;
    // The row gives up the focused state while one of its actions has it, so that a single element
    // reports focus at a time.
    s.focused = view_->hasFocus() && view_->currentIndex().row() == r && view_->focusedAction().isEmpty();
    const QRect shown = view_->visualRect(view_->listModel()->index(r));
    s.offscreen = !view_->viewport()->rect().intersects(shown);
    if (isChat()) {
      s.selectable = true;
      s.selected = view_->isSelected(r);
    } else {
      const bool expanded = view_->listModel()->entry(r).expanded;
      s.expandable = true;
      s.expanded = expanded;
      s.collapsed = !expanded;
    }
    return s;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    // Open stands for the row's main effect: press() opens a chat with it, and folds or unfolds a
    // header whatever the part.
    if (name == pressAction() && isValid()) view_->press(row(), ChatListView::Open);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

  const QString& key() const { return key_; }

 private:
  // Includes the validity check, so a row that has left the model reports no children.
  bool isChat() const { return isValid() && view_->listModel()->kind(row()) == ChatListModel::Chat; }
  // Gives -1 once the view is gone, which lets isValid() and isChat() be called at any time.
  int row() const { return view_ ? view_->listModel()->row(key_) : -1; }
  QPointer<ChatListView> view_;
  QString key_;
  // Mutable because child() is const yet fills the ids in on demand; 0 means not made yet.
  mutable QAccessible::Id actions_[2] = {0, 0};
};

// The parent is looked up through the list instead of being stored, so no pointer can go stale.
// list->child() makes the row's element if it does not exist yet, and a vanished row yields null.
QAccessibleInterface* ActionAccessible::parent() const {
  if (!view_) return nullptr;
  QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view_.data());
  const int r = view_->listModel()->row(key_);
  return list && r >= 0 ? list->child(r) : nullptr;
}

// The list: its rows as children, each made when first asked for and kept
// by its key while the row is there.
class ListAccessible final : public QAccessibleWidget {
 public:
  explicit ListAccessible(ChatListView* view) : QAccessibleWidget(view, QAccessible::List) {}
  ~ListAccessible() override { clear(); }
  ChatListView* view() const { return static_cast<ChatListView*>(widget()); }
  int childCount() const override { return view()->listModel()->rowCount(); }
  QAccessibleInterface* child(int index) const override {
    ChatListModel* model = view()->listModel();
    if (index < 0 || index >= model->rowCount()) return nullptr;
    const QString key = model->key(index);
    // For an unknown key, operator[] inserts an id of 0, which the next line replaces. A row that
    // only moved finds its old element here.
    QAccessible::Id& id = rows_[key];
    if (!id) id = QAccessible::registerAccessibleInterface(new RowAccessible(view(), key));
    return QAccessible::accessibleInterface(id);
  }
  // Finds the element's key among those made so far, then asks the model for its present row,
  // since a stored index would be wrong after a reorder. The result is negative if that row has
  // gone.
  int indexOfChild(const QAccessibleInterface* child) const override {
    for (auto it = rows_.cbegin(); it != rows_.cend(); ++it)
      if (QAccessible::accessibleInterface(it.value()) == child) return view()->listModel()->row(it.key());
    return -1;
  }
  // Prefers an action under the point over the row around it. Headers have no children, so they
  // are returned themselves.
  QAccessibleInterface* childAt(int x, int y) const override {
    const QPoint at = view()->viewport()->mapFromGlobal(QPoint(x, y));
    const QModelIndex index = view()->indexAt(at);
    if (!index.isValid()) return nullptr;
    QAccessibleInterface* row = child(index.row());
    if (QAccessibleInterface* inner = row ? row->childAt(x, y) : nullptr) return inner;
    return row;
  }
  QAccessibleInterface* focusChild() const override {
    const QModelIndex current = view()->currentIndex();
    if (!view()->hasFocus() || !current.isValid()) return nullptr;
    QAccessibleInterface* row = child(current.row());
    const QString action = view()->focusedAction();
    if (row && !action.isEmpty()) return row->child(action == QStringLiteral("pin") ? 0 : 1);
    return row;
  }
  // Rows that went: their elements go with them.
  void prune() {
    // Without this, elements for removed rows would pile up for as long as the list lives.
    // Deleting a row's element also deletes its actions, through ~RowAccessible(). erase() returns
    // the next position, hence no ++ in that branch.
    for (auto it = rows_.begin(); it != rows_.end();) {
      if (view()->listModel()->row(it.key()) < 0) {
        QAccessible::deleteAccessibleInterface(it.value());
        it = rows_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  void clear() {
    for (QAccessible::Id id : std::as_const(rows_)) QAccessible::deleteAccessibleInterface(id);
    rows_.clear();
  }
  mutable QHash<QString, QAccessible::Id> rows_;
};

// Returning null for other objects leaves them to the remaining factories.
QAccessibleInterface* listAccessible(const QString&, QObject* object) {
  if (auto* view = qobject_cast<ChatListView*>(object)) return new ListAccessible(view);
  return nullptr;
}

}  // namespace

// --- The view --------------------------------------------------------------------

ChatListView::ChatListView(AppState& state, QWidget* parent)
    : QListView(parent), state_(state), model_(new ChatListModel(this)), fade_(new QVariantAnimation(this)) {
  // The static initialiser runs once per process, when the first view is built, so the factory is
  // in place before anyone can ask for that view's accessible element.
  static const bool installed = [] {
    QAccessible::installFactory(listAccessible);
    return true;
  }();
  (void)installed;
  setObjectName(QStringLiteral("chatList"));
  setAccessibleName(QStringLiteral("Chats"));
  setModel(model_);
  setItemDelegate(new Delegate(this));
  setFrameShape(QFrame::NoFrame);
  // Which chat is selected comes from state_, not from the selection model. The current index only
  // marks the keyboard's place, which is why it is set with NoUpdate throughout.
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Heights differ between headers and chats and with the gap above, so measuring one row for all
  // of them would misplace the rest.
  setUniformItemSizes(false);
  // Without tracking, moves would arrive only while a button is held, and hovering would not work.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
  viewport()->setCursor(Qt::PointingHandCursor);
  setFont(rowFont());
  fade_->setDuration(MotionCurve::hoverMilliseconds);
  fade_->setEasingCurve(MotionCurve::easeOut());
  // highlight_ is the opacity the delegate paints with. A section can span many rows, so each step
  // repaints the whole viewport.
  connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    highlight_ = value.toDouble();
    viewport()->update();
  });
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
    // What is under the pointer changed without the pointer moving.
    if (underMouse()) hover(viewport()->mapFromGlobal(QCursor::pos()));
  });
}

ChatListView::~ChatListView() = default;

void ChatListView::showSections(QList<ChatListModel::Section> sections) {
  // The key has to be read before setSections(), because afterwards the same row number may belong
  // to another chat.
  const QModelIndex current = currentIndex();
  const QString currentKey = current.isValid() ? model_->key(current.row()) : QString();
  model_->setSections(std::move(sections));
  // The view moves its current row with the rows taken out and put in; the
  // row it lands on is checked by key.
  if (!currentKey.isEmpty() && !(currentIndex().isValid() && model_->key(currentIndex().row()) == currentKey)) {
    // If the current chat was at row 3 and now stands at 5, the current index is moved to 5. If it
    // has gone, the focused action is dropped; otherwise Return could pin or delete whichever chat
    // the current index has landed on.
    const int row = model_->row(currentKey);
    if (row >= 0 && currentIndex().row() != row)
      selectionModel()->setCurrentIndex(model_->index(row), QItemSelectionModel::NoUpdate);
    else if (row < 0)
      focusedPart_.reset();
  }
  if (!hovered_.isEmpty() && model_->row(hovered_) < 0) hovered_.clear();
  // What was drawn is kept by key while scrolling; a list that moved on
  // much starts afresh (a forgotten row is only drawn once more).
  if (drawn_.size() > 4096) drawn_.clear();
  // Nothing is pruned while accessibility is inactive, as the query alone would create the list's
  // element. The cast rests on listAccessible() making a ListAccessible for this class.
  if (QAccessible::isActive())
    if (auto* list = static_cast<ListAccessible*>(QAccessible::queryAccessibleInterface(this))) list->prune();
}

// Gathers the per-row view state that painting depends on. A new state of this kind must be added
// here as well, or refreshLooks() will not notice it changing. Headers leave the chat fields at
// their defaults and differ only by focus.
ChatListView::Look ChatListView::lookOf(int row) const {
  Look look;
  if (model_->kind(row) == ChatListModel::Chat) {
    look.selected = isSelected(row);
    look.hovered = hoveredRow() == row;
    look.actions = actionsVisible(row);
    look.pinEnabled = actionEnabled(row, Pin);
    look.deleteEnabled = actionEnabled(row, Delete);
  }
  look.focused = keyboardFocus_ && hasFocus() && currentIndex().row() == row;
  if (look.focused) look.focusedPart = focusedPart_;
  return look;
}

// Repaints the visible rows whose look no longer matches the one recorded in paint(). The walk
// starts at the row under the top edge and stops below the bottom one, so with 15 rows in sight of
// 10,000 it looks at about 15.
void ChatListView::refreshLooks() {
  const int count = model_->rowCount();
  if (count == 0) return;
  const QRect sight = viewport()->rect();
  QModelIndex first = indexAt(QPoint(1, sight.top()));
  // With no row at that point the walk begins at row 0, and rows above the viewport are skipped by
  // the intersects() test.
  int row = first.isValid() ? first.row() : 0;
  for (; row < count; ++row) {
    const QRect rect = visualRect(model_->index(row));
    if (rect.top() > sight.bottom()) break;
    if (!rect.intersects(sight)) continue;
    const QString key = model_->key(row);
    const auto drawn = drawn_.constFind(key);
    // A row without a record counts as changed, so clearing drawn_ costs extra painting but never
    // leaves an old look standing.
    if (drawn == drawn_.cend() || !(*drawn == lookOf(row))) viewport()->update(rect);
  }
}

bool ChatListView::isSelected(int row) const {
  const ChatSidebarModel::Row* chat = model_->chat(row);
  return chat && state_.selectedChatID() == chat->id;
}

// Worked out from the key on each call, so it follows a row that moves. -1 means nothing is
// hovered.
int ChatListView::hoveredRow() const { return hovered_.isEmpty() ? -1 : model_->row(hovered_); }

QString ChatListView::focusedAction() const {
  if (!focusedPart_ || !hasFocus()) return {};
  return *focusedPart_ == Pin ? QStringLiteral("pin") : QStringLiteral("delete");
}

// Being the current row is not enough for the actions to show; the keyboard must have stepped onto
// one of them.
bool ChatListView::actionsVisible(int row) const {
  if (model_->kind(row) != ChatListModel::Chat) return false;
  return hoveredRow() == row || isSelected(row) || (focusedPart_ && hasFocus() && currentIndex().row() == row);
}

// A header has no chat and gets false for any part, so press() has to deal with headers before
// asking here. A busy chat can still be opened, but neither pinned nor deleted.
bool ChatListView::actionEnabled(int row, Part part) const {
  const ChatSidebarModel::Row* chat = model_->chat(row);
  if (!chat) return false;
  if (part == Open) return true;
  if (state_.chatNavigationBusy().contains(chat->id)) return false;
  return part == Pin || state_.canDeleteChat(chat->record);
}

// The name tells what a press would do, so a chat that is already pinned reads "Unpin chat".
QString ChatListView::actionName(int row, Part part) const {
  const ChatListModel::Entry& e = model_->entry(row);
  const QString name = LongText::labelText(e.chat.name());
  if (part == Pin)
    return (ChatListModel::pinned(e.chat) ? QStringLiteral("Unpin chat: ") : QStringLiteral("Pin chat: ")) + name;
  if (part == Delete) return QStringLiteral("Delete chat permanently: ") + name;
  return ChatListModel::title(e.chat);
}

QRect ChatListView::partRect(int row, Part part) const {
  const QRect full = visualRect(model_->index(row));
  const QRect own = full.adjusted(0, gapAbove(*model_, row), 0, 0);
  if (part == Open) return own;
  // This is the box's left edge, counted back from the row's right. For a row from 0 to 299 and an
  // actionWidth of 30, pin starts at 300 - 60 = 240 and delete at 300 - 30 = 270.
  const int right = own.right() + 1 - (part == Pin ? 2 * actionWidth : actionWidth);
  return QRect(right, own.center().y() - actionHeight / 2 + 1, actionWidth, actionHeight);
}

// Pin and delete are told apart by x alone, so each reacts over the row's full height, not just
// within its drawn box. The gap above a row belongs to no part, and a header is Open across its
// whole width.
std::optional<ChatListView::Part> ChatListView::partAt(int row, const QPoint& at) const {
  if (row < 0) return std::nullopt;
  const QRect own = partRect(row, Open);
  if (!own.contains(at)) return std::nullopt;
  if (model_->kind(row) == ChatListModel::Header) return Open;
  // The actions keep their place, shown or not.
  if (at.x() >= own.right() + 1 - 2 * actionWidth) return at.x() >= own.right() + 1 - actionWidth ? Delete : Pin;
  return Open;
}

// The range check lets callers pass the -1 of hoveredRow() or a row that no longer exists.
void ChatListView::updateRow(int row) {
  if (row >= 0 && row < model_->rowCount()) viewport()->update(visualRect(model_->index(row)));
}

void ChatListView::setHovered(const QString& key) {
  if (key == hovered_) return;
  // The old row must be looked up before hovered_ changes, since both rows need repainting: one
  // loses the hover fill and actions, the other gains them.
  const int before = hoveredRow();
  hovered_ = key;
  updateRow(before);
  updateRow(hoveredRow());
}

void ChatListView::highlight(const QString& section) {
  // hover() calls this on each mouse move. Without the early return, moving within a header would
  // keep setting its fade back to 0.
  if (section == highlighted_ && fade_->endValue().toDouble() == (section.isEmpty() ? 0.0 : highlightOpacity)) return;
  fade_->stop();
  // highlighted_ keeps its title here, because paint() needs it to find the section until the
  // opacity reaches 0.
  if (section.isEmpty()) {
    // The highlight fades out where it was.
    fade_->setStartValue(highlight_);
    fade_->setEndValue(0.0);
  } else {
    // The highlight belongs to one section at a time: going straight from one header to another
    // drops the first at once and fades the second in from 0.
    highlighted_ = section;
    fade_->setStartValue(0.0);
    fade_->setEndValue(highlightOpacity);
  }
  // Jumps to the end value without animating. The end value is still set above, since the early
  // return compares against it.
  if (ReduceMotion::on()) {
    highlight_ = fade_->endValue().toDouble();
    viewport()->update();
    return;
  }
  fade_->start();
}

// Runs on mouse moves and also after scrolling. A point in the gap above a row hits no part and
// clears the hover, and only a header lights its section, though the light then covers the chats
// below it.
void ChatListView::hover(const QPoint& at) {
  const QModelIndex index = indexAt(at);
  const int row = index.isValid() && partAt(index.row(), at) ? index.row() : -1;
  setHovered(row >= 0 ? model_->key(row) : QString());
  const bool onHeader = row >= 0 && model_->kind(row) == ChatListModel::Header;
  highlight(onHeader ? model_->entry(row).title : QString());
}

void ChatListView::mouseMoveEvent(QMouseEvent* event) { hover(event->position().toPoint()); }

void ChatListView::leaveEvent(QEvent* event) {
  setHovered(QString());
  highlight(QString());
  QListView::leaveEvent(event);
}

// A press only remembers what was hit and moves the focus; the action waits for the release. A
// press that hits nothing forgets the earlier key, so its release does nothing.
void ChatListView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const QPoint at = event->position().toPoint();
  const QModelIndex index = indexAt(at);
  const std::optional<Part> part = index.isValid() ? partAt(index.row(), at) : std::nullopt;
  if (!part) {
    pressedKey_.clear();
    return;
  }
  pressedKey_ = model_->key(index.row());
  pressedPart_ = part;
  keyboardFocus_ = false;
  // Focus comes before the current index: focusInEvent() picks a default row when there is none,
  // and the pressed row must have the last word.
  setFocus(Qt::MouseFocusReason);
  // Set ahead of setCurrentIndex(), which leads to currentChanged() and announceFocus(); the
  // announcement would otherwise name the previous part.
  focusedPart_ = *part == Open ? std::nullopt : part;
  selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
  // Pressing the row that is already current does not trigger currentChanged(), so the repaint is
  // asked for here.
  viewport()->update();
}

void ChatListView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || pressedKey_.isEmpty()) return;
  // Taking the key out makes one press good for at most one action. Comparing keys guards against
  // the list moving meanwhile: if delete was pressed on one chat and another has slid under the
  // pointer, nothing happens. Releasing on a different part of the same row cancels too.
  const QString key = std::exchange(pressedKey_, QString());
  const QPoint at = event->position().toPoint();
  const QModelIndex index = indexAt(at);
  if (!index.isValid() || model_->key(index.row()) != key) return;
  const std::optional<Part> part = partAt(index.row(), at);
  if (part && part == pressedPart_) press(index.row(), *part);
}

// Qt sends this event in place of the second press, so without forwarding it the second release
// would find no pressed key and be ignored.
void ChatListView::mouseDoubleClickEvent(QMouseEvent* event) {
  // A second click is one more click, as on a button.
  mousePressEvent(event);
}

// The common end of mouse, keyboard and accessibility input. The row is checked again here, so
// callers may pass a stale or negative one.
void ChatListView::press(int row, Part part) {
  if (row < 0 || row >= model_->rowCount()) return;
  // A copy, so that title and id stay usable should a call below change the rows.
  const ChatListModel::Entry e = model_->entry(row);
  if (e.kind == ChatListModel::Header) {
    // Folding only writes the new set of titles to state_; the model keeps its rows until
    // showSections() brings others.
    QSet<QString> expanded = state_.expandedChatSections();
    if (e.expanded)
      expanded.remove(e.title);
    else
      expanded.insert(e.title);
    state_.setExpandedChatSections(expanded);
    return;
  }
  // Checked here because the keyboard can step onto a disabled action, and a click can hit one as
  // well.
  if (!actionEnabled(row, part)) return;
  QPointer<AppState> target(&state_);
  const QString id = e.id;
  switch (part) {
    case Open:
      spawn(target->openChat(id, owner_, true));
      break;
    case Pin:
      spawn(target->pinChat(id, owner_));
      break;
    case Delete:
      // Deletion starts at once; there is no confirmation.
      spawn(target->deleteChat(id, owner_));
      break;
  }
}

void ChatListView::keyPressEvent(QKeyEvent* event) {
  // Keypad keys carry this modifier, and on macOS the arrow keys do too; left in, it would send
  // them to the base class below.
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
  const QModelIndex current = currentIndex();
  if (modifiers != Qt::NoModifier || model_->rowCount() == 0) {
    QListView::keyPressEvent(event);
    return;
  }
  const int row = current.isValid() ? current.row() : -1;
  const bool header = row >= 0 && model_->kind(row) == ChatListModel::Header;
  // std::clamp needs its upper bound to be no less than the lower, which the empty list check
  // above ensures. At either end the position holds: with 5 rows, Down on row 4 asks for 5 and
  // gets 4. The focused part is reset before the index changes, so the row itself is announced.
  const auto moveTo = [this](int to) {
    to = std::clamp(to, 0, model_->rowCount() - 1);
    focusedPart_.reset();
    keyboardFocus_ = true;
    selectionModel()->setCurrentIndex(model_->index(to), QItemSelectionModel::NoUpdate);
    scrollTo(model_->index(to));
    viewport()->update();
  };
  switch (event->key()) {
    case Qt::Key_Up:
      moveTo(row < 0 ? 0 : row - 1);
      return;
    case Qt::Key_Down:
      moveTo(row < 0 ? 0 : row + 1);
      return;
    case Qt::Key_Home:
      moveTo(0);
      return;
    case Qt::Key_End:
      moveTo(model_->rowCount() - 1);
      return;
    case Qt::Key_Left:
    case Qt::Key_Right: {
      if (row < 0) return;
      const bool right = event->key() == Qt::Key_Right;
      if (header) {
        // Right only unfolds and Left only folds: on an expanded header, Right finds true != true
        // and does nothing.
        if (model_->entry(row).expanded != right) press(row, Open);
        return;
      }
      // Right steps from the row to pin and then delete, and stays there; Left goes back the same
      // way and ends on the row.
      if (right)
        focusedPart_ = !focusedPart_ ? Pin : Delete;
      else if (focusedPart_ == Delete)
        focusedPart_ = Pin;
      else
        focusedPart_.reset();
      keyboardFocus_ = true;
      // The current index stays the same here, so currentChanged() will not run; repainting and
      // announcing have to be done by hand.
      updateRow(row);
      announceFocus();
      return;
    }
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      // Acts on the focused action if there is one, else opens the chat or toggles the header.
      if (row >= 0) press(row, focusedPart_.value_or(Open));
      return;
    default:
      QListView::keyPressEvent(event);
  }
}

void ChatListView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  QListView::currentChanged(current, previous);
  // Both rows are repainted because the ring, and possibly the actions, leave one and appear on
  // the other.
  if (previous.isValid()) updateRow(previous.row());
  if (current.isValid()) updateRow(current.row());
  announceFocus();
}

void ChatListView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>&) {
  // A row's height never follows its data: nothing is laid out again, and
  // only what is in sight is repainted (a rename out of sight paints
  // nothing).
  const QRect changed = visualRect(topLeft).united(visualRect(bottomRight)).intersected(viewport()->rect());
  if (!changed.isEmpty()) viewport()->update(changed);
  // Announcing makes an element for each row asked about, so large changes are left out: rows 0 to
  // 63 differ by 63 and are announced, rows 0 to 64 are not.
  if (!QAccessible::isActive() || bottomRight.row() - topLeft.row() >= 64) return;
  QAccessibleInterface* list = QAccessible::queryAccessibleInterface(this);
  for (int row = topLeft.row(); list && row <= bottomRight.row(); ++row) {
    if (QAccessibleInterface* element = list->child(row)) {
      QAccessibleEvent event(element, QAccessible::NameChanged);
      QAccessible::updateAccessibility(&event);
    }
  }
}

// Reports the row or the action that focusChild() finds, so focusedPart_ and the current index
// must be up to date before the call.
void ChatListView::announceFocus() {
  if (!QAccessible::isActive() || !hasFocus()) return;
  QAccessibleInterface* list = QAccessible::queryAccessibleInterface(this);
  QAccessibleInterface* focused = list ? list->focusChild() : nullptr;
  if (!focused) return;
  QAccessibleEvent event(focused, QAccessible::Focus);
  QAccessible::updateAccessibility(&event);
}

void ChatListView::focusInEvent(QFocusEvent* event) {
  // Only focus arriving by keyboard shows the ring; a click or a focus set by code does not.
  keyboardFocus_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason ||
                   event->reason() == Qt::ShortcutFocusReason;
  if (!currentIndex().isValid() && model_->rowCount() > 0) {
    // The open conversation when it is in sight, else the first row.
    const std::optional<QString>& selected = state_.selectedChatID();
    // A negative row, as for a selected chat that is not listed, becomes row 0 below, so the arrow
    // keys have a place to start from.
    const int row = selected ? model_->chatRow(*selected) : -1;
    selectionModel()->setCurrentIndex(model_->index(std::max(row, 0)), QItemSelectionModel::NoUpdate);
  }
  QListView::focusInEvent(event);
  viewport()->update();
  announceFocus();
}

// Forgetting the focused part means that coming back lands on the row, not on a pin or delete left
// focused earlier.
void ChatListView::focusOutEvent(QFocusEvent* event) {
  keyboardFocus_ = false;
  focusedPart_.reset();
  QListView::focusOutEvent(event);
  viewport()->update();
}

}  // namespace sylvarin
