// A log of entries: rows matched by id so that an added entry is one
// inserted row, only the rows in sight laid out, outside text confined in
// the rows and in the whole text a cut row's "Show all" opens.
#include "ui/long_text.h"
#include "ui/outside_text.h"
#include "ui/plain_button.h"
#include "ui/text_entry_list.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include <QTest>

using namespace sylvarin;

namespace text_entry_list_test {

QList<TextEntry> entries(const QStringList& ids, const QString& suffix = QString()) {
  QList<TextEntry> out;
  for (const QString& id : ids) out.append(TextEntry{id, id + QStringLiteral(" · Note"), QStringLiteral("About ") + id + suffix});
  return out;
}

int modelWarnings = 0;

// Fails the case on any complaint of the model tester.
struct ModelWarnings {
  QtMessageHandler previous;
  ModelWarnings() {
    modelWarnings = 0;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
      if (type == QtWarningMsg && QLatin1String(context.category) == QLatin1String("qt.modeltest")) {
        ++modelWarnings;
        ADD_FAILURE() << message.toStdString();
      }
    });
  }
  ~ModelWarnings() { qInstallMessageHandler(previous); }
};

// Counts the rows a model inserts and its resets.
struct RowChanges {
  int inserted = 0;
  int resets = 0;
  explicit RowChanges(TextEntryModel& model) {
    QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                     [this](const QModelIndex&, int a, int b) { inserted += b - a + 1; });
    QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { ++resets; });
  }
};

// Gives the list `log` and lets it paint what is in sight.
void showEntries(TextEntryList& list, const QList<TextEntry>& log) {
  list.entries().setEntries(log);
  list.repaint();
  QApplication::processEvents();
}

QStringList ids(const TextEntryModel& model) {
  QStringList out;
  for (int row = 0; row < model.rowCount(); ++row) out.append(model.data(model.index(row), TextEntryModel::IdRole).toString());
  return out;
}

TEST(TextEntryModel, EntriesAreMatchedByIdSoEachChangeCostsItsOwnRows) {
  const ModelWarnings warnings;
  const QStringList abc{"a", "b", "c"};
  const struct {
    const char* name;
    QStringList from;
    QList<TextEntry> to;
    int came;
    int went;
    QStringList changed;
    bool reset;
  } cases[] = {
      {"one added at the end", abc, entries({"a", "b", "c", "d"}), 1, 0, {}, false},
      {"one added at the top", abc, entries({"n", "a", "b", "c"}), 1, 0, {}, false},
      {"one added in the middle", abc, entries({"a", "n", "b", "c"}), 1, 0, {}, false},
      {"one gone", abc, entries({"a", "c"}), 0, 1, {}, false},
      {"one added and one gone", abc, entries({"a", "c", "d"}), 1, 1, {}, false},
      {"the same again", abc, entries(abc), 0, 0, {}, false},
      {"one text changed", abc, entries({"a"}) + entries({"b"}, " again") + entries({"c"}), 0, 0, {"b"}, false},
      {"into an empty log", {}, entries(abc), 3, 0, {}, false},
      {"all gone", abc, {}, 0, 3, {}, false},
      {"two added together", abc, entries({"a", "x", "y", "b", "c"}), 2, 0, {}, false},
      {"one moved to the top", abc, entries({"c", "a", "b"}), 1, 1, {}, false},
      {"the order turned round", abc, entries({"c", "b", "a"}), 0, 0, {}, true},
      {"the order turned round, with an id repeated", abc, entries({"c", "b", "b", "a"}), 0, 0, {}, true},
      {"an id repeated beside its first", abc, entries({"a", "a", "b"}), 1, 1, {}, false},
      {"an entry without an id", abc, entries({"a", "", "b"}), 1, 1, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextEntryModel model(&confinedText);
    model.setEntries(entries(c.from));
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    // The view's rows, followed through the signals alone.
    QStringList mirror = ids(model);
    QStringList changed;
    int came = 0;
    int went = 0;
    bool reset = false;
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int last) {
      for (int row = first; row <= last; ++row) mirror.insert(row, model.row(row).entry.id);
      came += last - first + 1;
    });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&](const QModelIndex&, int first, int last) {
      mirror.remove(first, last - first + 1);
      went += last - first + 1;
    });
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& top, const QModelIndex& bottom) {
      for (int row = top.row(); row <= bottom.row(); ++row) changed.append(model.row(row).entry.id);
    });
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] {
      reset = true;
      mirror = ids(model);
    });
    model.setEntries(c.to);
    TextEntryModel fresh(&confinedText);
    fresh.setEntries(c.to);
    EXPECT_EQ(reset, c.reset);
    EXPECT_EQ(mirror, ids(fresh));
    EXPECT_EQ(ids(model), ids(fresh));
    if (!c.reset) {
      EXPECT_EQ(came, c.came);
      EXPECT_EQ(went, c.went);
      EXPECT_EQ(changed, c.changed);
    }
    for (int row = 0; row < model.rowCount(); ++row)
      for (int role : {int(Qt::DisplayRole), int(TextEntryModel::HeadingRole), int(TextEntryModel::TextRole),
                       int(TextEntryModel::CutRole)})
        EXPECT_EQ(model.data(model.index(row), role), fresh.data(fresh.index(row), role)) << row << " " << role;
  }
  EXPECT_EQ(modelWarnings, 0);
}

// A right-to-left override would draw "gnp.exe" as "exe.png": every place
// the log shows outside text keeps its controls to itself.
TEST(TextEntryModel, OutsideTextIsConfinedInTheRowAndInTheWhole) {
  const QString forged = QString::fromUtf8("invoice-\u202Egnp.exe");
  const QString longForged = forged + u'\n' + QStringLiteral("line of the call notes\n").repeated(400);
  TextEntryList list(&confinedText);
  list.resize(500, 400);
  list.show();
  list.entries().setEntries({TextEntry{"a", forged, forged}, TextEntry{"b", QStringLiteral("day"), longForged}});
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  QApplication::processEvents();
  const TextEntryModel& rows = list.entries();
  ASSERT_NE(confinedText(forged), forged);
  EXPECT_EQ(rows.row(0).heading, confinedText(forged));
  EXPECT_EQ(rows.row(0).shown, confinedText(forged));
  EXPECT_FALSE(rows.row(0).shown.contains(QChar(0x202E)));
  EXPECT_FALSE(rows.row(0).cut);
  ASSERT_TRUE(rows.row(1).cut);
  EXPECT_FALSE(rows.row(1).shown.contains(QChar(0x202E)));
  EXPECT_TRUE(confinedText(longForged).startsWith(rows.row(1).shown));
  // The whole, on request, is confined too.
  PlainButton* all = list.showAllButton("b");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->isVisible());
  EXPECT_EQ(all->title(), LongText::showAllText(longForged));
  all->click();
  auto* whole = list.window()->findChild<LongTextWhole*>(QStringLiteral("longTextWhole"));
  ASSERT_TRUE(whole);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !whole->loading(); }, 10000));
  EXPECT_EQ(whole->whole(), confinedText(longForged));
  EXPECT_FALSE(whole->whole().contains(QChar(0x202E)));
  delete whole->window();
}

// Three thousand entries: only the rows in sight are laid out, and an entry
// added later is laid out alone.
TEST(TextEntryList, OnlyTheRowsInSightAreLaidOut) {
  QList<TextEntry> log;
  for (int i = 0; i < 3000; ++i)
    log.append(TextEntry{QString::number(i), QStringLiteral("2026-01-02 · Call"),
                         QStringLiteral("Called about the pilot, entry %1; they want the offer by Friday.").arg(i)});
  TextEntryList list;
  list.resize(600, 400);
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  showEntries(list, log);
  const int inSight = list.measuredRows();
  EXPECT_GT(inSight, 0);
  EXPECT_LT(inSight, 40);
  EXPECT_LE(list.entryDelegate().layoutsMade(), inSight + 5);
  const QRect first = list.visualRect(list.entries().index(0));
  EXPECT_EQ(first.height(), list.entryDelegate().height(list.entries().row(0), list.textWidth()));

  RowChanges changes(list.entries());
  const int layoutsBefore = list.entryDelegate().layoutsMade();
  log.prepend(TextEntry{QStringLiteral("new"), QStringLiteral("2026-01-03 · Note"), QStringLiteral("The new one.")});
  showEntries(list, log);
  EXPECT_EQ(changes.inserted, 1);
  EXPECT_EQ(changes.resets, 0);
  // The new row, and rows whose layouts were let go from the kept ones.
  EXPECT_LE(list.entryDelegate().layoutsMade() - layoutsBefore, 2);
  EXPECT_LT(list.measuredRows(), 45);

  // Scrolled to the end, the rows there are measured as they come into sight.
  list.verticalScrollBar()->setValue(list.verticalScrollBar()->maximum());
  list.repaint();
  QApplication::processEvents();
  const int last = list.entries().rowCount() - 1;
  EXPECT_TRUE(list.entryDelegate().measured(list.entries().row(last), list.textWidth()));
}

TEST(TextEntryList, TextIsSelectedWithThePointerAndCopied) {
  TextEntryList list(&confinedText);
  list.resize(600, 300);
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  list.entries().setEntries({TextEntry{"a", "2026-01-02 · Call", "Called about the pilot."}});
  list.repaint();
  const QRect row = list.visualRect(list.entries().index(0));
  const int y = row.top() + list.entryDelegate().textTop() + 4;
  QTest::mousePress(list.viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(row.left() + 1, y));
  QTest::mouseMove(list.viewport(), QPoint(row.right() - 2, y));
  QTest::mouseRelease(list.viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(row.right() - 2, y));
  EXPECT_EQ(list.selectedText(), QStringLiteral("Called about the pilot."));
  QTest::keyClick(&list, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Called about the pilot."));
}

TEST(TextEntryList, ScreenReadersReadEachEntryWithItsHeading) {
  TextEntryList list;
  list.resize(600, 300);
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  showEntries(list, {TextEntry{"a", "2026-01-02 · Call", "Called."},
                    TextEntry{"b", "2026-01-03 · Note", QStringLiteral("Long.\n").repeated(300)}});
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&list);
  ASSERT_TRUE(face);
  ASSERT_EQ(face->childCount(), 3);  // two rows, one "Show all"
  EXPECT_EQ(face->child(0)->text(QAccessible::Name), QStringLiteral("Called."));
  EXPECT_EQ(face->child(0)->text(QAccessible::Description), QStringLiteral("2026-01-02 · Call"));
  EXPECT_EQ(face->indexOfChild(face->child(1)), 1);
  EXPECT_EQ(face->child(2)->object(), list.showAllButton("b"));
}

// A log that grows past a screenful shows its scroll bar: the rows keep the
// heights reckoned for them, so the entry added next is the only row whose
// height is reckoned, not all three thousand again; and the rows are
// wrapped to one width whether the bar is there or not.
TEST(TextEntryList, AnAddedEntryLeavesTheOtherRowsHeightsAsTheyWere) {
  QList<TextEntry> log;
  for (int i = 0; i < 3000; ++i)
    log.append(TextEntry{QString::number(i), QStringLiteral("2026-01-02 · Call"),
                         QStringLiteral("Called about the pilot, entry %1; they want the offer by Friday and a second "
                                        "visit with their engineer.").arg(i)});
  TextEntryList list;
  list.resize(600, 400);
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  showEntries(list, log.mid(0, 2));
  ASSERT_FALSE(list.verticalScrollBar()->isVisible());
  const int shortWidth = list.textWidth();

  showEntries(list, log);
  ASSERT_TRUE(list.verticalScrollBar()->isVisible());
  EXPECT_EQ(list.textWidth(), shortWidth);
  EXPECT_EQ(list.textWidth(), list.viewport()->width());
  const QRect first = list.visualRect(list.entries().index(0));
  EXPECT_EQ(first.height(), list.entryDelegate().height(list.entries().row(0), list.textWidth()));

  RowChanges changes(list.entries());
  const int estimatesBefore = list.entryDelegate().estimatesMade();
  log.append(TextEntry{QStringLiteral("new"), QStringLiteral("2026-01-03 · Note"), QStringLiteral("The new one.")});
  showEntries(list, log);
  EXPECT_EQ(changes.inserted, 1);
  EXPECT_EQ(changes.resets, 0);
  EXPECT_LE(list.entryDelegate().estimatesMade() - estimatesBefore, 1);
  // The new last row sits below the others, as their kept heights place it.
  const int last = list.entries().rowCount() - 1;
  EXPECT_EQ(list.visualRect(list.entries().index(last)).top(),
            list.visualRect(list.entries().index(last - 1)).bottom() + 1);
}

}  // namespace text_entry_list_test
