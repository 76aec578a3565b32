#pragma once

#include <QCache>
#include <QFont>
#include <QString>
#include <QTextLayout>
#include <QWidget>

#include <utility>
#include <vector>

namespace sylvarin {

// Lays `text` out in `layout` wrapped to `width` in `font`, breaking a word
// longer than the width anywhere (outside text can hold one), and returns
// its height: at least one line's, also for an empty text.
int layOutWrapped(QTextLayout& layout, const QString& text, const QFont& font, int width);

// About the height layOutWrapped() gives, without laying anything out: each
// line of `text` takes as many lines as it fills at the font's average
// character width, at least one. What a list gives a row it has not
// measured yet, so that a thousand rows cost no layout; bounded so that a
// sum of many stays an int.
int estimateWrappedHeight(const QString& text, const QFont& font, int width);

// The wrapped layouts of a list's rows, kept by the row's id at the width
// last asked for: the rows in sight and the most recently painted, so that
// a list of thousands lays out only what is shown. A row whose text changes
// (or whose id comes back with another text) must be forgotten.
class WrappedLayouts {
 public:
  struct Laid {
    int width = 0;
    int height = 0;
    QTextLayout layout;
  };
  explicit WrappedLayouts(int kept = 256) : laid_(kept) {}
  const Laid& at(const QString& id, const QString& text, const QFont& font, int width);
  void forget(const QString& id) { laid_.remove(id); }
  void clear() { laid_.clear(); }
  // How many times a row was laid out (for tests and benches).
  int made() const { return made_; }

 private:
  QCache<QString, Laid> laid_;
  int made_ = 0;
};

// A block of plain text wrapped to its width, selectable with the pointer
// and copied with the copy keys or the context menu: what a selectable,
// word-wrapping QLabel shows, without its cost. Such a label lays its text
// out in a whole text document again for every width its layout asks about,
// a few milliseconds for each few pages of text; this one lays it out once
// per width and keeps it.
class WrappedText : public QWidget {
  Q_OBJECT

 public:
  explicit WrappedText(QWidget* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);
  QString selectedText() const;
  void select(int from, int to);
  // How many times the text was laid out (for tests and benches).
  int layoutsMade() const { return layoutsMade_; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  const QTextLayout& laidAt(int width) const;
  int hintWidth() const;
  int positionAt(const QPoint& point) const;
  void copy() const;

  QString text_;
  mutable QTextLayout layout_;
  mutable int laidWidth_ = -1;
  mutable int laidHeight_ = 0;
  mutable int layoutsMade_ = 0;
  // The width whose height was last reckoned rather than laid out, or -1.
  mutable int reckoned_ = -1;
  // The heights at the widths asked about lately, newest first.
  mutable std::vector<std::pair<int, int>> heights_;
  int anchor_ = 0;
  int cursor_ = 0;
  bool selecting_ = false;
};

}  // namespace sylvarin
