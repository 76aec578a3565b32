#include "ui/long_text.h"

#include "ui/palette.h"
#include "ui/plain_button.h"
#include "platform/detached_thread.h"

#include <QBoxLayout>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFutureWatcher>
#include <QPromise>
#include <QLabel>
#include <QLocale>
#include <QMimeData>
#include <QPushButton>
#include <QTextCursor>
#include <QTextOption>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sylvarin {

namespace LongText {

Start start(const QString& text, qsizetype characters, int lines) {
  qsizetype end = std::min(text.size(), std::max<qsizetype>(characters, 0));
  // The end of the line that goes over the line bound, if it comes sooner.
  bool byLines = false;
  int seen = 0;
  for (qsizetype at = 0; at < end; ++at) {
    if (text.at(at) == u'\n' && ++seen == lines) {
      end = at;
      byLines = true;
      break;
    }
  }
  if (end == text.size()) return {text, false};
  // Whole lines where the cut falls in the last one's second half.
  if (!byLines) {
    const qsizetype lineStart = end > 0 ? text.lastIndexOf(u'\n', end - 1) : -1;
    if (lineStart > end / 2) end = lineStart;
  }
  if (end > 0 && text.at(end - 1).isHighSurrogate()) --end;
  return {text.left(end), true};
}

QString labelText(const QString& text) {
  Start begin = start(text, labelCharacters, labelLines);
  if (begin.cut) begin.text.append(QChar(0x2026));
  return begin.text;
}

namespace {

bool isHigh(char16_t c) { return (c & 0xFC00) == 0xD800; }
bool isLow(char16_t c) { return (c & 0xFC00) == 0xDC00; }

// The text's length in UTF-8 bytes without making the copy: one byte a
// unit, one more from U+0080 and another from U+0800; a surrogate pair (two
// units of three) is four, a lone surrogate three, as its U+FFFD is. A body
// of 50 MB is counted while the window waits, so eight units go at a time.
qint64 utf8Bytes(const QString& text) {
  const char16_t* units = reinterpret_cast<const char16_t*>(text.constData());
  const qsizetype size = text.size();
  qint64 bytes = size;
  qsizetype at = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i above7F = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i above7FF = _mm_set1_epi16(static_cast<short>(0xF800));
  const __m128i surrogateBits = _mm_set1_epi16(static_cast<short>(0xFC00));
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xD800));
  const __m128i low = _mm_set1_epi16(static_cast<short>(0xDC00));
  const __m128i ones = _mm_set1_epi16(1);
  // Each lane gains at most 2 a round: 8,192 rounds stay within 16 bits.
  while (at + 9 <= size) {
    __m128i lanes = zero;
    for (int round = 0; round < 8192 && at + 9 <= size; ++round, at += 8) {
      const __m128i unit = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + at));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + at + 1));
      // Masks are -1 where they hold: subtracting one adds a byte.
      const __m128i two = _mm_cmpeq_epi16(_mm_and_si128(unit, above7F), zero);
      const __m128i three = _mm_cmpeq_epi16(_mm_and_si128(unit, above7FF), zero);
      const __m128i pair = _mm_and_si128(_mm_cmpeq_epi16(_mm_and_si128(unit, surrogateBits), high),
                                         _mm_cmpeq_epi16(_mm_and_si128(next, surrogateBits), low));
      // (not two) + (not three) - 2 (pair) is, as masks, 2 + two + three + 2 pair.
      lanes = _mm_add_epi16(lanes, _mm_add_epi16(two, three));
      lanes = _mm_add_epi16(lanes, _mm_add_epi16(pair, pair));
      lanes = _mm_add_epi16(lanes, _mm_add_epi16(ones, ones));
    }
    alignas(16) qint32 sums[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(sums), _mm_madd_epi16(lanes, ones));
    bytes += qint64(sums[0]) + sums[1] + sums[2] + sums[3];
  }
#endif
  for (; at < size; ++at) {
    const char16_t c = units[at];
    bytes += (c >= 0x80) + (c >= 0x800);
    if (isHigh(c) && at + 1 < size && isLow(units[at + 1])) bytes -= 2;
  }
  return bytes;
}

}  // namespace

QString showAllText(const QString& text) {
  return QStringLiteral("Show all (%1)")
      .arg(QLocale::system().formattedDataSize(utf8Bytes(text), 1, QLocale::DataSizeSIFormat));
}

QWidget* showWhole(QWidget* parent, const QString& title, const QString& text,
                   const std::function<QString(const QString&)>& shown) {
  auto* dialog = new QDialog(parent);
  dialog->setObjectName(QStringLiteral("longTextDialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // The title is often outside text too (a subject, a sender).
  const QString shownTitle = labelText(title);
  dialog->setWindowTitle(shownTitle);
  dialog->setAccessibleName(shownTitle);
  auto* layout = new QVBoxLayout(dialog);
  // The window keeps the size it is given: no size limits from the layout.
  layout->setSizeConstraint(QLayout::SetNoConstraint);
  auto* view = new LongTextWhole(dialog);
  view->setObjectName(QStringLiteral("longTextWhole"));
  view->setAccessibleName(shownTitle);
  view->showText(text, shown);
  layout->addWidget(view);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  layout->addWidget(buttons);
  dialog->resize(820, 640);
  dialog->show();
  return dialog;
}

QAbstractButton* showStart(QLabel* label, QBoxLayout* column, const QString& text, const QString& title,
                           const std::function<QString(const QString&)>& shown, Qt::Alignment alignment) {
  const Start begin = start(text, labelCharacters, labelLines);
  label->setText(shown ? shown(begin.text) : begin.text);
  if (!begin.cut) return nullptr;
  auto* button = new PlainButton(showAllText(text), label->parentWidget());
  button->setObjectName(QStringLiteral("showAll"));
  button->setTextColor(Palette::accent());
  // The whole text is made fit to draw only when asked for.
  QObject::connect(button, &QAbstractButton::clicked, button, [button, text, title, shown] {
    showWhole(button->window(), title, text, shown);
  });
  const int at = column->indexOf(label);
  column->insertWidget(at < 0 ? column->count() : at + 1, button, 0, alignment);
  return button;
}

}  // namespace LongText

LongTextWhole::LongTextWhole(QWidget* parent) : QPlainTextEdit(parent) {
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setUndoRedoEnabled(false);
}

void LongTextWhole::setWhole(const QString& text) {
  ++generation_;
  loading_ = false;
  pendingText_.clear();
  pending_ = 0;
  Prepared prepared = prepare(text);
  whole_ = std::move(prepared.whole);
  breaks_ = std::move(prepared.breaks);
  setPlainText(prepared.shown);
}

void LongTextWhole::showText(const QString& text, const std::function<QString(const QString&)>& shown) {
  const quint64 generation = ++generation_;
  loading_ = true;
  pendingText_.clear();
  pending_ = 0;
  whole_.clear();
  breaks_.clear();
  setPlainText(QString());
  if (text.size() < backgroundCharacters) {
    // Made fit here, a few milliseconds; a text of many lines still goes in
    // in steps.
    Prepared prepared = prepare(shown ? shown(text) : text);
    whole_ = std::move(prepared.whole);
    breaks_ = std::move(prepared.breaks);
    pendingText_ = std::move(prepared.shown);
    putNextStep();
    return;
  }
  auto promise = std::make_shared<QPromise<Prepared>>();
  auto* watcher = new QFutureWatcher<Prepared>(this);
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation] {
    watcher->deleteLater();
    if (generation != generation_ || watcher->future().resultCount() == 0) return;
    Prepared prepared = watcher->future().takeResult();
    whole_ = std::move(prepared.whole);
    breaks_ = std::move(prepared.breaks);
    pendingText_ = std::move(prepared.shown);
    pending_ = 0;
    putNextStep();
  });
  watcher->setFuture(promise->future());
  promise->start();
  startDetachedThread([promise, text, shown] {
    promise->addResult(prepare(shown ? shown(text) : text));
    promise->finish();
  });
}

void LongTextWhole::putNextStep() {
  if (!loading_) return;
  qsizetype end = std::min(pending_ + stepCharacters, pendingText_.size());
  // A step ends before a line feed (lines are at most displayLine long), so
  // that no line is laid out in two pieces, and after stepLines lines.
  int lines = 0;
  for (qsizetype at = pending_; at < end; ++at) {
    if (pendingText_.at(at) == u'\n' && ++lines == stepLines && at > pending_) {
      end = at;
      break;
    }
  }
  if (end < pendingText_.size() && pendingText_.at(end) != u'\n') {
    const qsizetype feed = pendingText_.indexOf(u'\n', end);
    end = feed < 0 ? pendingText_.size() : feed;
  }
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(QStringView(pendingText_).mid(pending_, end - pending_).toString());
  pending_ = end;
  if (pending_ < pendingText_.size()) {
    QTimer::singleShot(0, this, [this, generation = generation_] {
      if (generation == generation_) putNextStep();
    });
    return;
  }
  pendingText_.clear();
  pending_ = 0;
  loading_ = false;
  emit loaded();
}

LongTextWhole::Prepared LongTextWhole::prepare(const QString& text) {
  Prepared out;
  out.whole = text;
  std::vector<qsizetype>& breaks = out.breaks;
  QString& shown = out.shown;
  shown.reserve(text.size() + text.size() / displayLine + 1);
  qsizetype lineStart = 0;
  for (qsizetype at = 0; at < text.size();) {
    const qsizetype newline = text.indexOf(u'\n', at);
    const qsizetype end = newline < 0 ? text.size() : newline;
    // The line in pieces of at most displayLine, never inside a surrogate pair.
    lineStart = at;
    while (end - lineStart > displayLine) {
      qsizetype cut = lineStart + displayLine;
      // After the last space of the piece's second half, so that no word
      // is cut; at the bound when there is none.
      for (qsizetype at = cut - 1; at >= lineStart + displayLine / 2; --at) {
        if (text.at(at) == u' ') {
          cut = at + 1;
          break;
        }
      }
      if (text.at(cut - 1).isHighSurrogate()) --cut;
      shown.append(QStringView(text).mid(lineStart, cut - lineStart));
      breaks.push_back(shown.size());
      shown.append(u'\n');
      lineStart = cut;
    }
    shown.append(QStringView(text).mid(lineStart, end - lineStart));
    if (newline < 0) break;
    shown.append(u'\n');
    at = newline + 1;
  }
  return out;
}

qsizetype LongTextWhole::original(qsizetype shown) const {
  const auto before = std::lower_bound(breaks_.begin(), breaks_.end(), shown);
  return shown - qsizetype(before - breaks_.begin());
}

QString LongTextWhole::selectedWhole() const {
  const QTextCursor cursor = textCursor();
  if (!cursor.hasSelection()) return {};
  const qsizetype from = original(cursor.selectionStart());
  const qsizetype to = original(cursor.selectionEnd());
  return whole_.mid(from, to - from);
}

QMimeData* LongTextWhole::createMimeDataFromSelection() const {
  auto* data = new QMimeData;
  data->setText(selectedWhole());
  return data;
}

}  // namespace sylvarin
