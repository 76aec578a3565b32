// Long outside text: the start a view lays out, the words of the action that
// shows the rest, the label with its "Show all" button, and the viewer of the
// whole text, whose lines of a megabyte are shown in pieces while what is
// copied stays the original.
#include "ui/long_text.h"
#include "ui/utf8_size.h"
#include "ui/plain_button.h"
#include "ui/sheet_overlay.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QTextBlock>
#include <QTextCursor>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QPointer>
#include <QVBoxLayout>

using namespace sylvarin;

namespace {

QString lines(int count, const QString& line) {
  QString out;
  for (int i = 0; i < count; ++i) out += line + u'\n';
  return out;
}

TEST(LongTextStart, BoundsTable) {
  const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");  // a surrogate pair
  const struct {
    const char* name;
    QString text;
    qsizetype characters;
    int lines;
    QString start;
    bool cut;
  } cases[] = {
      {"within both bounds", "one\ntwo\n", 100, 10, "one\ntwo\n", false},
      {"exactly at the character bound", "abcd", 4, 10, "abcd", false},
      {"over the line bound: that many whole lines", "a\nb\nc\nd\n", 100, 2, "a\nb", true},
      {"over the character bound: ends at a line end in the second half", "aaaa\nbbbb\ncccc", 12, 10, "aaaa\nbbbb",
       true},
      {"a line end in the first half is not waited for", "a\nbbbbbbbbbbbbbbb", 8, 10, "a\nbbbbbb", true},
      {"one long line: cut at the bound", QString(50, u'x'), 20, 10, QString(20, u'x'), true},
      {"never inside a surrogate pair", "abc" + smile + "def", 4, 10, "abc", true},
      {"nothing at all", "abc", 0, 10, "", true},
      {"empty", "", 10, 10, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LongText::Start start = LongText::start(c.text, c.characters, c.lines);
    EXPECT_EQ(start.text, c.start);
    EXPECT_EQ(start.cut, c.cut);
  }
  // The defaults: 64 KiB and 2,000 lines.
  EXPECT_EQ(LongText::start(QString(70000, u'y')).text.size(), LongText::shownCharacters);
  EXPECT_EQ(LongText::start(lines(3000, "l")).text.count(u'\n'), LongText::shownLines - 1);
}

TEST(LongTextStart, TheActionNamesTheWholeSizeInBytes) {
  EXPECT_EQ(LongText::showAllText(QString(1200000, u'a')), "Show all (1.2 MB)");
  // Counted as UTF-8: two bytes for é, four for a pair.
  EXPECT_EQ(LongText::showAllText(QString(600000, QChar(0xE9))), "Show all (1.2 MB)");
  EXPECT_EQ(LongText::showAllText(QString::fromUtf8("\xF0\x9F\x98\x80").repeated(300000)), "Show all (1.2 MB)");
}

// The size counts every character as UTF-8 wherever it falls: at the size
// units' boundaries, across the runs of units the count takes at a time, and
// over texts long enough to fill its counters many times over.
TEST(LongTextStart, TheSizeCountsEachCharacterAsUtf8) {
  const QString high(QChar(0xD83D));
  const QString low(QChar(0xDE00));
  const QString pair = high + low;  // four bytes
  const auto times = [](const QString& piece, qsizetype count) { return piece.repeated(count); };
  const QString a(u'a');
  const QString e(QChar(0xE9));       // two bytes
  const QString euro(QChar(0x20AC));  // three bytes
  const struct {
    const char* name;
    QString text;
    qint64 bytes;
  } cases[] = {
      {"empty", QString(), 0},
      {"999 ASCII", times(a, 999), 999},
      {"1000 ASCII", times(a, 1000), 1000},
      {"1049 ASCII", times(a, 1049), 1049},
      {"1050 ASCII", times(a, 1050), 1050},
      {"500 two-byte", times(e, 500), 1000},
      {"499 two-byte and one", times(e, 499) + a, 999},
      {"333 three-byte and one", times(euro, 333) + a, 1000},
      {"250 pairs", times(pair, 250), 1000},
      {"a lone high", high, 3},
      {"a lone low", low, 3},
      {"low before high", low + high, 6},
      {"high, high, low", high + pair, 7},
      {"high, low, low", pair + low, 7},
      {"a pair across the eighth unit", times(a, 7) + pair + times(a, 8), 19},
      {"a pair after eight units", times(a, 8) + pair + times(a, 7), 19},
      {"a pair across the sixteenth unit", times(a, 15) + pair + times(a, 9), 28},
      {"a high last", times(a, 8) + high, 11},
      {"a high last after a block", times(a, 16) + high, 19},
      {"a low first", low + times(a, 16), 19},
      {"999,949 bytes", times(a, 999947) + e, 999949},
      {"999,950 bytes", times(a, 999946) + euro + a, 999950},
      {"1,000,000 bytes", times(pair, 250000), 1000000},
      {"1,049,999 bytes", times(e, 524999) + a, 1049999},
      {"1,050,000 bytes", times(e, 525000), 1050000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LongText::utf8Size(c.text), c.bytes);
    EXPECT_EQ(LongText::showAllText(c.text),
              QStringLiteral("Show all (%1)")
                  .arg(QLocale::system().formattedDataSize(c.bytes, 1, QLocale::DataSizeSIFormat)));
  }
  // Pieces of every kind in a fixed pseudo-random order, over 300,000
  // units: a lone high is followed by a letter, so no pair is made by chance.
  const QString pieces[] = {a, e, euro, pair, high + a, low};
  const qint64 pieceBytes[] = {1, 2, 3, 4, 4, 3};
  QString mixed;
  qint64 bytes = 0;
  quint32 seed = 7;
  while (mixed.size() < 300000) {
    seed = seed * 1103515245u + 12345u;
    const int kind = int((seed >> 16) % 6);
    mixed += pieces[kind];
    bytes += pieceBytes[kind];
  }
  EXPECT_EQ(LongText::utf8Size(mixed), bytes);
  EXPECT_EQ(LongText::showAllText(mixed),
            QStringLiteral("Show all (%1)")
                .arg(QLocale::system().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat)));
}

// A megabyte on one line is shown in pieces of at most displayLine, in
// order; the whole, and any selection, copy as the original text.
// What a label without "Show all" is given: the text within the label
// bounds, and an ellipsis when that is only its start.
TEST(LongTextStart, LabelTextTable) {
  const QString line = QStringLiteral("word ").repeated(400'000);
  const QString lines = QStringLiteral("a line\n").repeated(1000);
  const QString emoji = QString(LongText::labelCharacters - 1, u'x') + QString::fromUtf8("\U0001F600") + "tail";
  const struct {
    const char* name;
    QString text;
    QString shown;
  } cases[] = {
      {"short", "Quarterly review", "Quarterly review"},
      {"empty", QString(), QString()},
      {"at the bound", QString(LongText::labelCharacters, u'x'), QString(LongText::labelCharacters, u'x')},
      {"a long line", line, line.left(LongText::labelCharacters) + QChar(0x2026)},
      {"many lines", lines, QStringLiteral("a line\n").repeated(LongText::labelLines - 1) + "a line" + QChar(0x2026)},
      {"never half a pair", emoji, QString(LongText::labelCharacters - 1, u'x') + QChar(0x2026)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString shown = LongText::labelText(c.text);
    EXPECT_EQ(shown, c.shown);
    EXPECT_LE(shown.size(), LongText::labelCharacters + 1);
  }
}

// The viewer's title is a start too: it is often a subject or a sender.
TEST(LongTextWhole, TheViewersTitleIsBounded) {
  QWidget parent;
  const QString title = QStringLiteral("Re: ").repeated(500'000);
  QWidget* window = LongText::showWhole(&parent, title, "body");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->windowTitle(), LongText::labelText(title));
  EXPECT_EQ(window->accessibleName(), LongText::labelText(title));
  delete window;
}

TEST(LongTextWhole, AMegabyteLineIsShownInPiecesAndCopiedWhole) {
  QString text;
  for (int i = 0; text.size() < 1024 * 1024; ++i) text += QString::number(i % 10);
  text += "\nshort\n" + QString(LongTextWhole::displayLine, u'z');
  LongTextWhole view;
  view.resize(600, 400);
  view.setWhole(text);
  view.show();
  EXPECT_EQ(view.whole(), text);
  EXPECT_TRUE(view.isReadOnly());
  EXPECT_EQ(view.addedBreaks(), (1024 * 1024 - 1) / LongTextWhole::displayLine);
  int longest = 0;
  for (QTextBlock block = view.document()->begin(); block.isValid(); block = block.next())
    longest = std::max(longest, block.length() - 1);
  EXPECT_LE(longest, LongTextWhole::displayLine);

  view.selectAll();
  EXPECT_EQ(view.selectedWhole(), text);
  view.copy();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), text);

  // A selection across one of the view's breaks: the original characters.
  constexpr qsizetype across = LongTextWhole::displayLine - 5;
  QTextCursor cursor(view.document());
  cursor.setPosition(across);
  cursor.setPosition(across + 15, QTextCursor::KeepAnchor);
  view.setTextCursor(cursor);
  EXPECT_EQ(view.selectedWhole(), text.mid(across, 14));
  // A selection in the second line of the original (its real line feed).
  const qsizetype shortAt = text.indexOf("short");
  const qsizetype shownShort = view.document()->find("short").selectionStart();
  cursor.setPosition(shownShort - 1);
  cursor.setPosition(shownShort + 5, QTextCursor::KeepAnchor);
  view.setTextCursor(cursor);
  EXPECT_EQ(view.selectedWhole(), text.mid(shortAt - 1, 6));
}

// A long line of words is broken for display only after a space, so no
// word is cut; the view wraps at words and never scrolls sideways.
TEST(LongTextWhole, ALongLineOfWordsBreaksBetweenWords) {
  QString text;
  while (text.size() < 200000) text += QStringLiteral("the quarter's orders grew by four percent ");
  LongTextWhole view;
  view.setWhole(text);
  EXPECT_GT(view.addedBreaks(), 0);
  for (QTextBlock block = view.document()->begin(); block.isValid(); block = block.next()) {
    const QString shown = block.text();
    ASSERT_LE(shown.size(), LongTextWhole::displayLine);
    if (block.next().isValid()) ASSERT_TRUE(shown.endsWith(u' ')) << shown.right(20).toStdString();
  }
  EXPECT_EQ(view.lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(view.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  view.selectAll();
  EXPECT_EQ(view.selectedWhole(), text);
}

// Many short lines go into the viewer in steps, the window answering in
// between; the whole is there from the start for copying, and all of it in
// the view at the end.
TEST(LongTextWhole, ManyLinesGoInInSteps) {
  const QString text = lines(50000, "a short line");
  LongTextWhole view;
  QSignalSpy loaded(&view, &LongTextWhole::loaded);
  view.showText(text, [](const QString& t) { return "[" + t + "]"; });
  EXPECT_TRUE(view.loading());
  EXPECT_EQ(view.whole(), "[" + text + "]");
  EXPECT_LT(view.document()->blockCount(), 50000);
  ASSERT_TRUE(loaded.wait(30000));
  EXPECT_FALSE(view.loading());
  EXPECT_EQ(view.toPlainText(), "[" + text + "]");
  // A new text while one goes in replaces it.
  view.showText(text);
  view.setWhole(QStringLiteral("short"));
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(view.toPlainText(), "short");
}

TEST(LongTextWhole, ShowWholeOpensTheViewerOverItsParent) {
  QWidget parent;
  parent.show();
  const QString text = lines(5000, "a line of a long letter");
  LongText::showWhole(&parent, "Message from Ann", text);
  auto* view = parent.findChild<LongTextWhole*>("longTextWhole");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->whole(), text);
  EXPECT_EQ(view->accessibleName(), "Message from Ann");
  EXPECT_EQ(view->window()->windowTitle(), "Message from Ann");
  EXPECT_EQ(view->addedBreaks(), 0);
  view->window()->close();
}

// Paragraphs as people write them, however long, are shown as they are: no
// line break the text does not have, whatever its words.
TEST(LongTextWhole, ALongParagraphIsShownWithoutAnAddedBreak) {
  const QString words = QStringLiteral("the quarter's orders grew by four percent ").repeated(120).left(5000);
  const struct {
    const char* name;
    QString text;
  } cases[] = {
      {"a paragraph of 5,000 characters", words},
      {"between two short ones", "Dear Ann,\n" + words + "\nYours, Ben"},
      {"one word of 5,000 characters", QString(5000, u'x')},
      {"at the display bound", QString(LongTextWhole::displayLine, u'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget owner;
    owner.show();
    auto* window = LongText::showWhole(&owner, "Message", c.text);
    auto* view = window->findChild<LongTextWhole*>("longTextWhole");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->addedBreaks(), 0);
    EXPECT_EQ(view->toPlainText(), c.text);
    EXPECT_EQ(view->document()->blockCount(), c.text.count(u'\n') + 1);
  }
}

namespace wholewindows {

QList<QDialog*> openWindows(QWidget* owner) {
  QList<QDialog*> open;
  for (QDialog* dialog : owner->findChildren<QDialog*>("longTextDialog"))
    if (dialog->isVisible()) open.append(dialog);
  return open;
}

}  // namespace wholewindows

// A text asked for again is the window that shows it, raised: never a
// second one. Another text, or the same one from another owner, is a window
// of its own.
TEST(LongTextWhole, OneWindowPerTextAndOwner) {
  QWidget main;
  auto* layout = new QVBoxLayout(&main);
  auto* owner = new QWidget(&main);
  auto* other = new QWidget(&main);
  layout->addWidget(owner);
  layout->addWidget(other);
  main.show();
  const QString body = QString(200000, u'b');
  QWidget* first = LongText::showWhole(owner, "Mail", body);
  // The same characters in a copy of their own are the same text.
  QWidget* again = LongText::showWhole(owner, "Mail", QString(200000, u'b'));
  EXPECT_EQ(again, first);
  EXPECT_EQ(wholewindows::openWindows(owner).size(), 1);
  QWidget* retitled = LongText::showWhole(owner, "Reply", body);
  QWidget* longer = LongText::showWhole(owner, "Mail", body + u'b');
  QWidget* elsewhere = LongText::showWhole(other, "Mail", body);
  EXPECT_NE(retitled, first);
  EXPECT_NE(longer, first);
  EXPECT_NE(elsewhere, first);
  EXPECT_EQ(wholewindows::openWindows(owner).size(), 3);
  EXPECT_EQ(wholewindows::openWindows(other).size(), 1);
  // Another view told it shows something else closes its own only.
  LongText::closeWhole(other);
  EXPECT_EQ(wholewindows::openWindows(other).size(), 0);
  EXPECT_EQ(wholewindows::openWindows(owner).size(), 3);
  // Once closed, the text opens a window anew.
  const QPointer<QWidget> closed = first;
  first->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(closed.isNull());
  QWidget* reopened = LongText::showWhole(owner, "Mail", body);
  EXPECT_TRUE(reopened->isVisible());
  EXPECT_EQ(wholewindows::openWindows(owner).size(), 3);
}

// The window goes with the view it came from: a page left, a sheet closed,
// the view destroyed, or the view told it shows something else. The main
// window put away takes nothing: the text is there when it is back.
TEST(LongTextWhole, TheWindowClosesWithItsOwner) {
  const struct {
    const char* name;
    std::function<void(QStackedWidget* pages, SheetHost* sheets, QWidget* owner, QWidget* main)> act;
    bool closes;
  } cases[] = {
      {"page left", [](QStackedWidget* pages, SheetHost*, QWidget*, QWidget*) { pages->setCurrentIndex(1); }, true},
      {"sheet closed",
       [](QStackedWidget*, SheetHost* sheets, QWidget*, QWidget*) { sheets->close(sheets->topmost()); }, true},
      {"owner destroyed", [](QStackedWidget*, SheetHost*, QWidget* owner, QWidget*) { delete owner; }, true},
      {"something else shown",
       [](QStackedWidget*, SheetHost*, QWidget*, QWidget* main) { LongText::closeWhole(main); }, true},
      {"main window put away", [](QStackedWidget*, SheetHost*, QWidget*, QWidget* main) { main->hide(); }, false},
  };
  for (const bool inSheet : {false, true}) {
    for (const auto& c : cases) {
      const std::string name = c.name;
      if ((inSheet && name == "page left") || (!inSheet && name == "sheet closed")) continue;
      SCOPED_TRACE(std::string(c.name) + (inSheet ? " (a sheet's view)" : " (a page's view)"));
      QWidget main;
      main.resize(800, 600);
      auto* layout = new QVBoxLayout(&main);
      auto* pages = new QStackedWidget(&main);
      layout->addWidget(pages);
      auto* page = new QWidget;
      auto* column = new QVBoxLayout(page);
      pages->addWidget(page);
      pages->addWidget(new QWidget);
      SheetHost sheets(&main);
      QWidget* owner = new QWidget;
      if (inSheet) {
        sheets.present(owner);
      } else {
        owner->setParent(page);
        column->addWidget(owner);
      }
      main.show();
      QCoreApplication::processEvents();
      const QPointer<QWidget> window = LongText::showWhole(owner, "Mail", "a body");
      ASSERT_TRUE(window && window->isVisible());
      c.act(pages, &sheets, owner, &main);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      EXPECT_EQ(window.isNull() || !window->isVisible(), c.closes);
      if (!c.closes) {
        EXPECT_FALSE(window.isNull());
      }
    }
  }
}

// The label shows the start (made fit to draw) and the button after it opens
// the whole, made fit the same way; a short text is whole in its label.
TEST(LongTextLabel, TheStartInTheLabelAndShowAllAfterIt) {
  const auto marked = [](const QString& text) { return "[" + text + "]"; };
  for (const bool long_ : {false, true}) {
    SCOPED_TRACE(long_ ? "long" : "short");
    QWidget holder;
    auto* column = new QVBoxLayout(&holder);
    auto* label = new QLabel(&holder);
    column->addWidget(label);
    column->addStretch(1);
    holder.show();
    const QString text = long_ ? lines(10000, "a line of a long letter") : "Hello";
    QAbstractButton* all = LongText::showStart(label, column, text, "Whole", marked);
    if (!long_) {
      EXPECT_FALSE(all);
      EXPECT_EQ(label->text(), "[Hello]");
      EXPECT_FALSE(holder.findChild<QAbstractButton*>("showAll"));
      continue;
    }
    ASSERT_TRUE(all);
    const LongText::Start start = LongText::start(text, LongText::labelCharacters, LongText::labelLines);
    EXPECT_LE(start.text.size(), LongText::labelCharacters);
    EXPECT_EQ(label->text(), marked(start.text));
    EXPECT_EQ(all->objectName(), "showAll");
    EXPECT_EQ(static_cast<PlainButton*>(all)->title(), LongText::showAllText(text));
    EXPECT_EQ(column->indexOf(all), column->indexOf(label) + 1);
    all->click();
    auto* view = holder.findChild<LongTextWhole*>("longTextWhole");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->whole(), marked(text));
    view->window()->close();
  }
}

// A size counted where the text was read (on a worker) names the action as
// it is given; a negative one is counted here.
TEST(LongTextLabel, AGivenSizeNamesTheAction) {
  const QString text = lines(10000, "a line of a long letter");
  EXPECT_EQ(LongText::showAllText(text, 2500000), "Show all (2.5 MB)");
  EXPECT_EQ(LongText::showAllText(text, 0), "Show all (0 bytes)");
  EXPECT_EQ(LongText::showAllText(text, -1), LongText::showAllText(text));
  const struct {
    qint64 given;
    QString title;
  } cases[] = {{2500000, "Show all (2.5 MB)"}, {-1, LongText::showAllText(text)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    QWidget holder;
    auto* column = new QVBoxLayout(&holder);
    auto* label = new QLabel(&holder);
    column->addWidget(label);
    QAbstractButton* all = LongText::showStart(label, column, text, "Whole", {}, Qt::AlignLeft, c.given);
    ASSERT_TRUE(all);
    EXPECT_EQ(static_cast<PlainButton*>(all)->title(), c.title);
  }
}

}  // namespace
