#pragma once

#include <QPlainTextEdit>
#include <QString>

#include <functional>
#include <vector>

class QAbstractButton;
class QBoxLayout;
class QLabel;
class QWidget;

namespace sylvarin {

// Text from outside that can be far longer than a person reads in place (a
// chat message, a mail body, an event's description, a skill's
// instructions). A view lays out only its start; the rest is one action
// away, in a viewer made for long text.
namespace LongText {

// What is shown in place at most.
inline constexpr qsizetype shownCharacters = 64 * 1024;
inline constexpr int shownLines = 2000;

// What a QLabel shows in place at most. A label lays its whole text out
// again for every width a layout asks about and on every paint, so a label
// gets only what a glance takes in (a few pages of a letter).
inline constexpr qsizetype labelCharacters = 4 * 1024;
inline constexpr int labelLines = 100;

struct Start {
  // The start of the text, whole lines where it can be and never ending
  // inside a surrogate pair; the text itself when it is within both bounds.
  QString text;
  // Whether `text` is only the start.
  bool cut = false;
};

// The start of `text` within `characters` characters and `lines` lines.
Start start(const QString& text, qsizetype characters = shownCharacters, int lines = shownLines);

// What a label, a button, a tooltip or an accessible name is given of an
// outside text it shows without a way to the rest (a subject, a name, a
// list of addresses): its start within the label bounds, and an ellipsis
// after it when that is only the start. Eliding does not help a one-line
// label: the whole text is measured before it is elided.
QString labelText(const QString& text);

// The words of the action that shows the whole text ("Show all (1.2 MB)").
// `utf8Bytes` is utf8Size(text) (ui/utf8_size.h) when the caller counted it
// already, as a model reading the text on a worker does; counted here when
// negative.
QString showAllText(const QString& text, qint64 utf8Bytes = -1);

// Opens the whole text, read-only, selectable and copyable, in a window of
// its own, titled `title`, made fit to draw by `shown` when set, wrapped at
// words to the window's width. Long lines do not make it slow: its layout is
// lazy and a line is drawn in pieces; a text of megabytes fills the window in
// steps (LongTextWhole).
//
// The window belongs to `owner`, the view it shows a text of (a page, a
// sheet, a list): it stands over the owner's window, and it closes when the
// owner goes (destroyed, or hidden while its window stays: a page left, a
// sheet closed, a signed-out session's views). An owner has one window per
// text: asked for a text it shows already (the same title and text), the
// open window is raised and returned, and nothing is made again. Returns the
// window, which deletes itself when closed.
QWidget* showWhole(QWidget* owner, const QString& title, const QString& text,
                   const std::function<QString(const QString&)>& shown = {});

// Closes every whole-text window that `within` or a view inside it owns:
// the view shows something else now (another conversation).
void closeWhole(QWidget* within);

// Sets `label` to the start of `text` (within the label bounds) as `shown`
// makes it fit to draw (the confining of outside text; the text as it is
// when unset) and, when that is only the start, puts a "Show all" button
// (object name "showAll") right after the label in `column`, which opens the
// whole text, made fit the same way, titled `title`, owned by the label's
// parent (showWhole()). Returns the button, or
// null when the whole text is in the label. `utf8Bytes` as for showAllText().
QAbstractButton* showStart(QLabel* label, QBoxLayout* column, const QString& text, const QString& title,
                           const std::function<QString(const QString&)>& shown = {},
                           Qt::Alignment alignment = Qt::AlignLeft, qint64 utf8Bytes = -1);

}  // namespace LongText

// The viewer of the whole text, wrapped at words to its width. A text block
// is laid out whole when it is drawn, so a line of a megabyte would be
// measured on every scroll, selection and resize (a 2 MB line: half a
// second for each). Paragraphs up to `displayLine` characters, far beyond
// any a person writes, are shown as they are; a longer line (a blob of
// data, a page of markup without line ends) is shown broken into pieces of
// at most that length, each ending after a space where the piece holds one.
// The breaks are the view's own: what is copied is the original text.
class LongTextWhole : public QPlainTextEdit {
  Q_OBJECT

 public:
  static constexpr qsizetype displayLine = 16 * 1024;
  // From this length on, showText() prepares the text on a worker and puts
  // it into the view in steps of about stepCharacters, one per turn of the
  // event loop: a document of 50 MB takes half a second to build, and the
  // window would wait for it.
  static constexpr qsizetype backgroundCharacters = 1024 * 1024;
  static constexpr qsizetype stepCharacters = 256 * 1024;
  // A step also ends after this many lines: each line is a block of the
  // document, and a message of short lines costs by its lines.
  static constexpr int stepLines = 4000;

  explicit LongTextWhole(QWidget* parent = nullptr);

  void setWhole(const QString& text);
  // `text` made fit to draw by `shown` (as it is when unset), at once when it
  // is short, else off the window's thread and in steps; loading() until it
  // is all in, then loaded().
  void showText(const QString& text, const std::function<QString(const QString&)>& shown = {});
  bool loading() const { return loading_; }
  const QString& whole() const { return whole_; }
  // The selection as the original text, without the view's breaks.
  QString selectedWhole() const;
  // How many breaks the view added.
  qsizetype addedBreaks() const { return qsizetype(breaks_.size()); }

 signals:
  void loaded();

 protected:
  QMimeData* createMimeDataFromSelection() const override;

 public:
  // The text with the view's breaks, and where they are.
  struct Prepared {
    QString whole;
    QString shown;
    std::vector<qsizetype> breaks;
  };
  static Prepared prepare(const QString& text);

 private:
  qsizetype original(qsizetype shown) const;
  void putNextStep();

  QString whole_;
  // The document positions of the added breaks, ascending.
  std::vector<qsizetype> breaks_;
  // What is still to go into the document, from `pending_` on.
  QString pendingText_;
  qsizetype pending_ = 0;
  bool loading_ = false;
  // Renewed by each text, so that a worker's late result for an earlier
  // one is dropped.
  quint64 generation_ = 0;
};

}  // namespace sylvarin
