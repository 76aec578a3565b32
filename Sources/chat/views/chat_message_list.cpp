/*
 * Shows one conversation as a column of messages with a widget below them, and lets text be
 * selected across messages and copied. The model turns each message into a row holding the text
 * shown in place; the delegate lays out, measures and paints rows and keeps the results by message
 * id. The view does its own geometry: each row has an estimated height until it comes into sight
 * and is measured, and prefix sums of the heights give the row tops. Model signals and widget
 * events change that state and end in relayout(), which measures, sets the scroll range and places
 * the footer and buttons. The row heights must match the model's rows before anything reads them.
 */
#include "chat/views/chat_message_list.h"

#include "ui/drawn_row_list.h"
#include "ui/long_text.h"
#include "ui/palette.h"
#include "ui/plain_button.h"
#include "ui/type_scale.h"
#include "ui/wrapped_text.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

namespace sylvarin {

// ---- the model ---------------------------------------------------------------

ChatMessageModel::Row ChatMessageModel::rowFor(const ChatMessage& message) {
  Row row;
  row.message = message;
  // The first call applies the general bounds and decides whether the row counts as cut; `shown`
  // and the selection positions later refer to this shortened text, not to the message.
  const LongText::Start start = LongText::start(message.text);
  row.cut = start.cut;
  if (!start.cut) {
    row.shown = start.text;
    return row;
  }
  // Past the bounds, only a page or so shows in place: laying out the
  // whole allowance would stall the window each time the message is opened.
  row.shown = LongText::start(start.text, cutCharacters, cutLines).text;
  // The button's label is worked out from the whole message, and just for cut rows; an uncut row
  // leaves it unset and gets no button.
  row.showAll = LongText::showAllText(message.text);
  return row;
}

// Brings the rows to the new list with the fewest signals: the leading rows whose ids match stay,
// the rest go and the new tail is added. With rows a, b, c and messages a, b, d, `same` is 2, so
// row 2 is removed and a new row 2 inserted, while a and b keep their heights and the scroll
// position holds.
void ChatMessageModel::setMessages(const QList<ChatMessage>& messages) {
  const int count = int(messages.size());
  const int before = int(rows_.size());
  int same = 0;
  while (same < count && same < before && rows_[size_t(same)].message.id == messages[same].id) ++same;
  // No common start means another conversation, so one reset replaces a remove and an insert. An
  // empty list on either side skips this and goes through the plain insert or remove below.
  if (same == 0 && before > 0 && count > 0) {
    beginResetModel();
    rows_.clear();
    rows_.reserve(size_t(count));
    for (const ChatMessage& message : messages) rows_.push_back(rowFor(message));
    endResetModel();
    return;
  }
  for (int i = 0; i < same; ++i) {
    Row& row = rows_[size_t(i)];
    // An unchanged message emits nothing, so its measured height and its layout are kept.
    if (row.message == messages[i]) continue;
    row = rowFor(messages[i]);
    emit dataChanged(index(i), index(i));
  }
  // The old tail goes before the new one comes, so that an id present in both is never in the
  // model twice, and the view drops what it kept for that id in between.
  if (before > same) {
    beginRemoveRows(QModelIndex(), same, before - 1);
    rows_.erase(rows_.begin() + same, rows_.end());
    endRemoveRows();
  }
  if (count > same) {
    beginInsertRows(QModelIndex(), same, count - 1);
    for (int i = same; i < count; ++i) rows_.push_back(rowFor(messages[i]));
    endInsertRows();
  }
}

// Searches from the end, so a recent message is found soonest; -1 when no row has the id.
int ChatMessageModel::rowOf(const QString& id) const {
  for (size_t i = rows_.size(); i-- > 0;)
    if (rows_[i].message.id == id) return int(i);
  return -1;
}

// A valid parent has no children: the list is flat.
int ChatMessageModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant ChatMessageModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= int(rows_.size())) return {};
  const Row& row = rows_[size_t(index.row())];
  switch (role) {
    // A screen reader reads the text as the label showed it, the role after.
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: return row.shown;
    case Qt::AccessibleDescriptionRole: return row.message.role;
    case IdRole: return row.message.id;
    case RoleRole: return row.message.role;
    case TextRole: return row.message.text;
    case CutRole: return row.cut;
    default: return {};
  }
}

// ---- the delegate ------------------------------------------------------------

ChatMessageDelegate::ChatMessageDelegate(QObject* parent)
    : QAbstractItemDelegate(parent),
      roleFont_(TypeScale::native(13.125, QFont::Normal)),
      textFont_(TypeScale::native(14.0, QFont::Normal)) {}

// The text starts below one line of the role's font and a gap; painting, measuring, hit testing
// and the button's place all count from here.
int ChatMessageDelegate::textTop() const { return QFontMetrics(roleFont_).height() + roleSpacing; }

// The layout is kept under the message id, so a row whose text changes under the same id needs
// forget() before it is laid out again.
const WrappedLayouts::Laid& ChatMessageDelegate::laid(const ChatMessageModel::Row& row, int width) const {
  return laid_.at(row.message.id, row.shown, textFont_, width);
}

const QTextLayout& ChatMessageDelegate::layout(const ChatMessageModel::Row& row, int width) const {
  return laid(row, width).layout;
}

int ChatMessageDelegate::textHeight(const ChatMessageModel::Row& row, int width) const {
  return laid(row, width).height;
}

// Keeps one height for each id, together with its width; asking at another width measures again
// and replaces it. This lays out the whole shown text, which is why the view calls it for few
// rows.
int ChatMessageDelegate::height(const ChatMessageModel::Row& row, int width) const {
  const auto kept = heights_.constFind(row.message.id);
  if (kept != heights_.constEnd() && kept->first == width) return kept->second;
  int h = textTop() + textHeight(row, width);
  // A cut row reserves room for its button and the gap above it; placeWidgets() puts the button
  // exactly there.
  if (row.cut) h += roleSpacing + showAllHeight_;
  heights_.insert(row.message.id, {width, h});
  return h;
}

// Gives the measured height if one is kept for this width, else a guess made without a layout. The
// guess is not stored, so `heights_` holds nothing but measured values and height() never takes a
// guess for one.
int ChatMessageDelegate::estimate(const ChatMessageModel::Row& row, int width) const {
  const auto kept = heights_.constFind(row.message.id);
  if (kept != heights_.constEnd() && kept->first == width) return kept->second;
  int h = textTop() + estimateWrappedHeight(row.shown, textFont_, width);
  if (row.cut) h += roleSpacing + showAllHeight_;
  return h;
}

// Both stores must go together: a kept height with a new layout, or the reverse, would put the
// text and its row out of step.
void ChatMessageDelegate::forget(const QString& id) {
  heights_.remove(id);
  laid_.forget(id);
}

void ChatMessageDelegate::forgetAll() {
  heights_.clear();
  laid_.clear();
}

// Draws the role on one elided line and the text below it. The selection bounds are positions in
// the row's shown text, the end not included; a null `clip` means the whole row.
void ChatMessageDelegate::paintRow(QPainter* painter, const ChatMessageModel::Row& row, const QRect& rect,
                                   int selectionStart, int selectionEnd, const QPalette& palette, bool active,
                                   const QRect& clip) const {
  painter->save();
  painter->setFont(roleFont_);
  painter->setPen(Palette::muted());
  const QFontMetrics roleMetrics(roleFont_);
  painter->drawText(QRect(rect.left(), rect.top(), rect.width(), roleMetrics.height()), Qt::AlignLeft | Qt::AlignTop,
                    roleMetrics.elidedText(row.message.role, Qt::ElideRight, rect.width()));
  painter->setPen(Palette::text());
  QList<QTextLayout::FormatRange> selections;
  // Equal bounds mean no selection in this row, and then the text is drawn without any format
  // range.
  if (selectionEnd > selectionStart) {
    const QPalette::ColorGroup group = active ? QPalette::Active : QPalette::Inactive;
    QTextLayout::FormatRange range;
    range.start = selectionStart;
    range.length = selectionEnd - selectionStart;
    range.format.setBackground(palette.brush(group, QPalette::Highlight));
    range.format.setForeground(palette.brush(group, QPalette::HighlightedText));
    selections.append(range);
  }
  // Only the lines inside `clip` are drawn: a long message has many.
  layout(row, rect.width()).draw(painter, QPointF(rect.left(), rect.top() + textTop()), selections,
                                 clip.isNull() ? QRectF(rect) : QRectF(clip & rect));
  painter->restore();
}

// The way in for callers that go through Qt's delegate interface: no selection and no clip. The
// view's own paintEvent() calls paintRow() directly, as it has both to pass.
void ChatMessageDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const auto* model = qobject_cast<const ChatMessageModel*>(index.model());
  if (!model) return;
  paintRow(painter, model->row(index.row()), option.rect, 0, 0, option.palette, true, QRect());
}

QSize ChatMessageDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const auto* model = qobject_cast<const ChatMessageModel*>(index.model());
  if (!model) return {};
  return QSize(option.rect.width(), height(model->row(index.row()), option.rect.width()));
}

// ---- the view ----------------------------------------------------------------

ChatMessageList::ChatMessageList(QWidget* parent)
    : QListView(parent), model_(new ChatMessageModel(this)), delegate_(new ChatMessageDelegate(this)) {
  // The height that the row setup returns is what the delegate reserves under a cut message, so it
  // has to be set before any row is measured.
  delegate_->setShowAllHeight(setUpDrawnRowList(this, &rowListAccessible<ChatMessageList>));
  setItemDelegate(delegate_);
  setModel(model_);
  // Connected after setModel(), so the view's own slots for the same signals run first: Qt calls
  // slots in the order they were connected. The handlers here then bring the heights into line
  // with the rows.
  connect(model_, &QAbstractItemModel::modelReset, this, [this] { onReset(); });
  connect(model_, &QAbstractItemModel::rowsInserted, this,
          [this](const QModelIndex&, int first, int last) { onInserted(first, last); });
  connect(model_, &QAbstractItemModel::rowsRemoved, this,
          [this](const QModelIndex&, int first, int last) { onRemoved(first, last); });
}

ChatMessageList::~ChatMessageList() = default;

// The message id goes along with the index, since a row's number changes as rows come and go; out
// of range gives null.
QAccessibleInterface* ChatMessageList::accessibleRow(int row) {
  if (row < 0 || row >= model_->rowCount()) return nullptr;
  return accessibleRows_.row(this, model_->index(row), model_->row(row).message.id);
}

// The buttons of rows out of sight stay in the map but hidden, so they are left out here. The
// footer counts unless it was hidden itself, even while the window is not on screen.
QList<QWidget*> ChatMessageList::accessibleWidgets() const {
  QList<QWidget*> widgets;
  for (PlainButton* button : showAll_)
    if (button->isVisible()) widgets.append(button);
  if (footer_ && !footer_->isHidden()) widgets.append(footer_);
  return widgets;
}

// A footer set before stops being watched, so its later layout changes no longer move this list.
// Null leaves the list with no footer.
void ChatMessageList::setFooter(QWidget* footer) {
  if (footer_) footer_->removeEventFilter(this);
  footer_ = footer;
  if (!footer) return;
  // A child of the list, over the viewport (which it never leaves sideways,
  // so the list's own bounds clip it): then the accessible tree reaches it
  // beside the rows.
  footer->setParent(this);
  footer->raise();
  // Its buttons and texts keep their own pointers, not the text beam.
  footer->setCursor(Qt::ArrowCursor);
  // The footer changes size on its own; watching its events is how the list learns to make room
  // for it.
  footer->installEventFilter(this);
  relayout();
}

// As wide as the viewport less its padding, up to the column's limit, and at least 1, so that a
// layout never gets a zero or negative width in a tiny window.
int ChatMessageList::textWidth() const {
  return std::max(1, std::min(columnWidth, viewport()->width() - 2 * padding));
}

// Centres the column in what the padding leaves: with 900 pixels there and a text width of 700,
// the column starts 100 past the padding.
int ChatMessageList::columnLeft() const {
  return padding + std::max(0, viewport()->width() - 2 * padding - textWidth()) / 2;
}

// Fills in the row tops that are out of date. tops_[i] is the sum of the heights and gaps of the
// rows before i, with one entry more than there are rows: heights 50 and 30 with a gap g give 0,
// 50 + g and 80 + 2g. `validTops_` counts the leading entries that still hold, so a change near
// the end costs little.
void ChatMessageList::ensureTops() const {
  const int count = int(heights_.size());
  tops_.resize(size_t(count) + 1);
  if (validTops_ <= 0) {
    tops_[0] = 0;
    validTops_ = 1;
  }
  for (int i = validTops_; i <= count; ++i)
    tops_[size_t(i)] = tops_[size_t(i - 1)] + heights_[size_t(i - 1)] + rowSpacing;
  validTops_ = count + 1;
}

// A row's own top depends on the rows above it alone, so it stays valid: after invalidateFrom(2),
// entries 0 to 2 hold and the rest are added up again on the next use.
void ChatMessageList::invalidateFrom(int row) { validTops_ = std::min(validTops_, row + 1); }

// In content coordinates, padding included; subtract the scroll value for the viewport.
int ChatMessageList::rowTop(int row) const {
  ensureTops();
  return padding + tops_[size_t(row)];
}

// The row for a content position, by binary search; -1 just for an empty list. A point above the
// first row gives row 0, one in a gap gives the row above it, and one past the end gives the last
// row, so a caller that needs a true hit must check the rectangle.
int ChatMessageList::rowAt(int contentY) const {
  ensureTops();
  const int count = int(heights_.size());
  if (count == 0) return -1;
  // The last row whose top is at or above the point.
  const int y = contentY - padding;
  // The search leaves out the extra last entry. With tops 0, 60 and 100 and y at 75, it stops at
  // 100, index 2, and the row is 1.
  auto it = std::upper_bound(tops_.begin(), tops_.begin() + count, y);
  return std::max(0, int(it - tops_.begin()) - 1);
}

QRect ChatMessageList::contentRect(int row) const {
  if (row < 0 || row >= int(heights_.size())) return {};
  return QRect(columnLeft(), rowTop(row), textWidth(), heights_[size_t(row)]);
}

// Zero when there is no footer or it is hidden, which also removes the gap above it in
// footerTop().
int ChatMessageList::footerHeight() const {
  if (!footer_ || footer_->isHidden()) return 0;
  if (footer_->hasHeightForWidth()) return footer_->heightForWidth(textWidth());
  return footer_->sizeHint().height();
}

// The last entry of the tops includes a gap after the last row. It is taken off, and put back if a
// footer follows, so that without a footer the content ends right at the last message.
int ChatMessageList::footerTop() const {
  ensureTops();
  const int count = int(heights_.size());
  if (count == 0) return padding;
  return padding + tops_[size_t(count)] - rowSpacing + (footerHeight() > 0 ? rowSpacing : 0);
}

int ChatMessageList::contentHeight() const { return footerTop() + footerHeight() + padding; }

int ChatMessageList::measuredRows() const { return int(std::count(exact_.begin(), exact_.end(), char(1))); }

// Replaces a row's estimate by its real height, once. Only a real difference makes the tops below
// it stale; the callers must then work out the content height, the scroll range and any position
// below this row again.
void ChatMessageList::measure(int row) {
  if (exact_[size_t(row)]) return;
  const int h = delegate_->height(model_->row(row), width_);
  exact_[size_t(row)] = 1;
  if (h != heights_[size_t(row)]) {
    heights_[size_t(row)] = h;
    invalidateFrom(row);
  }
}

// Moves the list from code. The flag tells scrollContentsBy() that the owner did not scroll, so it
// neither notes the bottom nor lays out again; the former value is restored so that nested calls
// keep it. The value is clamped to the present range, so set the range first.
void ChatMessageList::setScrollValue(int value) {
  QScrollBar* bar = verticalScrollBar();
  const bool was = adjusting_;
  adjusting_ = true;
  bar->setValue(std::clamp(value, bar->minimum(), bar->maximum()));
  adjusting_ = was;
}

// Measures the rows in sight (at the bottom when the owner is there) and
// keeps the first of them where it is on screen while heights settle.
void ChatMessageList::settleRange(int maxValue) {
  QScrollBar* bar = verticalScrollBar();
  const int view = viewport()->height();
  // Where the list must stand to keep its noted distance from the end; worked out anew at each
  // call, since measuring changes the content height.
  auto pinned = [&] { return std::max(0, contentHeight() - view - stickDistance_); };
  int value = stick_ ? std::min(pinned(), maxValue) : std::min(bar->value(), maxValue);
  // Measuring can change the content height and so bring other rows into sight, which then need
  // measuring too. The loop ends as soon as a pass changes no height, and after eight passes at
  // the latest.
  for (int pass = 0; pass < 8; ++pass) {
    const int count = int(heights_.size());
    if (count == 0) break;
    const int first = rowAt(value);
    // How far the first row's top lies from the viewport's top, zero or negative for a row partly
    // scrolled off: top 500 at scroll value 520 gives -20.
    const int anchorOffset = rowTop(first) - value;
    bool changed = false;
    for (int row = first; row < count && rowTop(row) < value + view; ++row) {
      const int before = heights_[size_t(row)];
      measure(row);
      changed = changed || heights_[size_t(row)] != before;
    }
    if (!changed) break;
    const int top = std::max(0, contentHeight() - view);
    // At the end the distance to the end wins; elsewhere the first row keeps its offset, limited
    // to what the new content height allows.
    value = stick_ ? std::min(pinned(), top) : std::clamp(rowTop(first) - anchorOffset, 0, top);
    maxValue = top;
  }
  // The range comes before the value, which is clamped to it.
  bar->setRange(0, std::max(0, contentHeight() - view));
  bar->setPageStep(view);
  setScrollValue(stick_ ? pinned() : value);
}

// The owner is at the bottom while the end of the last message is in sight;
// the list then keeps the same distance from its end whatever changes.
void ChatMessageList::noteBottom() {
  // Reads the scroll value as it is now, so call it after a scroll and not after heights have
  // changed. With content 2000, view 600 and value 1380 the distance is 20; if the last message
  // ends by 1980 the list sticks, and when the content grows to 2100 it moves to 1480. A footer
  // still out of sight does not prevent sticking.
  const int count = int(heights_.size());
  const int value = verticalScrollBar()->value();
  const int view = viewport()->height();
  stick_ = count > 0 && value + view >= rowTop(count - 1) + heights_[size_t(count - 1)];
  stickDistance_ = std::max(0, contentHeight() - (value + view));
}

// The single way to settle the geometry after any change. A call from inside just asks for another
// pass, so there is no recursion, and four passes at most keep a scroll bar that comes and goes
// from looping for ever.
void ChatMessageList::relayout() {
  // Asked again from inside (the scroll bar showing changes the width):
  // done once more after this pass.
  if (relayingOut_) {
    again_ = true;
    return;
  }
  relayingOut_ = true;
  for (int pass = 0; pass < 4; ++pass) {
    again_ = false;
    relayoutOnce();
    if (!again_) break;
  }
  relayingOut_ = false;
}

// Settles heights and scroll position first, then places the widgets, whose positions depend on
// both.
void ChatMessageList::relayoutOnce() {
  const int width = textWidth();
  if (width != width_) {
    // Another width: every height is worked out again, the ones in sight
    // measured, the others estimated.
    width_ = width;
    const int count = model_->rowCount();
    heights_.assign(size_t(count), 0);
    exact_.assign(size_t(count), 0);
    for (int row = 0; row < count; ++row) heights_[size_t(row)] = delegate_->estimate(model_->row(row), width_);
    // All tops are stale, the first entry included; ensureTops() starts over at zero.
    validTops_ = 0;
  }
  settleRange(std::max(0, contentHeight() - viewport()->height()));
  placeWidgets();
  viewport()->update();
}

void ChatMessageList::placeWidgets() {
  // Between a model change and its handler the heights and the rows differ in number, and an index
  // into one may not fit the other; the relayout that follows places the widgets.
  if (width_ < 0 || int(heights_.size()) != model_->rowCount()) return;
  // The footer and buttons are children of the list, not of the viewport, so the viewport's own
  // position is added. Content y 500 at scroll value 300, with the viewport at y 1, becomes 201.
  const QPoint origin = viewport()->pos();
  const int offset = verticalScrollBar()->value() - origin.y();
  const int left = columnLeft() + origin.x();
  if (footer_) {
    const int h = footerHeight();
    const QRect wanted(left, footerTop() - offset, textWidth(), h);
    if (footer_->geometry() != wanted) footer_->setGeometry(wanted);
  }
  // The action that shows the whole of a cut message: a real button, made
  // for the cut rows in sight only.
  const int view = viewport()->height();
  const int count = int(heights_.size());
  const int value = verticalScrollBar()->value();
  QSet<QString> shown;
  if (count > 0) {
    for (int row = rowAt(value); row < count && rowTop(row) < value + view; ++row) {
      const ChatMessageModel::Row& r = model_->row(row);
      if (!r.cut) continue;
      // A button is made the first time its row comes into sight and then kept by message id, so
      // scrolling back shows the same one.
      PlainButton* button = showAll_.value(r.message.id);
      if (!button) {
        button = new PlainButton(r.showAll, this);
        button->setObjectName(r.message.id + QStringLiteral(":show-all"));
        button->setAccessibleName(r.showAll);
        button->setTextColor(Palette::accent());
        button->setCursor(Qt::PointingHandCursor);
        // The click looks its row up by id, since rows may have moved since the button was made;
        // if the message is gone the click does nothing.
        const QString id = r.message.id;
        connect(button, &QAbstractButton::clicked, this, [this, id] {
          const int at = model_->rowOf(id);
          if (at < 0) return;
          const ChatMessageModel::Row& whole = model_->row(at);
          // One message's whole text at a time; the same message again
          // raises it.
          QWidget* opened = LongText::showWhole(this, whole.message.role, whole.message.text);
          if (wholeView_ && wholeView_ != opened) wholeView_->close();
          wholeView_ = opened;
        });
        showAll_.insert(r.message.id, button);
      }
      // The same sum as the delegate's height for a cut row, so the button fills the room reserved
      // there. The rows in sight are measured by now, which makes the layout used here a kept one.
      const int textBottom = rowTop(row) + delegate_->textTop() + delegate_->textHeight(r, width_);
      const QSize size = button->sizeHint();
      button->setGeometry(QRect(QPoint(left, textBottom + ChatMessageDelegate::roleSpacing - offset),
                                QSize(std::min(size.width(), textWidth()), size.height())));
      button->show();
      shown.insert(r.message.id);
    }
  }
  // Buttons whose message left the model are deleted, the others out of sight just hidden. erase()
  // already gives the next entry, so that branch skips the step forward.
  for (auto it = showAll_.begin(); it != showAll_.end();) {
    if (model_->rowOf(it.key()) < 0) {
      it.value()->deleteLater();
      it = showAll_.erase(it);
      continue;
    }
    if (!shown.contains(it.key())) it.value()->hide();
    ++it;
  }
}

// Brings the end of a row to the bottom edge of the viewport. The relayout at the start makes the
// heights fit the present width; a row out of range is ignored.
void ChatMessageList::scrollToBottomOfRow(int row) {
  if (row < 0 || row >= int(heights_.size())) return;
  relayout();
  const int view = viewport()->height();
  // The row and what shows above it, measured before the offset is taken.
  measure(row);
  // Goes up until a row starts a viewport's height or more above the target, so the rows that will
  // show have real heights before the offset is worked out.
  for (int above = row - 1; above >= 0 && rowTop(row) - rowTop(above) < view; --above) measure(above);
  QScrollBar* bar = verticalScrollBar();
  bar->setRange(0, std::max(0, contentHeight() - view));
  setScrollValue(rowTop(row) + heights_[size_t(row)] - view);
  // setScrollValue() does not note where the list stands, so it is done here; without it the
  // relayout below could pull the list back to its former distance from the end.
  noteBottom();
  relayout();
}

void ChatMessageList::scrollToBottomOfFooter(QWidget* child) {
  if (!footer_ || !child) return;
  relayout();
  // A pending layout is applied first, so that the child's position and height are the present
  // ones.
  if (footer_->layout()) footer_->layout()->activate();
  const int bottom = footerTop() + child->mapTo(footer_, QPoint(0, child->height())).y();
  const int view = viewport()->height();
  // The rows that come into sight above it.
  const int count = int(heights_.size());
  // Measures each row whose end is less than a viewport above the target. With the target at 2000
  // and a view of 600, a row ending at 1500 is measured, and one ending at 1350 ends the loop.
  for (int row = count - 1; row >= 0 && bottom - rowTop(row) < view + heights_[size_t(row)]; --row) measure(row);
  QScrollBar* bar = verticalScrollBar();
  bar->setRange(0, std::max(0, contentHeight() - view));
  // Worked out again, because measuring the rows above may have moved the footer.
  const int newBottom = footerTop() + child->mapTo(footer_, QPoint(0, child->height())).y();
  setScrollValue(newBottom - view);
  noteBottom();
  relayout();
}

QRect ChatMessageList::visualRect(const QModelIndex& index) const {
  if (!index.isValid() || index.model() != model_) return {};
  return contentRect(index.row()).translated(0, -verticalScrollBar()->value());
}

QModelIndex ChatMessageList::indexAt(const QPoint& point) const {
  // rowAt() gives the nearest row even for a point in a gap or margin; the rectangle check turns
  // those into an invalid index.
  const int row = rowAt(point.y() + verticalScrollBar()->value());
  if (row < 0 || !visualRect(model_->index(row)).contains(point)) return {};
  return model_->index(row);
}

// Scrolls as little as possible and ignores the hint. With a view of 600 at 1000, a row from 1500
// to 1700 ends past 1600, so the list moves to 1100; a row already in sight moves nothing.
void ChatMessageList::scrollTo(const QModelIndex& index, ScrollHint) {
  if (!index.isValid() || index.model() != model_) return;
  const int row = index.row();
  // The row needs its real height first, or its bottom edge would be a guess.
  measure(row);
  const int top = rowTop(row);
  const int bottom = top + heights_[size_t(row)];
  const int value = verticalScrollBar()->value();
  const int view = viewport()->height();
  QScrollBar* bar = verticalScrollBar();
  bar->setRange(0, std::max(0, contentHeight() - view));
  if (top < value)
    setScrollValue(top);
  else if (bottom > value + view)
    setScrollValue(bottom - view);
  noteBottom();
  relayout();
}

void ChatMessageList::doItemsLayout() {
  // Not the list view's own layout, which measures every row.
  QAbstractItemView::doItemsLayout();
}

void ChatMessageList::reset() {
  // Another conversation: the whole text of one of the last one's messages
  // does not stay over it.
  if (wholeView_) wholeView_->close();
  QAbstractItemView::reset();
}

// There is no current row to move with the keyboard; keyPressEvent() moves the selection's end or
// the scroll bar instead.
QModelIndex ChatMessageList::moveCursor(CursorAction, Qt::KeyboardModifiers) { return {}; }

int ChatMessageList::verticalOffset() const { return verticalScrollBar()->value(); }

// Skips the list view's own version, which would set the scroll range from its layout; the range
// comes from settleRange().
void ChatMessageList::updateGeometries() {
  QAbstractItemView::updateGeometries();
  relayout();
}

QSize ChatMessageList::viewportSizeHint() const { return QAbstractItemView::viewportSizeHint(); }

void ChatMessageList::scrollContentsBy(int, int) {
  if (!adjusting_) {
    // The owner scrolled: the rows now in sight are measured, and the list
    // stays at the bottom while the owner is there.
    noteBottom();
    relayout();
  }
  // Needed for scrolls from code too: the footer and buttons do not move with the viewport's
  // content.
  placeWidgets();
  viewport()->update();
}

// Passes over the list view's own handling; the heights of the new rows are added in onInserted().
void ChatMessageList::rowsInserted(const QModelIndex& parent, int start, int end) {
  QAbstractItemView::rowsInserted(parent, start, end);
}

void ChatMessageList::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) {
  QAbstractItemView::rowsAboutToBeRemoved(parent, start, end);
  // A message's id can come back with other content: the job's own result
  // is the answer of each turn in turn. Nothing measured or laid out for the
  // row going away may stand for the one that comes.
  for (int row = start; row <= end && row < model_->rowCount(); ++row) delegate_->forget(model_->row(row).message.id);
}

void ChatMessageList::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles) {
  // The row keeps its place and the selection its ends; just the height is in question here.
  QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
  if (!topLeft.isValid() || width_ < 0) return;
  const int last = std::min(bottomRight.row(), int(heights_.size()) - 1);
  for (int row = topLeft.row(); row <= last; ++row) {
    // Must come before the estimate, which would otherwise return the height kept for the old
    // text.
    delegate_->forget(model_->row(row).message.id);
    // Marks the height as a guess, so the relayout measures the row again if it is in sight.
    exact_[size_t(row)] = 0;
    const int h = delegate_->estimate(model_->row(row), width_);
    if (h != heights_[size_t(row)]) {
      heights_[size_t(row)] = h;
      invalidateFrom(row);
    }
  }
  relayout();
}

void ChatMessageList::onReset() {
  delegate_->forgetAll();
  accessibleRows_.drop(true);
  anchor_ = cursor_ = Spot();
  // A new conversation opens at its top and does not follow its end until a scroll notes that the
  // end is in sight.
  stick_ = false;
  for (PlainButton* button : std::as_const(showAll_)) button->deleteLater();
  showAll_.clear();
  // Every height estimated again, nothing of the rows before kept.
  width_ = -1;
  heights_.clear();
  exact_.clear();
  validTops_ = 0;
  setScrollValue(0);
  relayout();
}

void ChatMessageList::onInserted(int first, int last) {
  // Nothing has been laid out yet, so there are no heights to insert into; the relayout builds
  // them for all rows, the new ones included.
  if (width_ < 0) {
    relayout();
    return;
  }
  const int added = last - first + 1;
  std::vector<int> heights;
  heights.reserve(size_t(added));
  for (int row = first; row <= last; ++row) heights.push_back(delegate_->estimate(model_->row(row), width_));
  heights_.insert(heights_.begin() + first, heights.begin(), heights.end());
  // The new rows start as estimates; those in sight are measured in the relayout below.
  exact_.insert(exact_.begin() + first, size_t(added), char(0));
  invalidateFrom(first);
  // Keeps the selection on the same messages when rows come in above it. An unset end has a
  // negative row and stays unset.
  for (Spot* spot : {&anchor_, &cursor_})
    if (spot->row >= first) spot->row += added;
  relayout();
}

void ChatMessageList::onRemoved(int first, int last) {
  if (width_ < 0) {
    relayout();
    return;
  }
  // Both arrays lose the same range, since they are read with the same row number.
  heights_.erase(heights_.begin() + first, heights_.begin() + last + 1);
  exact_.erase(exact_.begin() + first, exact_.begin() + last + 1);
  accessibleRows_.drop(false);
  invalidateFrom(first);
  const int removed = last - first + 1;
  // A selection that touches the removed rows or spans them is dropped, one below moves up, one
  // above stays. With rows 3 and 4 removed, a selection from 1 to 3 is cleared, one from 6 to 7
  // becomes 4 to 5.
  if (anchor_.row >= first || cursor_.row >= first) {
    if (std::min(anchor_.row, cursor_.row) <= last)
      anchor_ = cursor_ = Spot();
    else
      for (Spot* spot : {&anchor_, &cursor_}) spot->row -= removed;
  }
  relayout();
}

// ---- painting ----------------------------------------------------------------

void ChatMessageList::paintEvent(QPaintEvent* event) {
  QPainter painter(viewport());
  const int count = int(heights_.size());
  // A paint can arrive while the heights do not match the model's rows; nothing is drawn then.
  if (count == 0 || width_ < 0 || count != model_->rowCount()) return;
  const int offset = verticalScrollBar()->value();
  const QRect area = event->rect();
  const auto [from, to] = ordered();
  const bool active = hasFocus();
  bool unsettled = false;
  // Starts at the row at the top of the area to repaint and stops past its bottom, so the cost
  // does not depend on the length of the conversation.
  for (int row = rowAt(offset + area.top()); row < count && rowTop(row) - offset <= area.bottom(); ++row) {
    if (!exact_[size_t(row)]) unsettled = true;
    const QRect rect = contentRect(row).translated(0, -offset);
    int start = 0;
    int end = 0;
    // With a selection from position 5 of row 2 to position 3 of row 4, row 2 is marked from 5 to
    // its end, row 3 whole, and row 4 up to 3.
    if (from.row >= 0 && row >= from.row && row <= to.row) {
      start = row == from.row ? from.position : 0;
      end = row == to.row ? to.position : int(model_->row(row).shown.size());
    }
    delegate_->paintRow(&painter, model_->row(row), rect, start, end, palette(), active, area);
  }
  // A row painted before it was measured (a paint ahead of the layout):
  // its height settles on the next turn.
  if (unsettled) QMetaObject::invokeMethod(this, [this] { relayout(); }, Qt::QueuedConnection);
}

void ChatMessageList::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  relayout();
}

bool ChatMessageList::eventFilter(QObject* watched, QEvent* event) {
  // The show and hide events relative to the parent tell when the footer itself is shown or
  // hidden, not the window around it. The relayout is queued so that the footer handles the event
  // first.
  if (watched == footer_ && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::ShowToParent ||
                             event->type() == QEvent::HideToParent))
    QMetaObject::invokeMethod(this, [this] { relayout(); }, Qt::QueuedConnection);
  return QListView::eventFilter(watched, event);
}

// ---- selecting and copying text --------------------------------------------------

ChatMessageList::Spot ChatMessageList::spotAt(const QPoint& point) const {
  // Turns a viewport point into a row and a position in its shown text. An empty list or heights
  // that do not fit the model give an unset spot; otherwise the nearest place is found, so a drag
  // through margins and gaps still selects.
  const int count = int(heights_.size());
  if (count == 0 || width_ < 0 || count != model_->rowCount()) return {};
  const int offset = verticalScrollBar()->value();
  const int y = point.y() + offset;
  if (y < padding) return {0, 0};
  const int row = rowAt(y);
  const ChatMessageModel::Row& r = model_->row(row);
  const int textTop = rowTop(row) + delegate_->textTop();
  // On the role line or above the text: the start of the message.
  if (y < textTop) return {row, 0};
  const QTextLayout& layout = delegate_->layout(r, width_);
  const qreal inside = y - textTop;
  const int lines = layout.lineCount();
  if (lines == 0) return {row, 0};
  // The line at that height, found by halves: a message can have many.
  int low = 0;
  int high = lines - 1;
  while (low < high) {
    const int middle = (low + high + 1) / 2;
    if (layout.lineAt(middle).y() <= inside)
      low = middle;
    else
      high = middle - 1;
  }
  const QTextLine line = layout.lineAt(low);
  // Below the last line, on the button or in the gap to the next message: the end of the shown
  // text.
  if (inside > line.y() + line.height()) return {row, int(r.shown.size())};
  return {row, line.xToCursor(point.x() - columnLeft())};
}

// The selection from its earlier to its later end, whichever way it was dragged. Unset or equal
// ends give two unset spots, which callers recognise by the negative row.
std::pair<ChatMessageList::Spot, ChatMessageList::Spot> ChatMessageList::ordered() const {
  if (anchor_.row < 0 || cursor_.row < 0 || anchor_ == cursor_) return {Spot(), Spot()};
  return cursor_ < anchor_ ? std::pair{cursor_, anchor_} : std::pair{anchor_, cursor_};
}

// Rows and positions out of range are brought to the nearest valid ones; an empty list leaves the
// selection as it was.
void ChatMessageList::select(int fromRow, int fromPosition, int toRow, int toPosition) {
  const int count = model_->rowCount();
  if (count == 0) return;
  auto clampSpot = [&](int row, int position) {
    row = std::clamp(row, 0, count - 1);
    return Spot{row, std::clamp(position, 0, int(model_->row(row).shown.size()))};
  };
  anchor_ = clampSpot(fromRow, fromPosition);
  cursor_ = clampSpot(toRow, toPosition);
  viewport()->update();
}

void ChatMessageList::selectAll() {
  const int count = model_->rowCount();
  if (count == 0) return;
  select(0, 0, count - 1, int(model_->row(count - 1).shown.size()));
}

void ChatMessageList::clearTextSelection() {
  anchor_ = cursor_ = Spot();
  viewport()->update();
}

QString ChatMessageList::selectedText() const {
  const auto [from, to] = ordered();
  if (from.row < 0) return {};
  QStringList parts;
  for (int row = from.row; row <= to.row; ++row) {
    const ChatMessageModel::Row& r = model_->row(row);
    const int start = row == from.row ? from.position : 0;
    // Positions count in the shown text but are used on the whole message for a cut row, so
    // `shown` has to be a leading part of it. If 3000 of 10000 characters show, a selection from
    // 100 to the end copies 9900.
    const int end = row == to.row ? to.position : int(r.shown.size());
    // Selected to the end of a cut message: the rest of it comes along.
    if (r.cut && end >= r.shown.size())
      parts.append(r.message.text.mid(start));
    else
      parts.append(r.shown.mid(start, end - start));
  }
  return parts.join(QStringLiteral("\n\n"));
}

void ChatMessageList::copy() const {
  const QString text = selectedText();
  // With nothing selected the clipboard keeps what it holds.
  if (!text.isEmpty()) QApplication::clipboard()->setText(text);
}

void ChatMessageList::mousePressEvent(QMouseEvent* event) {
  setFocus(Qt::MouseFocusReason);
  // Other buttons leave the selection alone, so the context menu can still copy it.
  if (event->button() != Qt::LeftButton) {
    event->accept();
    return;
  }
  const Spot spot = spotAt(event->position().toPoint());
  // A click with Shift keeps the fixed end and moves the other. A plain click puts both ends in
  // one place, which counts as no selection and so clears the former one.
  if (!(event->modifiers() & Qt::ShiftModifier) || anchor_.row < 0) anchor_ = spot;
  cursor_ = spot;
  selecting_ = true;
  lastPointer_ = event->position().toPoint();
  viewport()->update();
  event->accept();
}

void ChatMessageList::mouseMoveEvent(QMouseEvent* event) {
  if (!selecting_ || !(event->buttons() & Qt::LeftButton)) {
    event->accept();
    return;
  }
  // Kept for timerEvent(), which goes on selecting while the pointer rests outside and no move
  // events come.
  lastPointer_ = event->position().toPoint();
  const int y = lastPointer_.y();
  // Past an edge the list scrolls on its own while the button is held.
  autoScroll_ = y < 0 ? y : (y > viewport()->height() ? y - viewport()->height() : 0);
  // One timer at a time; zero means that none runs.
  if (autoScroll_ != 0 && !autoScrollTimer_) autoScrollTimer_ = startTimer(30);
  // Held within the viewport, so the selection's end follows the text at the edge and not rows far
  // out of sight.
  cursor_ = spotAt(QPoint(lastPointer_.x(), std::clamp(y, 0, viewport()->height() - 1)));
  viewport()->update();
  event->accept();
}

void ChatMessageList::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && selecting_) {
    selecting_ = false;
    if (autoScrollTimer_) killTimer(autoScrollTimer_);
    autoScrollTimer_ = 0;
    const QString text = selectedText();
    QClipboard* clipboard = QApplication::clipboard();
    // Where the platform has a separate selection clipboard, as X11 does, finished selections go
    // there; the ordinary clipboard changes on copy alone.
    if (!text.isEmpty() && clipboard->supportsSelection()) clipboard->setText(text, QClipboard::Selection);
  }
  event->accept();
}

void ChatMessageList::timerEvent(QTimerEvent* event) {
  if (event->timerId() != autoScrollTimer_) {
    QListView::timerEvent(event);
    return;
  }
  // The pointer is back inside or the button is up, so the timer stops itself; mouseMoveEvent()
  // starts another when needed.
  if (!selecting_ || autoScroll_ == 0) {
    killTimer(autoScrollTimer_);
    autoScrollTimer_ = 0;
    return;
  }
  QScrollBar* bar = verticalScrollBar();
  // Set on the bar directly, so it counts as the owner's scroll: the bottom is noted and the rows
  // coming into sight are measured. The speed grows with the distance past the edge, up to 40
  // pixels a tick.
  bar->setValue(bar->value() + std::clamp(autoScroll_, -40, 40));
  // Found again after the scroll, as other text is now under the same point.
  cursor_ = spotAt(QPoint(lastPointer_.x(), std::clamp(lastPointer_.y(), 0, viewport()->height() - 1)));
  viewport()->update();
}

void ChatMessageList::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const Spot spot = spotAt(event->position().toPoint());
  if (spot.row < 0) return;
  const QString& text = model_->row(spot.row).shown;
  // The word under the pointer.
  QTextBoundaryFinder words(QTextBoundaryFinder::Word, text);
  words.setPosition(spot.position);
  // At the very start of a word the position itself is the start; stepping back from there would
  // take in what comes before it.
  const qsizetype start = words.isAtBoundary() && (words.boundaryReasons() & QTextBoundaryFinder::StartOfItem)
                              ? spot.position
                              : words.toPreviousBoundary();
  // Set again because the search backwards may have moved the finder.
  words.setPosition(spot.position);
  const qsizetype end = words.toNextBoundary();
  // The finder returns -1 when it finds no boundary; that becomes the start or the end of the
  // text.
  select(spot.row, int(std::max<qsizetype>(0, start)), spot.row, int(end < 0 ? text.size() : end));
  // The button is still down after a double click; without this the next small move would replace
  // the word by a drag selection.
  selecting_ = false;
  event->accept();
}

// The selection's moving end with the keyboard: a character, a line, or to
// the start or end of its message, into the next message at its edges. With
// nothing selected it starts at the first message in sight.
bool ChatMessageList::extendSelection(QKeyEvent* event) {
  // Returns false when the key is not a selecting one or the list is not laid out, and
  // keyPressEvent() then goes on to its other keys.
  const int count = model_->rowCount();
  if (count == 0 || width_ < 0 || count != int(heights_.size())) return false;
  const bool character = event == QKeySequence::SelectNextChar || event == QKeySequence::SelectPreviousChar;
  const bool line = event == QKeySequence::SelectNextLine || event == QKeySequence::SelectPreviousLine;
  const bool edge = event == QKeySequence::SelectStartOfLine || event == QKeySequence::SelectEndOfLine ||
                    event == QKeySequence::SelectStartOfBlock || event == QKeySequence::SelectEndOfBlock;
  if (!character && !line && !edge) return false;
  if (anchor_.row < 0 || cursor_.row < 0) {
    const int first = std::clamp(rowAt(verticalScrollBar()->value()), 0, count - 1);
    anchor_ = cursor_ = Spot{first, 0};
  }
  const bool forward = event == QKeySequence::SelectNextChar || event == QKeySequence::SelectNextLine ||
                       event == QKeySequence::SelectEndOfLine || event == QKeySequence::SelectEndOfBlock;
  Spot next = cursor_;
  // Positions run from 0 to this length, both included: the last one is after the final character.
  const int length = int(model_->row(next.row).shown.size());
  if (character) {
    if (forward && next.position < length) {
      ++next.position;
    } else if (!forward && next.position > 0) {
      --next.position;
    } else if (forward && next.row + 1 < count) {
      next = Spot{next.row + 1, 0};
    } else if (!forward && next.row > 0) {
      next = Spot{next.row - 1, int(model_->row(next.row - 1).shown.size())};
    }
  } else if (edge) {
    next.position = forward ? length : 0;
  } else {
    const QTextLayout& layout = delegate_->layout(model_->row(next.row), width_);
    const QTextLine here = layout.lineForTextPosition(next.position);
    // The x of the moving end is carried to the next line, so the end stays in about the same
    // column; where a line is shorter, xToCursor() gives the nearest position.
    const qreal x = here.isValid() ? here.cursorToX(next.position) : 0;
    const int lineNumber = here.isValid() ? here.lineNumber() + (forward ? 1 : -1) : 0;
    if (lineNumber >= 0 && lineNumber < layout.lineCount()) {
      next.position = layout.lineAt(lineNumber).xToCursor(x);
    } else if (forward && next.row + 1 < count) {
      const QTextLayout& below = delegate_->layout(model_->row(next.row + 1), width_);
      next = Spot{next.row + 1, below.lineCount() > 0 ? below.lineAt(0).xToCursor(x) : 0};
    } else if (!forward && next.row > 0) {
      const QTextLayout& above = delegate_->layout(model_->row(next.row - 1), width_);
      next = Spot{next.row - 1, above.lineCount() > 0 ? above.lineAt(above.lineCount() - 1).xToCursor(x) : 0};
    } else {
      // No message further on: the end goes to the edge of the first or last message.
      next.position = forward ? length : 0;
    }
  }
  // Just the moving end changes; the anchor stays, so going back with the opposite key shrinks the
  // selection.
  cursor_ = next;
  scrollTo(model_->index(cursor_.row));
  viewport()->update();
  return true;
}

void ChatMessageList::keyPressEvent(QKeyEvent* event) {
  if (event == QKeySequence::Copy) {
    copy();
    event->accept();
    return;
  }
  if (event == QKeySequence::SelectAll) {
    selectAll();
    event->accept();
    return;
  }
  // Tried before the scrolling keys, so the arrows extend the selection when pressed with the
  // selecting modifiers and scroll otherwise.
  if (extendSelection(event)) {
    event->accept();
    return;
  }
  QScrollBar* bar = verticalScrollBar();
  // These go through the scroll bar's own actions, so scrollContentsBy() takes them as the owner's
  // scrolling and notes whether the end is in sight.
  if (event == QKeySequence::MoveToStartOfDocument) {
    bar->triggerAction(QAbstractSlider::SliderToMinimum);
  } else if (event == QKeySequence::MoveToEndOfDocument) {
    bar->triggerAction(QAbstractSlider::SliderToMaximum);
  } else if (event->key() == Qt::Key_PageUp) {
    bar->triggerAction(QAbstractSlider::SliderPageStepSub);
  } else if (event->key() == Qt::Key_PageDown) {
    bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
  } else if (event->key() == Qt::Key_Up && event->modifiers() == Qt::NoModifier) {
    bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
  } else if (event->key() == Qt::Key_Down && event->modifiers() == Qt::NoModifier) {
    bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  } else {
    // Everything else is the window's (the send shortcut, Tab).
    event->ignore();
    return;
  }
  event->accept();
}

void ChatMessageList::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  QAction* copyAction = menu.addAction(QStringLiteral("Copy"));
  // Enabled by what is selected as the menu opens; exec() returns once the menu has closed, so the
  // menu can live on the stack.
  copyAction->setEnabled(!selectedText().isEmpty());
  connect(copyAction, &QAction::triggered, this, [this] { copy(); });
  QAction* all = menu.addAction(QStringLiteral("Select All"));
  connect(all, &QAction::triggered, this, [this] { selectAll(); });
  menu.exec(event->globalPos());
}

}  // namespace sylvarin
