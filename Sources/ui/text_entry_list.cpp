/*
 * Shows a read-only list of headed text entries whose rows differ in height, with partial text
 * selection and a button under each shortened entry. New entries are turned into rows and merged
 * into the held ones by id, so unchanged rows keep their cached sizes, and a reset happens only
 * when the merge can't be done or would take too many steps. Layout runs on estimated heights.
 * Just before painting, the view measures the rows in sight, lays out again if a height was off,
 * and then positions the buttons. Sizes are cached in the rows themselves and wrapped text in the
 * delegate, so a changed row must be forgotten there.
 */
#include "ui/text_entry_list.h"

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
#include <QSet>

#include <algorithm>
#include <cmath>

namespace sylvarin {

// ---- the model ---------------------------------------------------------------

TextEntryModel::TextEntryModel(std::function<QString(const QString&)> shown, QObject* parent)
    : QAbstractListModel(parent), shown_(std::move(shown)) {}

// The text is shortened first and passed through `shown` afterwards, so that function works on the
// label and not on a huge text. `entry` keeps the untouched original for the whole view.
TextEntryModel::Row TextEntryModel::rowFor(const TextEntry& entry, const std::function<QString(const QString&)>& shown) {
  Row row;
  row.entry = entry;
  const QString heading = LongText::labelText(entry.heading);
  row.heading = shown ? shown(heading) : heading;
  const LongText::Start start = LongText::start(entry.text, LongText::labelCharacters, LongText::labelLines);
  row.shown = shown ? shown(start.text) : start.text;
  row.cut = start.cut;
  if (start.cut) row.showAll = LongText::showAllText(entry.text);
  return row;
}

std::vector<TextEntryModel::Row> TextEntryModel::rowsFor(const QList<TextEntry>& entries,
                                                         const std::function<QString(const QString&)>& shown) {
  std::vector<Row> rows;
  rows.reserve(size_t(entries.size()));
  for (const TextEntry& entry : entries) rows.push_back(rowFor(entry, shown));
  return rows;
}

// Swapping hands the old rows back to the caller, so they are freed after the reset has ended.
void TextEntryModel::reset(std::vector<Row>& rows) {
  beginResetModel();
  std::swap(rows_, rows);
  endResetModel();
}

void TextEntryModel::setEntries(const QList<TextEntry>& entries) {
  std::vector<Row> rows = rowsFor(entries, shown_);
  setRows(rows);
}

// Consumes `fresh`: its rows are moved or swapped away, so the caller must not use them
// afterwards. The cheap merge goes first and leaves `fresh` untouched when it gives up.
void TextEntryModel::setRows(std::vector<Row>& fresh) {
  const int count = int(fresh.size());
  if (mergeNearby(fresh)) return;
  // Each side's ids, which must be there and differ to match rows by.
  QHash<QString, int> coming;
  coming.reserve(count);
  for (int i = 0; i < count; ++i) {
    const QString& id = fresh[size_t(i)].entry.id;
    // An empty or repeated id can't tell which held row a new one stands for, so the whole list is
    // replaced.
    if (id.isEmpty() || coming.contains(id)) return reset(fresh);
    coming.insert(id, i);
  }
  QHash<QString, int> held;
  held.reserve(qsizetype(rows_.size()));
  for (int i = 0; i < int(rows_.size()); ++i) {
    const QString& id = rows_[size_t(i)].entry.id;
    // The held rows may repeat an id too, since a reset takes rows in without checking them.
    if (held.contains(id)) return reset(fresh);
    held.insert(id, i);
  }
  // The steps from the held rows to the new ones; a new order (a kept row
  // that went before another kept one) or many steps make a reset.
  std::vector<Step> steps;
  steps.reserve(rows_.size() + fresh.size());
  int changes = 0;
  {
    size_t i = 0;
    int j = 0;
    while (i < rows_.size() || j < count) {
      // Walks both lists at once. Held A B C D against new C D E F removes A and B, keeps C and D,
      // then inserts E and F: four changes. Held A B against new B A fits no branch, as both ids
      // exist on both sides, and ends in a reset.
      if (i < rows_.size() && j < count && rows_[i].entry.id == fresh[size_t(j)].entry.id) {
        steps.push_back(Step::keep);
        ++i;
        ++j;
      } else if (i < rows_.size() && !coming.contains(rows_[i].entry.id)) {
        steps.push_back(Step::remove);
        ++i;
        ++changes;
      } else if (j < count && !held.contains(fresh[size_t(j)].entry.id)) {
        steps.push_back(Step::insert);
        ++j;
        ++changes;
      } else {
        return reset(fresh);
      }
    }
  }
  // Each step notifies the view separately, so many steps cost more than one reset. With 40
  // changes, 100 new rows give 160 > 100 and a reset, while 200 new rows are still changed step by
  // step.
  if (changes > 32 && changes * 4 > count) return reset(fresh);
  apply(steps, fresh);
}

// The common case without hashing every id: the new rows are the held ones
// with a few entries added or gone, each told by the next row on the other
// side. Whatever the steps, replaying them gives the new rows exactly.
bool TextEntryModel::mergeNearby(std::vector<Row>& fresh) {
  // Only steps are collected here, so returning false leaves both lists as they were.
  std::vector<Step> steps;
  steps.reserve(rows_.size() + fresh.size());
  const size_t held = rows_.size();
  const size_t coming = fresh.size();
  int changes = 0;
  size_t i = 0;
  size_t j = 0;
  auto id = [](const std::vector<Row>& rows, size_t at) -> const QString& { return rows[at].entry.id; };
  while (i < held || j < coming) {
    if (i < held && j < coming && id(rows_, i) == id(fresh, j)) {
      steps.push_back(Step::keep);
      ++i;
      ++j;
      continue;
    }
    // Bounds the work: the 33rd change hands over to the hashed comparison, which then decides
    // between steps and a reset.
    if (++changes > 32) return false;
    // Looks one row ahead. Held A B C against new A X B C D keeps A, inserts X because B follows
    // it, keeps B and C, and inserts D at the end. Two new rows side by side before a held one, as
    // in A X Y B, are not recognised and return false. The `i == held` test must come first, since
    // the rest reads the held row at `i`.
    if (i == held || (j + 1 < coming && id(fresh, j + 1) == id(rows_, i))) {
      steps.push_back(Step::insert);
      ++j;
    } else if (j == coming || (i + 1 < held && id(rows_, i + 1) == id(fresh, j))) {
      steps.push_back(Step::remove);
      ++i;
    } else {
      return false;
    }
  }
  apply(steps, fresh);
  return true;
}

// `at` is a position in `rows_` as it stands after the steps so far, and `j` is one in `fresh`.
// The steps must use up both lists exactly, or the indexes run out of range.
void TextEntryModel::apply(const std::vector<Step>& steps, std::vector<Row>& fresh) {
  int at = 0;
  int j = 0;
  for (const Step step : steps) {
    switch (step) {
      case Step::keep: {
        Row& row = rows_[size_t(at)];
        // An equal entry keeps the held row, and with it the cached height and elided heading. A
        // changed one is replaced whole, so no old measurement outlives its text.
        if (!(row.entry == fresh[size_t(j)].entry)) {
          row = std::move(fresh[size_t(j)]);
          emit dataChanged(index(at), index(at));
        }
        ++at;
        ++j;
        break;
      }
      // `at` stays put, because the next held row slides into the freed place.
      case Step::remove:
        beginRemoveRows(QModelIndex(), at, at);
        rows_.erase(rows_.begin() + at);
        endRemoveRows();
        break;
      case Step::insert:
        beginInsertRows(QModelIndex(), at, at);
        rows_.insert(rows_.begin() + at, std::move(fresh[size_t(j)]));
        endInsertRows();
        ++at;
        ++j;
        break;
    }
  }
}

// A linear search that returns the first match, or -1 when the entry is gone.
int TextEntryModel::rowOf(const QString& id) const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].entry.id == id) return int(i);
  return -1;
}

// The list is flat: a valid parent is itself a row and has no children.
int TextEntryModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

// The display and accessible text are the shortened label; the full text comes only through
// TextRole.
QVariant TextEntryModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= int(rows_.size())) return {};
  const Row& row = rows_[size_t(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: return row.shown;
    case Qt::AccessibleDescriptionRole:
    case HeadingRole: return row.heading;
    case IdRole: return row.entry.id;
    case TextRole: return row.entry.text;
    case CutRole: return row.cut;
    default: return {};
  }
}

// ---- the delegate ------------------------------------------------------------

TextEntryDelegate::TextEntryDelegate(TextEntryList* list)
    : QAbstractItemDelegate(list),
      list_(list),
      headingFont_(list->font()),
      textFont_(list->font()) {}

// Measured from the top of the row. Painting, hit testing and button placement all add this same
// offset, so they stay aligned.
int TextEntryDelegate::textTop() const { return headingTop() + QFontMetrics(headingFont_).height() + spacing; }

const WrappedLayouts::Laid& TextEntryDelegate::laid(const TextEntryModel::Row& row, int width) const {
  return laid_.at(row.entry.id, row.shown, textFont_, width);
}

const QTextLayout& TextEntryDelegate::layout(const TextEntryModel::Row& row, int width) const {
  return laid(row, width).layout;
}

int TextEntryDelegate::textHeight(const TextEntryModel::Row& row, int width) const { return laid(row, width).height; }

// A stored height counts only for the width it was made for, and only if it came from a real
// layout and not from an estimate.
bool TextEntryDelegate::measured(const TextEntryModel::Row& row, int width) const {
  return row.sizedExact && row.sizedWidth == width;
}

// Wraps the text on the first call for a width and stores the result in the row, overwriting any
// estimate. A cut entry gets extra room for its button.
int TextEntryDelegate::height(const TextEntryModel::Row& row, int width) const {
  if (measured(row, width)) return row.sizedHeight;
  int h = textTop() + textHeight(row, width) + padding;
  if (row.cut) h += spacing + showAllHeight_;
  row.sizedWidth = width;
  row.sizedHeight = h;
  row.sizedExact = true;
  return h;
}

int TextEntryDelegate::estimate(const TextEntryModel::Row& row, int width) const {
  // Returns whatever is stored for this width, exact or not, so an estimate can't replace a
  // measured height.
  if (row.sizedWidth == width) return row.sizedHeight;
  ++estimatesMade_;
  int h = textTop() + estimateWrappedHeight(row.shown, textFont_, width) + padding;
  if (row.cut) h += spacing + showAllHeight_;
  row.sizedWidth = width;
  row.sizedHeight = h;
  row.sizedExact = false;
  return h;
}

// Drops only the wrapped layout; the sizes live in the row and go when the row is replaced or
// removed.
void TextEntryDelegate::forget(const QString& id) {
  laid_.forget(id);
}

void TextEntryDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const auto* model = qobject_cast<const TextEntryModel*>(index.model());
  if (!model) return;
  const TextEntryModel::Row& row = model->row(index.row());
  const QRect rect = option.rect;
  const int width = list_->textWidth();
  painter->save();
  painter->setPen(Palette::border());
  painter->drawLine(rect.left(), rect.top() + padding, rect.left() + width, rect.top() + padding);
  painter->setFont(headingFont_);
  painter->setPen(Palette::muted());
  const QFontMetrics headingMetrics(headingFont_);
  // Eliding is repeated only when the width changes, as rows are painted often.
  if (row.elidedWidth != width) {
    row.elidedHeading = headingMetrics.elidedText(row.heading, Qt::ElideRight, width);
    row.elidedWidth = width;
  }
  painter->drawText(QRect(rect.left(), rect.top() + headingTop(), width, headingMetrics.height()),
                    Qt::AlignLeft | Qt::AlignTop, row.elidedHeading);
  painter->setPen(Palette::text());
  QList<QTextLayout::FormatRange> selections;
  if (index.row() == list_->selectedRow()) {
    const auto [from, to] = list_->selectedRange();
    // A plain click leaves an empty range, which is not drawn.
    if (to > from) {
      const QPalette::ColorGroup group = list_->isActiveWindow() ? QPalette::Active : QPalette::Inactive;
      QTextLayout::FormatRange range;
      range.start = from;
      range.length = to - from;
      range.format.setBackground(option.palette.brush(group, QPalette::Highlight));
      range.format.setForeground(option.palette.brush(group, QPalette::HighlightedText));
      selections.append(range);
    }
  }
  // Only the lines inside the painted area are drawn.
  const QRectF clip = painter->hasClipping() ? painter->clipBoundingRect() & QRectF(rect) : QRectF(rect);
  layout(row, width).draw(painter, QPointF(rect.left(), rect.top() + textTop()), selections, clip);
  painter->restore();
}

// Avoids wrapping text: the view asks this for rows far out of sight too, so an estimate has to do
// until a row is about to be painted.
QSize TextEntryDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
  const auto* model = qobject_cast<const TextEntryModel*>(index.model());
  if (!model) return {};
  const int width = list_->textWidth();
  const TextEntryModel::Row& row = model->row(index.row());
  return QSize(width, row.sizedWidth == width ? row.sizedHeight : estimate(row, width));
}

// ---- the view ----------------------------------------------------------------

TextEntryList::TextEntryList(std::function<QString(const QString&)> shown, QWidget* parent)
    : QListView(parent), model_(new TextEntryModel(std::move(shown), this)), delegate_(new TextEntryDelegate(this)) {
  delegate_->setShowAllHeight(setUpDrawnRowList(this, &rowListAccessible<TextEntryList>));
  setResizeMode(QListView::Adjust);
  setItemDelegate(delegate_);
  setModel(model_);
  // The selection is kept by row number, which could point at another entry once rows come or go,
  // so it is dropped and a drag in progress ends.
  auto changed = [this] {
    selectionRow_ = -1;
    selecting_ = false;
    accessibleRows_.drop(false);
  };
  connect(model_, &QAbstractItemModel::modelReset, this, [this, changed] {
    changed();
    accessibleRows_.drop(true);
  });
  connect(model_, &QAbstractItemModel::rowsInserted, this, changed);
  connect(model_, &QAbstractItemModel::rowsRemoved, this, changed);
  // This must run before the removal, while the ids of the leaving rows can still be read.
  connect(model_, &QAbstractItemModel::rowsAboutToBeRemoved, this, [this](const QModelIndex&, int first, int last) {
    for (int row = first; row <= last; ++row) delegate_->forget(model_->row(row).entry.id);
  });
  connect(model_, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex& first, const QModelIndex& last) {
    for (int row = first.row(); row <= last.row(); ++row) delegate_->forget(model_->row(row).entry.id);
    // The selection's offsets belong to the old text, so they end with it.
    if (selectionRow_ >= first.row() && selectionRow_ <= last.row()) selectionRow_ = -1;
    // A changed text has another height.
    scheduleDelayedItemsLayout();
  });
}

TextEntryList::~TextEntryList() = default;

// A log that grows past a screenful shows its scroll bar, one that shrinks
// under it hides it: were the rows wrapped to the viewport's own width, the
// next layout after either would reckon the height of every row again, all
// thousands of them on the window's thread, for one added entry. So the
// width is the one the viewport has beside the bar, kept for the list's
// width (the list asks for it once per row in each layout).
int TextEntryList::textWidth() const {
  if (width() != textWidthFor_) {
    textWidthFor_ = width();
    // With a maximum viewport width of 300 and a bar 14 wide, the text gets 286 whether or not the
    // bar is showing.
    textWidth_ = std::max(1, maximumViewportSize().width() - verticalScrollBar()->sizeHint().width());
  }
  return std::max(1, std::min(textWidth_, viewport()->width()));
}

void TextEntryList::changeEvent(QEvent* event) {
  // No widget has width -1, so the next textWidth() reckons again with the new style's scroll bar.
  if (event->type() == QEvent::StyleChange) textWidthFor_ = -1;
  QListView::changeEvent(event);
}

int TextEntryList::measuredRows() const {
  int count = 0;
  for (int row = 0; row < model_->rowCount(); ++row) count += delegate_->measured(model_->row(row), textWidth());
  return count;
}

void TextEntryList::doItemsLayout() {
  QListView::doItemsLayout();
  placeButtons();
}

// A half-open range: `last` is the first row starting below the viewport, or the row count. Rows
// partly in sight are included, and an empty list gives an empty range.
std::pair<int, int> TextEntryList::rowsInSight() const {
  const int count = model_->rowCount();
  if (count == 0) return {0, 0};
  const QModelIndex top = indexAt(QPoint(0, 0));
  const int first = top.isValid() ? top.row() : 0;
  const int view = viewport()->height();
  int last = first;
  while (last < count && visualRect(model_->index(last)).top() < view) ++last;
  return {first, last};
}

// The rows in sight get their exact heights before they are painted; the
// layout is made again, from the kept heights, when one differed from its
// estimate.
bool TextEntryList::measureInSight() {
  const int width = textWidth();
  bool changed = false;
  const auto [first, last] = rowsInSight();
  for (int at = first; at < last; ++at) {
    const TextEntryModel::Row& row = model_->row(at);
    if (delegate_->measured(row, width)) continue;
    // Read the estimate before calling height(), which overwrites it. If 60 was estimated and 76
    // measured, the rows below must move by 16, so a new layout is needed.
    const int estimate = delegate_->estimate(row, width);
    if (delegate_->height(row, width) != estimate) changed = true;
  }
  return changed;
}

void TextEntryList::paintEvent(QPaintEvent* event) {
  // The layout made in here must not start another round of measuring.
  if (!measuring_) {
    measuring_ = true;
    // A new layout can bring unmeasured rows into sight, hence the repeats, which stop once no
    // height differs. The limit of four keeps a paint from looping for long. The base layout is
    // called directly so that the buttons are placed once, after the last pass.
    for (int pass = 0; pass < 4 && measureInSight(); ++pass) {
      QListView::doItemsLayout();
    }
    measuring_ = false;
    placeButtons();
  }
  QListView::paintEvent(event);
}

void TextEntryList::updateGeometries() {
  QListView::updateGeometries();
  placeButtons();
}

// The buttons are children of the list and not of the viewport, so scrolling doesn't carry them
// along.
void TextEntryList::scrollContentsBy(int dx, int dy) {
  QListView::scrollContentsBy(dx, dy);
  placeButtons();
}

// Runs after each layout, scroll, geometry change and paint, so it reuses one button per entry id
// and touches only what differs.
void TextEntryList::placeButtons() {
  const int width = textWidth();
  const QPoint origin = viewport()->pos();
  QSet<QString> inSight;
  const auto [first, last] = rowsInSight();
  for (int at = first; at < last; ++at) {
    const QRect shown = visualRect(model_->index(at));
    const TextEntryModel::Row& row = model_->row(at);
    // An unmeasured row is skipped: its button would sit at a guessed place, and finding the right
    // one would mean wrapping the text here. The next paint measures the row and calls this again.
    if (!row.cut || shown.bottom() < 0 || !delegate_->measured(row, width)) continue;
    PlainButton* button = showAll_.value(row.entry.id);
    if (!button) {
      button = new PlainButton(row.showAll, this);
      button->setObjectName(QStringLiteral("showAll"));
      button->setAccessibleName(row.showAll);
      button->setTextColor(Palette::accent());
      const QString id = row.entry.id;
      // The id is captured, not the row number, because rows may shift between the button's
      // creation and the click.
      connect(button, &QAbstractButton::clicked, this, [this, id] {
        const int at = model_->rowOf(id);
        if (at < 0) return;
        const TextEntryModel::Row& whole = model_->row(at);
        // One entry's whole text at a time; the same entry again raises it.
        QWidget* opened = LongText::showWhole(this, whole.heading, whole.entry.text, model_->shown());
        if (wholeView_ && wholeView_ != opened) wholeView_->close();
        wholeView_ = opened;
      });
      showAll_.insert(row.entry.id, button);
    }
    // Follows the sum in height(). With a text top of 30, text 80, spacing 4, button 20 and
    // padding 8, the row is 142 high and the button spans 114 to 134, leaving the padding below
    // it.
    const int top = shown.top() + delegate_->textTop() + delegate_->textHeight(row, width) + TextEntryDelegate::spacing;
    const QSize size = button->sizeHint();
    const QRect wanted(origin + QPoint(shown.left(), top), QSize(std::min(size.width(), width), size.height()));
    if (button->geometry() != wanted) button->setGeometry(wanted);
    // Over the viewport only: the list's own bounds clip it.
    if (!button->isVisible()) button->show();
    inSight.insert(row.entry.id);
  }
  for (auto it = showAll_.begin(); it != showAll_.end();) {
    if (model_->rowOf(it.key()) < 0) {
      // Deletion is deferred because this can run while the button is still handling an event.
      it.value()->deleteLater();
      it = showAll_.erase(it);
      continue;
    }
    // isHidden() reads the button's own state, while isVisible() would also be false whenever the
    // list itself is hidden.
    if (!inSight.contains(it.key()) && !it.value()->isHidden()) it.value()->hide();
    ++it;
  }
}

int TextEntryList::positionAt(int row, const QPoint& point) const {
  const QRect rect = visualRect(model_->index(row));
  const TextEntryModel::Row& r = model_->row(row);
  const QTextLayout& laid = delegate_->layout(r, textWidth());
  const qreal y = point.y() - rect.top() - delegate_->textTop();
  if (y < 0) return 0;
  for (int i = 0; i < laid.lineCount(); ++i) {
    const QTextLine line = laid.lineAt(i);
    if (y < line.y() + line.height()) return line.xToCursor(point.x() - rect.left());
  }
  return int(r.shown.size());
}

// A row out of range clears the selection but leaves the old offsets, so readers must check
// `selectionRow_` first. Clamping keeps the range inside the shown text.
void TextEntryList::select(int row, int from, int to) {
  if (row < 0 || row >= model_->rowCount()) {
    selectionRow_ = -1;
  } else {
    const int size = int(model_->row(row).shown.size());
    selectionRow_ = row;
    anchor_ = std::clamp(from, 0, size);
    cursor_ = std::clamp(to, 0, size);
  }
  viewport()->update();
}

// Dragging backwards puts the cursor before the anchor: anchor 9 and cursor 4 give 4 to 9.
std::pair<int, int> TextEntryList::selectedRange() const { return {std::min(anchor_, cursor_), std::max(anchor_, cursor_)}; }

// Taken from the shown text, so a shortened entry yields at most its label.
QString TextEntryList::selectedText() const {
  if (selectionRow_ < 0 || selectionRow_ >= model_->rowCount()) return {};
  const auto [from, to] = selectedRange();
  return model_->row(selectionRow_).shown.mid(from, to - from);
}

void TextEntryList::copy() const {
  const QString text = selectedText();
  // With nothing selected, the clipboard keeps what it had.
  if (!text.isEmpty()) QApplication::clipboard()->setText(text);
}

void TextEntryList::mousePressEvent(QMouseEvent* event) {
  // Without the focus, the copy shortcut would not reach this list.
  setFocus(Qt::MouseFocusReason);
  if (event->button() != Qt::LeftButton) return QListView::mousePressEvent(event);
  const QModelIndex index = indexAt(event->position().toPoint());
  if (!index.isValid()) {
    select(-1, 0, 0);
    return;
  }
  const int at = positionAt(index.row(), event->position().toPoint());
  // Both ends start at the pressed position, and moving the mouse then shifts only the cursor end.
  select(index.row(), at, at);
  selecting_ = true;
}

void TextEntryList::mouseMoveEvent(QMouseEvent* event) {
  // The selection can vanish in mid-drag when its row changes, so `selecting_` alone is not
  // enough.
  if (!selecting_ || selectionRow_ < 0) return QListView::mouseMoveEvent(event);
  // Within the row the selection began in.
  cursor_ = positionAt(selectionRow_, event->position().toPoint());
  viewport()->update();
}

void TextEntryList::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) selecting_ = false;
  QListView::mouseReleaseEvent(event);
}

void TextEntryList::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Copy)) {
    copy();
    return;
  }
  QListView::keyPressEvent(event);
}

void TextEntryList::contextMenuEvent(QContextMenuEvent* event) {
  // The menu blocks here until it closes. Rows may change meanwhile, which is why copy() reads the
  // selection again when triggered.
  QMenu menu(this);
  QAction* copying = menu.addAction(QStringLiteral("Copy"));
  copying->setEnabled(!selectedText().isEmpty());
  connect(copying, &QAction::triggered, this, &TextEntryList::copy);
  menu.exec(event->globalPos());
}

QAccessibleInterface* TextEntryList::accessibleRow(int row) {
  if (row < 0 || row >= model_->rowCount()) return nullptr;
  return accessibleRows_.row(this, model_->index(row), model_->row(row).entry.id);
}

// Buttons kept for rows out of sight are hidden and so left out.
QList<QWidget*> TextEntryList::accessibleWidgets() const {
  QList<QWidget*> widgets;
  for (PlainButton* button : showAll_)
    if (button->isVisible()) widgets.append(button);
  return widgets;
}

}  // namespace sylvarin
