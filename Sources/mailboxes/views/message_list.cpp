/*
 * Shows rows of messages as painted text. MessageList hands its rows to MessageListModel, and the
 * delegate reads them back through data() by role, once to measure a row in sizeHint() and again
 * to draw it in paint(), so those two must add up the same heights. A change of selection is
 * reported through chosen(), except while showing_ is set, which setRows() and showChosen() do
 * around their own changes.
 */
#include "mailboxes/views/message_list.h"

#include "ui/long_text.h"
#include "ui/native_list_selection.h"
#include "ui/outside_text.h"
#include "ui/palette.h"

#include <QFontMetrics>
#include <QItemSelectionModel>
#include <QPainter>
#include <QTextLayout>

namespace sylvarin {

namespace {

// Both values count in paint() and in sizeHint(): the margin lies on all four sides of a row, the
// spacing between two of its lines.
constexpr int margin = 8;
constexpr int spacing = 6;

// Paints a row's lines over the brand selection background.
class MessageRowDelegate final : public BrandSelectionDelegate {
 public:
  using BrandSelectionDelegate::BrandSelectionDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // The background alone: the base paints no text, as the model gives none
    // for display.
    BrandSelectionDelegate::paint(painter, option, index);
    const bool chosen = option.state & QStyle::State_Selected;
    const QFontMetrics metrics(option.font);
    const QRect area = option.rect.adjusted(margin, margin, -margin, -margin);
    // The view uses one painter for all its rows, so the font and pen set here must not leak into
    // the next one.
    painter->save();
    painter->setFont(option.font);
    int y = area.top();
    painter->setPen(Palette::text());
    // The texts come from mails and chats; the model keeps them as they came.
    const QString title = confinedText(index.data(Qt::AccessibleTextRole).toString());
    painter->drawText(QRect(area.left(), y, area.width(), metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      metrics.elidedText(title, Qt::ElideRight, area.width()));
    y += metrics.height() + spacing;
    painter->setPen(chosen ? Palette::text() : Palette::muted());
    const QStringList lines = index.data(MessageListModel::SecondaryRole).toStringList();
    const bool wraps = index.data(MessageListModel::WrapsRole).toBool();
    for (qsizetype i = 0; i < lines.size(); ++i) {
      const bool last = i + 1 == lines.size();
      // y is not moved on after the wrapped text, since nothing is drawn below it.
      if (last && wraps) {
        drawWrapped(painter, confinedText(lines[i]), QRect(area.left(), y, area.width(), 2 * metrics.lineSpacing()),
                    metrics);
      } else {
        painter->drawText(QRect(area.left(), y, area.width(), metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          metrics.elidedText(confinedText(lines[i]), Qt::ElideRight, area.width()));
        y += metrics.height() + spacing;
      }
    }
    painter->restore();
  }

  // Must follow the steps of paint(), or the last line is cut off or leaves a gap. With a font
  // height and line spacing of 16 and two secondary lines, the last wrapping: 8 + 16 for the
  // title, 6 + 16 for the first line, 6 + 32 for the wrapped one and 8 below give 92. The two
  // lines are reserved even when the text fills only one.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const QFontMetrics metrics(option.font);
    const QStringList lines = index.data(MessageListModel::SecondaryRole).toStringList();
    const bool wraps = index.data(MessageListModel::WrapsRole).toBool();
    int height = margin + metrics.height();
    for (qsizetype i = 0; i < lines.size(); ++i) {
      const bool last = i + 1 == lines.size();
      height += spacing + (last && wraps ? 2 * metrics.lineSpacing() : metrics.height());
    }
    return QSize(option.rect.width(), height + margin);
  }

 private:
  // At most two lines, the second elided.
  static void drawWrapped(QPainter* painter, const QString& text, const QRect& box, const QFontMetrics& metrics) {
    // The layout serves only to find where the first line breaks; the text itself is drawn with
    // drawText() below.
    QTextLayout layout(text, painter->font());
    QTextOption wrapping;
    wrapping.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(wrapping);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    if (!first.isValid()) {
      layout.endLayout();
      return;
    }
    // The line has no length until it is given a width, so this must come before rest is worked
    // out.
    first.setLineWidth(box.width());
    // Index of the first character after the first line. If "Lunch at noon tomorrow" breaks after
    // "Lunch at ", rest is 9, the head "Lunch at" and the tail "noon tomorrow".
    const int rest = first.textStart() + first.textLength();
    layout.endLayout();
    const QString head = text.left(rest).trimmed();
    // Line breaks left in the tail become single spaces, so that it can be elided as one line.
    const QString tail = text.mid(rest).simplified();
    painter->drawText(QRect(box.left(), box.top(), box.width(), metrics.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter,
                      head);
    if (!tail.isEmpty())
      painter->drawText(QRect(box.left(), box.top() + metrics.lineSpacing(), box.width(), metrics.lineSpacing()),
                        Qt::AlignLeft | Qt::AlignVCenter, metrics.elidedText(tail, Qt::ElideRight, box.width()));
  }
};

}  // namespace

void MessageListModel::setRows(QList<MessageListRow> rows) {
  // Equal rows leave the model untouched, and with it the selection and the scroll position.
  if (rows == rows_) return;
  const qsizetype kept = rows_.size();
  // The size test comes first, as std::equal reads as many of the new rows as there are old ones.
  // An empty model counts as an unchanged beginning too.
  const bool extends = rows.size() > kept && std::equal(rows_.begin(), rows_.end(), rows.begin());
  if (extends) {
    // The last row is inclusive: 50 rows growing to 75 insert 50 to 74.
    beginInsertRows(QModelIndex(), int(kept), int(rows.size() - 1));
    rows_ = std::move(rows);
    endInsertRows();
    return;
  }
  // A reset drops the view's selection, so the chosen row has to be shown again afterwards.
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

// A linear search that gives the first row with this id, or -1 when there is none.
int MessageListModel::rowOf(const QString& id) const {
  for (qsizetype i = 0; i < rows_.size(); ++i)
    if (rows_[i].id == id) return int(i);
  return -1;
}

// A flat list: a valid parent is a row, and rows have no children.
int MessageListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant MessageListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows_.size()) return {};
  const MessageListRow& row = rows_[index.row()];
  switch (role) {
    case Qt::UserRole: return row.id;
    // A subject or a snippet of megabytes would be measured whole on every
    // paint to be elided: the rows keep the texts, the view gets their start.
    case SecondaryRole: {
      QStringList lines;
      lines.reserve(row.secondary.size());
      for (const QString& line : row.secondary) lines.append(LongText::labelText(line));
      return lines;
    }
    case WrapsRole: return row.wrapsLast;
    case Qt::AccessibleTextRole: return LongText::labelText(row.title);
    default: return {};
  }
}

MessageList::MessageList(QWidget* parent) : QListView(parent), model_(new MessageListModel(this)) {
  setModel(model_);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  // Heights differ with the number of secondary lines, so each row has to be measured by itself.
  setUniformItemSizes(false);
  BrandListSelection::apply(this);
  // The brand delegate that apply() set, replaced by one that also draws the lines.
  QAbstractItemDelegate* plain = itemDelegate();
  setItemDelegate(new MessageRowDelegate(this));
  // setItemDelegate() takes no ownership and leaves the old delegate alive, so it is deleted here,
  // once the view no longer uses it.
  delete plain;
  // Needs the selection model that setModel() made above; another setModel() call would bring a
  // new one without this connection.
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    if (!showing_) emit chosen(chosenID());
  });
}

void MessageList::setRows(QList<MessageListRow> rows) {
  showing_ = true;
  model_->setRows(std::move(rows));
  showing_ = false;
}

void MessageList::showChosen(const std::optional<QString>& id) {
  // An id that is not among the rows is treated like no id: the selection is cleared.
  const int row = id ? model_->rowOf(*id) : -1;
  const QModelIndex at = row >= 0 ? model_->index(row) : QModelIndex();
  // The current row and the selected row are checked separately, because a row can be deselected
  // and still stay current.
  if (at == currentIndex() && (at.isValid() ? selectionModel()->isSelected(at) : !selectionModel()->hasSelection()))
    return;
  showing_ = true;
  if (at.isValid())
    selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect);
  else
    selectionModel()->clear();
  showing_ = false;
}

std::optional<QString> MessageList::chosenID() const {
  const QModelIndexList chosen = selectionModel()->selectedIndexes();
  if (chosen.isEmpty()) return std::nullopt;
  return chosen.first().data(Qt::UserRole).toString();
}

}  // namespace sylvarin
