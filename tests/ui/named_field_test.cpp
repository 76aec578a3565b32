/*
 * Builds real NamedField widgets, shows them and reads back their geometry, fonts, accessible
 * names and change signals. One constructor flag picks between a one-line input and a multi-line
 * editor, and the tests run most promises against both. A QSignalSpy on valueChanged separates the
 * two directions of data: typing has to emit, while setValue has to update the input silently. The
 * spy is attached before the action it counts, and the field is shown before geometry is read or
 * keys are sent.
 */
#include "ui/named_field.h"

#include "ui/palette.h"
#include "ui_test_support.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace sylvarin {
namespace {

// Converts points to pixels, at 72 points to the inch: on a 96 dpi screen, 10.5 points give 10.5 *
// 96 / 72 = 14 pixels. The font must be sized in points, since pointSizeF() is -1 for one sized in
// pixels.
double pixelSize(const QFont& font) {
  return font.pointSizeF() * QGuiApplication::primaryScreen()->logicalDotsPerInchY() / 72.0;
}

TEST(NamedField, CaptionAndInputFollowTheKind) {
  struct Case {
    const char* name;
    bool multiline;
    bool subdued;
    double captionSize;
    QColor captionColour;
    int minimumInputHeight;
    bool inputAnnouncesTitle;
  };
  // The multi-line minimum is the editor's 90 pixels plus 6 of padding above and below, 102 in
  // all.
  const Case cases[] = {
      {"one line", false, false, 14.0, Palette::text(), 36, true},
      {"one line, subdued", false, true, 13.125, Palette::muted(), 36, true},
      {"multi-line", true, false, 14.0, Palette::text(), 90 + 2 * 6, false},
      {"multi-line, subdued", true, true, 13.125, Palette::muted(), 90 + 2 * 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NamedField field(QStringLiteral("Notes"), c.multiline, c.subdued);
    // A height of 10 is far below what the input needs, so the minimum heights checked below
    // cannot come from this call.
    field.resize(330, 10);
    testing::showWindow(&field);

    EXPECT_EQ(field.caption()->text(), QStringLiteral("Notes"));
    EXPECT_NEAR(pixelSize(field.caption()->font()), c.captionSize, 0.01);
    EXPECT_EQ(field.caption()->palette().color(QPalette::WindowText), c.captionColour);
    EXPECT_EQ(field.isMultiline(), c.multiline);

    // The two accessors return different pointer types, so one branch is cast to give the
    // conditional a common type.
    QWidget* input = c.multiline ? static_cast<QWidget*>(field.editor()) : field.lineEdit();
    ASSERT_NE(input, nullptr);
    // The accessor for the other kind must return null, which lets callers tell the kinds apart by
    // pointer too.
    EXPECT_EQ(c.multiline ? field.lineEdit() : static_cast<QWidget*>(field.editor()), nullptr);
    // The multi-line input is the editor with its padded, outlined frame.
    QWidget* box = c.multiline ? input->parentWidget() : input;
    EXPECT_GE(box->height(), c.minimumInputHeight);
    if (c.multiline) {
      EXPECT_GE(input->height(), 90);
      EXPECT_EQ(input->geometry().topLeft(), QPoint(6, 6));
    }
    // Caption, then 8 pixels, then the input.
    EXPECT_EQ(box->geometry().top() - field.caption()->geometry().bottom() - 1, 8);

    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(input);
    ASSERT_NE(accessible, nullptr);
    // Comparing two booleans also fails a multi-line input whose accessible name is the title.
    EXPECT_EQ(accessible->text(QAccessible::Name) == QStringLiteral("Notes"), c.inputAnnouncesTitle);
  }
}

TEST(NamedField, TitleIsPlainText) {
  NamedField field(QStringLiteral("<b>Email</b> &amp;"), false, false);
  EXPECT_EQ(field.caption()->textFormat(), Qt::PlainText);
  EXPECT_EQ(field.caption()->text(), QStringLiteral("<b>Email</b> &amp;"));
}

TEST(NamedField, EveryEditReachesTheCallerAsTyped) {
  for (const bool multiline : {false, true}) {
    SCOPED_TRACE(multiline ? "multi-line" : "one line");
    NamedField field(QStringLiteral("Email"), multiline, true);
    testing::showWindow(&field);
    QSignalSpy edits(&field, &NamedField::valueChanged);
    QWidget* input = multiline ? static_cast<QWidget*>(field.editor()) : field.lineEdit();
    input->setFocus();
    QTest::keyClicks(input, QStringLiteral(" a "));
    // Three keys must give three signals, one each; the assertion also guards the at(2) access
    // below. The spaces around the letter show that nothing is trimmed on the way out.
    ASSERT_EQ(edits.count(), 3);
    EXPECT_EQ(edits.at(0).at(0).toString(), QStringLiteral(" "));
    EXPECT_EQ(edits.at(2).at(0).toString(), QStringLiteral(" a "));
    EXPECT_EQ(field.value(), QStringLiteral(" a "));
  }
}

TEST(NamedField, CallerUpdatesShowWithoutEchoOrCursorJump) {
  NamedField field(QStringLiteral("Email"), false, false);
  testing::showWindow(&field);
  QSignalSpy edits(&field, &NamedField::valueChanged);
  field.setValue(QStringLiteral("owner@example.com"));
  EXPECT_EQ(field.value(), QStringLiteral("owner@example.com"));
  EXPECT_EQ(edits.count(), 0);

  // Position 3 is away from both ends of the 17-character text. QLineEdit::setText moves the
  // cursor to the end, so setting an equal value must not simply pass through to it.
  field.lineEdit()->setCursorPosition(3);
  field.setValue(QStringLiteral("owner@example.com"));
  EXPECT_EQ(field.lineEdit()->cursorPosition(), 3);

  NamedField notes(QStringLiteral("Notes"), true, false);
  QSignalSpy noteEdits(&notes, &NamedField::valueChanged);
  notes.setValue(QStringLiteral("line one\nline two"));
  EXPECT_EQ(notes.value(), QStringLiteral("line one\nline two"));
  EXPECT_EQ(noteEdits.count(), 0);
}

// A value from elsewhere past the toolkit's default limit of a one-line
// field stays whole through an edit and its undoing: nothing is cut, so a
// save sends back what was read.
TEST(NamedField, AOneLineFieldHoldsALongValueWholeThroughAnEdit) {
  // QLineEdit's default maximum is 32767 characters, so 32768 is the first length it would cut.
  for (const qsizetype length : {qsizetype(32'768), qsizetype(40'000)}) {
    SCOPED_TRACE(length);
    QString value;
    while (value.size() < length) value += QStringLiteral("Call the supplier about the order ");
    // The phrase is 34 characters long, so the loop overshoots: 964 repeats make 32776, and 8 are
    // cut to reach 32768.
    value.truncate(length);
    NamedField field(QStringLiteral("Action"), false, true);
    testing::showWindow(&field);
    QSignalSpy edits(&field, &NamedField::valueChanged);
    field.setValue(value);
    EXPECT_TRUE(field.value() == value);
    field.lineEdit()->setFocus();
    // Moves to the end without selecting, so the x is appended and Backspace removes only that x.
    field.lineEdit()->end(false);
    QTest::keyClick(field.lineEdit(), Qt::Key_X);
    QTest::keyClick(field.lineEdit(), Qt::Key_Backspace);
    ASSERT_EQ(edits.count(), 2);
    EXPECT_TRUE(edits.at(0).at(0).toString() == value + u'x');
    EXPECT_TRUE(edits.at(1).at(0).toString() == value);
  }
}

}  // namespace
}  // namespace sylvarin
