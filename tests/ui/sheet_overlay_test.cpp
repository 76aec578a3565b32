/*
 * Sheets laid over a window by a host are driven here with simulated clicks, keys and direct
 * calls, and checked for where they sit, what closes them and where the focus goes. Most cases
 * build a Window, call present() and read a counter that the sheet's dismissal callback raises. An
 * outside click only marks the sheet as closing and finishes from the event loop, so those cases
 * run or wait on the loop before reading the result. Escape and dismiss() run the callback at
 * once, while closing through the host runs no callback. A sheet that may be deleted during a case
 * is mostly held in a QPointer, which turns null when it goes.
 */
#include "ui/sheet_overlay.h"

#include "ui_test_support.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace sylvarin {
namespace {

// A main window whose whole surface is a button, with sheets over it.
struct Window {
  QWidget window;
  QPushButton* underneath;
  // Declared after window, so it is destroyed first, while the window it was given still exists.
  SheetHost host{&window};
  int dismissals = 0;

  Window() {
    underneath = new QPushButton(QStringLiteral("Beneath"), &window);
    underneath->setGeometry(0, 0, 800, 600);
    window.resize(800, 600);
    testing::showWindow(&window);
  }

  // A sheet of 300 by 200 with a label and a field; counts its dismissals.
  SheetOverlay* present(int width = 300, int* counter = nullptr) {
    auto* content = new QWidget;
    content->setFixedSize(width, 200);
    auto* layout = new QVBoxLayout(content);
    layout->addWidget(new QLabel(QStringLiteral("Entity")));
    layout->addWidget(new QLineEdit);
    // The callback copies this pointer, not the local variable, since it runs after present() has
    // returned. The int it points at must live until the sheet can no longer be dismissed.
    int* count = counter ? counter : &dismissals;
    return host.present(content, [count] { ++*count; });
  }
};

// A point 10 pixels in from the sheet's bottom right corner. On an 800 by 600 window that is (790,
// 590), well right of a centred 300-wide panel, which ends at x 549.
QPoint outside(SheetOverlay* sheet) { return QPoint(sheet->width() - 10, sheet->height() - 10); }

TEST(SheetOverlay, PanelSitsAtTheTopCentreOverTheWholeWindow) {
  Window w;
  SheetOverlay* sheet = w.present();
  EXPECT_EQ(sheet->geometry(), w.window.rect());
  // Centred across the window: (800 - 300) / 2 = 250.
  EXPECT_EQ(sheet->panel()->geometry(), QRect(250, SheetOverlay::margin, 300, 200));
  EXPECT_EQ(w.host.topmost(), sheet);
  // Keyboard focus moves into the sheet.
  EXPECT_TRUE(sheet->isAncestorOf(QApplication::focusWidget()));
  // No event loop runs between the resize and the checks, so the sheet has to follow its window at
  // once. The panel is centred anew at (900 - 300) / 2 = 300.
  w.window.resize(900, 700);
  EXPECT_EQ(sheet->geometry(), QRect(0, 0, 900, 700));
  EXPECT_EQ(sheet->panel()->x(), 300);
}

TEST(SheetOverlay, ClicksInsideNeverClose) {
  Window w;
  SheetOverlay* sheet = w.present();
  QWidget* label = sheet->content()->findChild<QLabel*>();
  QTest::mouseClick(label, Qt::LeftButton);
  QTest::mouseClick(sheet->content(), Qt::LeftButton, Qt::NoModifier, QPoint(150, 190));
  QTest::mouseClick(sheet->panel(), Qt::LeftButton, Qt::NoModifier, QPoint(1, 1));
  // A click that closes does so from the event loop, so the loop runs first; a dismissal queued by
  // mistake would otherwise be missed.
  QCoreApplication::processEvents();
  EXPECT_EQ(w.dismissals, 0);
  EXPECT_EQ(w.host.topmost(), sheet);
  EXPECT_FALSE(sheet->isClosing());
}

TEST(SheetOverlay, OutsideClickClosesOnceAndIsSwallowed) {
  Window w;
  QSignalSpy beneath(w.underneath, &QPushButton::clicked);
  QPointer<SheetOverlay> sheet = w.present();
  QTest::mouseClick(sheet, Qt::LeftButton, Qt::NoModifier, outside(sheet));
  // Deferred: the sheet is still there until the press has been handled.
  EXPECT_TRUE(sheet->isClosing());
  EXPECT_EQ(w.dismissals, 0);
  // A second click before it goes changes nothing.
  QTest::mouseClick(sheet, Qt::LeftButton, Qt::NoModifier, outside(sheet));
  // Waits for the object itself to be deleted, which also gives the deferred dismissal time to
  // run. The count of 1 below then covers both clicks.
  EXPECT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }));
  EXPECT_EQ(w.dismissals, 1);
  EXPECT_EQ(beneath.count(), 0);
  EXPECT_EQ(w.host.topmost(), nullptr);
}

TEST(SheetOverlay, OtherButtonsAndEventsNeverClose) {
  Window w;
  QSignalSpy beneath(w.underneath, &QPushButton::clicked);
  SheetOverlay* sheet = w.present();
  // Each event is aimed at the very point where a left click would close the sheet, so only the
  // button or the kind of event differs.
  QTest::mouseClick(sheet, Qt::RightButton, Qt::NoModifier, outside(sheet));
  QTest::mouseClick(sheet, Qt::MiddleButton, Qt::NoModifier, outside(sheet));
  QTest::mouseMove(sheet, outside(sheet));
  QTest::mouseDClick(sheet, Qt::RightButton, Qt::NoModifier, outside(sheet));
  // A double click ends with its release: QTest's double click on a widget
  // leaves the button counted as held.
  QTest::mouseRelease(sheet, Qt::RightButton, Qt::NoModifier, outside(sheet));
  QCoreApplication::processEvents();
  EXPECT_EQ(w.dismissals, 0);
  EXPECT_FALSE(sheet->isClosing());
  EXPECT_EQ(beneath.count(), 0);
}

TEST(SheetOverlay, EscapeCloses) {
  Window w;
  QPointer<SheetOverlay> sheet = w.present();
  QWidget* field = sheet->content()->findChild<QLineEdit*>();
  // The key is sent to the field, not to the sheet, so this makes sure the field really holds the
  // focus and Escape has to work from inside the content.
  ASSERT_EQ(QApplication::focusWidget(), field);
  QTest::keyClick(field, Qt::Key_Escape);
  // Read with no event loop in between: unlike an outside click, Escape dismisses and takes the
  // sheet off the host at once. Only the deletion of the object is given time.
  EXPECT_EQ(w.dismissals, 1);
  EXPECT_EQ(w.host.topmost(), nullptr);
  EXPECT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }));
}

TEST(SheetOverlay, StackedSheetsOnlyTheTopmostReactsWithinItsParent) {
  Window w;
  int lowerDismissals = 0;
  int upperDismissals = 0;
  // In an 800-wide window the lower panel spans x 150 to 649 and a centred upper one of 200 spans
  // 300 to 499, which leaves a strip of the lower panel bare on either side.
  SheetOverlay* lower = w.present(500, &lowerDismissals);
  QPointer<SheetOverlay> upper = w.present(200, &upperDismissals);
  EXPECT_EQ(w.host.below(upper), lower);

  // In the main window, outside both: neither closes.
  QTest::mouseClick(upper, Qt::LeftButton, Qt::NoModifier, outside(upper));
  QCoreApplication::processEvents();
  EXPECT_EQ(lowerDismissals + upperDismissals, 0);
  EXPECT_FALSE(upper->isClosing());

  // On the lower sheet, outside the upper one: the upper one closes.
  const QRect lowerPanel = lower->panel()->geometry();
  // Both sheets cover the whole window, so a point taken from the lower one's coordinates holds in
  // the upper one too. Here x is 150 + 10 = 160: on the lower panel, left of the upper one.
  QTest::mouseClick(upper, Qt::LeftButton, Qt::NoModifier, lowerPanel.bottomLeft() + QPoint(10, -10));
  EXPECT_TRUE(QTest::qWaitFor([&] { return upper.isNull(); }));
  EXPECT_EQ(upperDismissals, 1);
  EXPECT_EQ(lowerDismissals, 0);
  EXPECT_EQ(w.host.topmost(), lower);
  // Focus returns to the sheet now on top.
  EXPECT_TRUE(lower->isAncestorOf(QApplication::focusWidget()));
}

TEST(SheetOverlay, NothingHappensWhileAnotherModalWindowIsOpen) {
  Window w;
  QSignalSpy beneath(w.underneath, &QPushButton::clicked);
  SheetOverlay* sheet = w.present();
  // Has the window as parent but lives on the stack. Being declared after w, it is destroyed first
  // and leaves the window's children before the window would delete them.
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Sylvarin"), QStringLiteral("The local arrangement changed"),
                  QMessageBox::Ok, &w.window);
  // exec() would block the case here, so the box is opened with show(), and the modality has to be
  // set by hand before it is visible.
  box.setWindowModality(Qt::ApplicationModal);
  box.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
  ASSERT_EQ(QApplication::activeModalWidget(), &box);
  QTest::mouseClick(sheet, Qt::LeftButton, Qt::NoModifier, outside(sheet));
  QTest::keyClick(sheet, Qt::Key_Escape);
  QCoreApplication::processEvents();
  EXPECT_EQ(w.dismissals, 0);
  EXPECT_FALSE(sheet->isClosing());
  EXPECT_EQ(beneath.count(), 0);
  box.close();
}

TEST(SheetOverlay, ClosingFromCodeRunsNoDismissal) {
  Window w;
  // Made before present(), so that the signal for the sheet's arrival is counted as well.
  QSignalSpy changes(&w.host, &SheetHost::sheetsChanged);
  QPointer<SheetOverlay> sheet = w.present();
  w.host.close(sheet);
  w.host.close(sheet);
  EXPECT_EQ(w.host.sheets().size(), 0);
  EXPECT_EQ(w.dismissals, 0);
  // One change for present() and one for the first close(); closing the same sheet again announces
  // nothing.
  EXPECT_EQ(changes.count(), 2);
  EXPECT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }));
}

// A window deletes its children in the order they were made: a host made
// first goes before its sheets and before the owners that would close them.
TEST(SheetOverlay, ASheetOutlivingItsHostNamesNone) {
  QWidget window;
  window.resize(800, 600);
  auto* host = new SheetHost(&window);
  testing::showWindow(&window);
  int dismissals = 0;
  QPointer<SheetOverlay> sheet = host->present(new QLabel(QStringLiteral("Entity")), [&] { ++dismissals; });
  delete host;
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->host(), nullptr);
  // With no host left, dismiss() has no effect: the callback does not run and the sheet is still
  // there afterwards.
  sheet->dismiss();
  EXPECT_EQ(dismissals, 0);
  EXPECT_TRUE(sheet);
}

TEST(SheetOverlay, ContentCanDismissItsOwnSheet) {
  Window w;
  SheetOverlay* sheet = w.present();
  QWidget* field = sheet->content()->findChild<QLineEdit*>();
  EXPECT_EQ(SheetOverlay::of(field), sheet);
  EXPECT_EQ(SheetOverlay::of(w.underneath), nullptr);
  SheetOverlay::of(field)->dismiss();
  // Looks the sheet up from the field once more, so both must outlive the first dismiss():
  // deletion may not happen inside that call. The second call must not run the callback again.
  SheetOverlay::of(field)->dismiss();
  EXPECT_EQ(w.dismissals, 1);
}

TEST(SheetOverlay, FocusStaysInTheSheet) {
  Window w;
  SheetOverlay* sheet = w.present();
  // Focus is pushed to a control outside the sheet, and must be back inside by the next line, with
  // no event loop run.
  w.underneath->setFocus(Qt::TabFocusReason);
  EXPECT_TRUE(sheet->isAncestorOf(QApplication::focusWidget()));
}

}  // namespace
}  // namespace sylvarin

namespace sylvarin {
namespace {

TEST(SheetOverlay, ContentPolicyRefusesOutsideClicksAndTakesEscape) {
  Window w;
  QPointer<SheetOverlay> sheet = w.present();
  bool busy = true;
  int escapes = 0;
  // The flag is captured by reference and the rule is asked at the time of each click, so changing
  // busy later changes the answer without setting the rule again.
  sheet->setOutsideClickAllowed([&busy] { return !busy; });
  QSignalSpy beneath(w.underneath, &QPushButton::clicked);
  QTest::mouseClick(sheet, Qt::LeftButton, Qt::NoModifier, outside(sheet));
  QCoreApplication::processEvents();
  ASSERT_TRUE(sheet);
  EXPECT_FALSE(sheet->isClosing());
  EXPECT_EQ(w.dismissals, 0);
  EXPECT_EQ(beneath.count(), 0) << "a refused click is still swallowed";

  // Escape goes to the content's handler, which may keep the sheet up…
  sheet->setEscapeHandler([&escapes] { ++escapes; });
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_EQ(escapes, 1);
  ASSERT_TRUE(sheet);
  EXPECT_EQ(w.dismissals, 0);
  // …or dismiss it from inside the handler.
  sheet->setEscapeHandler([&escapes, s = sheet.data()] {
    ++escapes;
    // Dismisses the sheet while its own handler is still running, from within the sheet's handling
    // of the key.
    s->dismiss();
  });
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  QCoreApplication::processEvents();
  // One from each key press. Had the second handler been added to the first instead of replacing
  // it, this would be 3.
  EXPECT_EQ(escapes, 2);
  EXPECT_EQ(w.dismissals, 1);

  // Once the content allows it, an outside click closes as before.
  QPointer<SheetOverlay> second = w.present();
  // Set while busy is still true, so the click below closes only if the rule is asked then and not
  // when it is set.
  second->setOutsideClickAllowed([&busy] { return !busy; });
  busy = false;
  QTest::mouseClick(second, Qt::LeftButton, Qt::NoModifier, outside(second));
  QCoreApplication::processEvents();
  EXPECT_EQ(w.dismissals, 2);
}

// A window with a header tab first and a page of two controls, as the main
// window has. Whichever way a sheet closes, the focus goes back to the
// control that had it, or to the page's first control when that one is gone,
// never to the header.
TEST(SheetOverlay, ClosingGivesTheFocusBack) {
  enum class Close { Escape, OutsideClick, Dismiss, FromCode };
  enum class Opener { Kept, Deleted, Hidden, Disabled };
  struct Row {
    const char* name;
    Close close;
    Opener opener;
    bool toOpener;  // else to the page's first control
  };
  // The first four rows vary the way of closing with the opener untouched; the last three vary
  // what became of the opener, each with one way of closing.
  const Row rows[] = {
      {"Escape", Close::Escape, Opener::Kept, true},
      {"an outside click", Close::OutsideClick, Opener::Kept, true},
      {"the sheet's own button", Close::Dismiss, Opener::Kept, true},
      {"closed from code (after a send)", Close::FromCode, Opener::Kept, true},
      {"the opener deleted meanwhile", Close::Escape, Opener::Deleted, false},
      {"the opener hidden meanwhile", Close::Dismiss, Opener::Hidden, false},
      {"the opener disabled meanwhile", Close::FromCode, Opener::Disabled, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    // Made and laid out before the page, so it comes first in the tab order, where focus would
    // land if it were merely moved on to the window's first control.
    auto* tab = new QPushButton(QStringLiteral("Graph"), &window);
    layout->addWidget(tab);
    auto* page = new QWidget(&window);
    auto* pageLayout = new QVBoxLayout(page);
    auto* first = new QPushButton(QStringLiteral("First"), page);
    // A QPointer, because one row deletes the button while the sheet is up.
    QPointer<QPushButton> opener = new QPushButton(QStringLiteral("Opener"), page);
    pageLayout->addWidget(first);
    pageLayout->addWidget(opener);
    layout->addWidget(page);
    layout->addStretch(1);
    SheetHost host(&window);
    host.setPage([page] { return page; });
    window.resize(800, 600);
    testing::showWindow(&window);
    // The opener must have the focus before present(), which moves it into the sheet; that is the
    // control to return to.
    opener->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), opener.data());

    auto* content = new QWidget;
    content->setFixedSize(300, 200);
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->addWidget(new QLineEdit);
    SheetOverlay* sheet = host.present(content);
    ASSERT_TRUE(sheet->isAncestorOf(QApplication::focusWidget()));
    switch (row.opener) {
      case Opener::Kept: break;
      case Opener::Deleted: delete opener.data(); break;
      case Opener::Hidden: opener->hide(); break;
      case Opener::Disabled: opener->setEnabled(false); break;
    }
    switch (row.close) {
      case Close::Escape: QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape); break;
      case Close::OutsideClick: QTest::mouseClick(sheet, Qt::LeftButton, {}, outside(sheet)); break;
      case Close::Dismiss: sheet->dismiss(); break;
      case Close::FromCode: host.close(sheet); break;
    }
    // Fits every way of closing: it is met at once where the sheet leaves the host directly, and
    // after some turns of the event loop for the outside click.
    EXPECT_TRUE(QTest::qWaitFor([&] { return host.sheets().isEmpty(); }));
    QCoreApplication::processEvents();
    QWidget* expected = row.toOpener ? static_cast<QWidget*>(opener.data()) : first;
    // On failure the message gives the object name and class of the widget that has the focus, or
    // "none", since there may be no focus widget at all.
    EXPECT_EQ(QApplication::focusWidget(), expected)
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() + " " +
                                              qPrintable(QApplication::focusWidget()->metaObject()->className())
                                        : std::string("none"));
    EXPECT_FALSE(tab->hasFocus());
  }
}

}  // namespace
}  // namespace sylvarin
