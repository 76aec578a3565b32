#include "ui/long_text.h"

#include "ui/palette.h"
#include "ui/plain_button.h"
#include "ui/utf8_size.h"
#include "platform/detached_thread.h"

#include <QBoxLayout>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFutureWatcher>
#include <QGuiApplication>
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

QString showAllText(const QString& text, qint64 utf8Bytes) {
  return QStringLiteral("Show all (%1)")
      .arg(QLocale::system().formattedDataSize(utf8Bytes < 0 ? utf8Size(text) : utf8Bytes, 1,
                                               QLocale::DataSizeSIFormat));
}

namespace {

// The window of one whole text, owned by the view it came from.
class WholeWindow : public QDialog {
 public:
  WholeWindow(QWidget* owner, const QString& title, const QString& text)
      : QDialog(owner), owner_(owner), title_(title), text_(text) {
    owner->installEventFilter(this);
  }

  // The same text as this window's: the same title and characters. A text
  // handed on is one shared copy, so its characters are rarely compared.
  bool shows(const QString& title, const QString& text) const {
    if (title != title_ || text.size() != text_.size()) return false;
    return text.constData() == text_.constData() || text == text_;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Hidden while its window stays shown: the owner was left (a page
    // changed, a sheet closed). A window minimised or put away hides its
    // views too; the whole text stays for when it comes back.
    if (watched == owner_ && event->type() == QEvent::Hide && !event->spontaneous() &&
        owner_->window()->isVisible())
      close();
    return QDialog::eventFilter(watched, event);
  }

 private:
  QWidget* owner_;
  const QString title_;
  // The text as it was given, not as it is shown: what a second ask is
  // matched against. Shared with the caller's copy, so it costs nothing.
  const QString text_;
};

constexpr const char* windowName = "longTextDialog";

}  // namespace

QWidget* showWhole(QWidget* owner, const QString& title, const QString& text,
                   const std::function<QString(const QString&)>& shown) {
  for (QDialog* open : owner->findChildren<QDialog*>(QLatin1String(windowName), Qt::FindDirectChildrenOnly)) {
    auto* window = dynamic_cast<WholeWindow*>(open);
    // One closed already waits for its deletion.
    if (!window || !window->isVisible() || !window->shows(title, text)) continue;
    // The offscreen platform (tests, benches) keeps no stacking order and
    // says so on each raise; activating is all there is to ask of it.
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) window->raise();
    window->activateWindow();
    return window;
  }
  auto* dialog = new WholeWindow(owner, title, text);
  dialog->setObjectName(QLatin1String(windowName));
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

void closeWhole(QWidget* within) {
  for (QDialog* open : within->findChildren<QDialog*>(QLatin1String(windowName)))
    if (dynamic_cast<WholeWindow*>(open)) open->close();
}

QAbstractButton* showStart(QLabel* label, QBoxLayout* column, const QString& text, const QString& title,
                           const std::function<QString(const QString&)>& shown, Qt::Alignment alignment,
                           qint64 utf8Bytes) {
  const Start begin = start(text, labelCharacters, labelLines);
  label->setText(shown ? shown(begin.text) : begin.text);
  if (!begin.cut) return nullptr;
  auto* button = new PlainButton(showAllText(text, utf8Bytes), label->parentWidget());
  button->setObjectName(QStringLiteral("showAll"));
  button->setTextColor(Palette::accent());
  // The whole text is made fit to draw only when asked for.
  // The whole belongs to the view the label is in (the button's parent once
  // in the column, which is the label's), and goes with it.
  QObject::connect(button, &QAbstractButton::clicked, button, [button, text, title, shown] {
    showWhole(button->parentWidget() ? button->parentWidget() : button, title, text, shown);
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
