#pragma once

#include <QAbstractItemDelegate>
#include <QAbstractListModel>
#include <QAccessible>
#include <QHash>
#include <QListView>
#include <QPointer>
#include <QTextLayout>

#include "ui/item_row_accessible.h"
#include "ui/wrapped_text.h"

#include <functional>
#include <vector>

namespace sylvarin {

class PlainButton;

// One entry of a log: a heading line above a text from outside.
struct TextEntry {
  QString id;
  QString heading;
  QString text;
  friend bool operator==(const TextEntry&, const TextEntry&) = default;
};

// The entries of a log, one row each. Each row holds what it shows, worked
// out once when the entry arrives: the heading and the start of the text
// (within LongText's label bounds) made fit to draw by the model's `shown`
// function (the confining of outside text), and for a cut text the words of
// the action that shows the whole.
class TextEntryModel : public QAbstractListModel {
  Q_OBJECT

 public:
  static constexpr int IdRole = Qt::UserRole + 1;
  static constexpr int HeadingRole = Qt::UserRole + 2;
  // The whole text as it came; Qt::DisplayRole is the shown start.
  static constexpr int TextRole = Qt::UserRole + 3;
  static constexpr int CutRole = Qt::UserRole + 4;

  struct Row {
    TextEntry entry;
    QString heading;
    QString shown;
    bool cut = false;
    QString showAll;
    // The row's height at `sizedWidth` as the list's delegate worked it out
    // (exactly, or estimated from the text's length), kept with the row so
    // that laying out thousands of rows looks nothing up.
    mutable int sizedWidth = -1;
    mutable int sizedHeight = 0;
    mutable bool sizedExact = false;
    // The heading cut to fit `elidedWidth`, as last drawn: cutting it
    // shapes the whole heading, a good part of a row's paint.
    mutable int elidedWidth = -1;
    mutable QString elidedHeading;
  };

  explicit TextEntryModel(std::function<QString(const QString&)> shown = {}, QObject* parent = nullptr);

  // Takes the entries in their new order. Entries are matched by id: those
  // kept stay as rows (reporting a change of their own), the new ones are
  // inserted and the gone ones removed, each as its own rows, so an entry
  // added to a long log costs one row. A new order, repeated or empty ids,
  // or a change of most of the rows resets the model.
  void setEntries(const QList<TextEntry>& entries);
  // The same with the rows made already, by rowsFor() with this model's
  // `shown`, as a worker can make them for a log of thousands. The rows are
  // taken out of `rows`; what is left there (the new copies of rows kept as
  // they were) is the caller's to free, off the window's thread if it likes.
  void setRows(std::vector<Row>& rows);
  static std::vector<Row> rowsFor(const QList<TextEntry>& entries, const std::function<QString(const QString&)>& shown);
  const Row& row(int row) const { return rows_[size_t(row)]; }
  int rowOf(const QString& id) const;
  const std::function<QString(const QString&)>& shown() const { return shown_; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  enum class Step { keep, insert, remove };
  static Row rowFor(const TextEntry& entry, const std::function<QString(const QString&)>& shown);
  void reset(std::vector<Row>& rows);
  bool mergeNearby(std::vector<Row>& fresh);
  void apply(const std::vector<Step>& steps, std::vector<Row>& fresh);

  std::function<QString(const QString&)> shown_;
  std::vector<Row> rows_;
};

class TextEntryList;

// Measures and draws one entry: a divider, the heading in the muted colour,
// the text wrapped to the width, and for a cut text room for its "Show all".
// A row's height is worked out once per width and kept; the laid-out texts
// of the rows drawn lately are kept for painting and for finding the
// character under the pointer. Rows not yet in sight have a height from
// their text's length alone.
class TextEntryDelegate : public QAbstractItemDelegate {
  Q_OBJECT

 public:
  static constexpr int padding = 8;
  static constexpr int spacing = 8;

  explicit TextEntryDelegate(TextEntryList* list);

  int height(const TextEntryModel::Row& row, int width) const;
  bool measured(const TextEntryModel::Row& row, int width) const;
  int estimate(const TextEntryModel::Row& row, int width) const;
  const QTextLayout& layout(const TextEntryModel::Row& row, int width) const;
  int headingTop() const { return padding + 1 + spacing; }
  int textTop() const;
  int textHeight(const TextEntryModel::Row& row, int width) const;
  void setShowAllHeight(int height) { showAllHeight_ = height; }
  void forget(const QString& id);
  // How many times an entry's text was laid out, and how many times a row's
  // height was reckoned from its length (for tests and benches).
  int layoutsMade() const { return laid_.made(); }
  int estimatesMade() const { return estimatesMade_; }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  const WrappedLayouts::Laid& laid(const TextEntryModel::Row& row, int width) const;

  TextEntryList* list_;
  QFont headingFont_;
  QFont textFont_;
  int showAllHeight_ = 0;
  mutable int estimatesMade_ = 0;
  mutable WrappedLayouts laid_;
};

// A log of entries that lays out and paints only the rows in sight and
// keeps no widget per row, so a log of thousands opens at once and an added
// entry is one row more. The text of one entry is selected with the pointer
// and copied with the copy keys or the context menu; a cut text has a real
// "Show all" button, made for the rows in sight, that opens the whole text
// (made fit by the model's `shown` function) titled by its heading.
class TextEntryList : public QListView, public AccessibleRowSource {
  Q_OBJECT

 public:
  explicit TextEntryList(std::function<QString(const QString&)> shown = {}, QWidget* parent = nullptr);
  ~TextEntryList() override;

  TextEntryModel& entries() const { return *model_; }
  TextEntryDelegate& entryDelegate() const { return *delegate_; }
  // The width the rows' texts are wrapped to: the viewport's with the
  // scroll bar shown, whether it is or not.
  int textWidth() const;
  // Rows whose exact height is known at the present width.
  int measuredRows() const;
  PlainButton* showAllButton(const QString& id) const { return showAll_.value(id); }

  // Selection of characters of one row's shown text.
  void select(int row, int from, int to);
  QString selectedText() const;
  void copy() const;
  int selectedRow() const { return selectionRow_; }
  std::pair<int, int> selectedRange() const;

  // What a screen reader finds: one element per row (its shown text as the
  // name, its heading as the description), then the "Show all" buttons in
  // sight.
  int accessibleRowCount() const override { return model_->rowCount(); }
  QAccessibleInterface* accessibleRow(int row) override;
  QList<QWidget*> accessibleWidgets() const override;

  void doItemsLayout() override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void updateGeometries() override;
  void scrollContentsBy(int dx, int dy) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  int positionAt(int row, const QPoint& viewportPoint) const;
  bool measureInSight();
  void placeButtons();
  // The rows from the first in sight to the one after the last.
  std::pair<int, int> rowsInSight() const;

  TextEntryModel* model_;
  TextEntryDelegate* delegate_;
  bool measuring_ = false;
  // textWidth() as worked out for the list's width `textWidthFor_`.
  mutable int textWidthFor_ = -1;
  mutable int textWidth_ = 1;
  int selectionRow_ = -1;
  int anchor_ = 0;
  int cursor_ = 0;
  bool selecting_ = false;
  QHash<QString, PlainButton*> showAll_;
  QPointer<QWidget> wholeView_;
  AccessibleRows accessibleRows_;
};

}  // namespace sylvarin
