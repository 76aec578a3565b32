// Outside text keeps its directional controls to itself: checked on the
// layout Qt makes of it, drawn as one painted paragraph and as a document's
// paragraph per line, with text of the view's own after it.
#include "ui/outside_text.h"

#include "ui_test_support.h"

#include <gtest/gtest.h>

#include <QFont>

using namespace sylvarin;
using namespace sylvarin::testing;

namespace {

const QString shalom = QString::fromUtf8("\u05e9\u05dc\u05d5\u05dd");
// As it is drawn, left to right.
const QString shalomDrawn = QString::fromUtf8("\u05dd\u05d5\u05dc\u05e9");

QString text(const char16_t* s) { return QString::fromUtf16(s); }

TEST(ConfinedText, ControlsReachNeitherTheLettersNorWhatFollows) {
  const QString after = " | after 12";
  const struct {
    const char* name;
    QString outside;
    QString drawn;
  } cases[] = {
      {"right-to-left override", text(u"see \u202Egnp.exe now"), "see gnp.exe now"},
      {"left-to-right override", text(u"x \u202D") + shalom, "x " + shalomDrawn},
      {"override closed by its PDF", text(u"see \u202Egnp\u202C.exe"), "see gnp.exe"},
      {"override under an open isolate", text(u"see \u2066\u202Egnp.exe"), "see gnp.exe"},
      {"right-to-left isolate left open", text(u"x \u2067") + shalom, "x " + shalomDrawn},
      {"right-to-left embedding left open", text(u"x \u202B") + shalom, "x " + shalomDrawn},
      {"override ended by a line feed", text(u"Re: \u202Edraft\ngnp.exe"), "Re: draft\ngnp.exe"},
      {"override ended by CR LF", text(u"Re: \u202Edraft\r\ngnp.exe"), "Re: draft\ngnp.exe"},
      {"override ended by U+2028", text(u"Re: \u202Edraft\u2028gnp.exe"), "Re: draft\ngnp.exe"},
  };
  QFont font;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString shown = confinedText(c.outside) + after;
    for (const bool paragraphPerLine : {false, true}) {
      SCOPED_TRACE(paragraphPerLine ? "a paragraph per line" : "one painted paragraph");
      EXPECT_EQ(shownOrder(shown, font, paragraphPerLine).toStdString(), (c.drawn + after).toStdString());
    }
    // Every line opens and closes its own: nothing is carried over.
    EXPECT_EQ(confinedText(shown), shown) << "confining twice changes nothing more";
  }
}

// Text without directional controls, right-to-left or not, is the same
// string: drawn, copied and read out exactly as before.
TEST(ConfinedText, TextWithoutControlsIsReturnedAsItIs) {
  const QString plain[] = {"", "gnp.exe", "Hello,\nworld\r\n", shalom + " 2024, (v1.2)\n" + shalom + "!",
                           text(u"marks stay: \u200F\u200E\u061C"), text(u"\U0001E900 Adlam")};
  for (const QString& s : plain) EXPECT_EQ(confinedText(s), s) << s.toStdString();
  for (const QString& s : {QString(), QString("gnp.exe"), QString("Hello,\nworld\r\n"), QString("(1) 2024 b.txt")})
    EXPECT_EQ(isolatedText(s), s) << s.toStdString();
  // Balanced controls stay too: an isolate that a PDI closes, embeddings in it.
  const QString balanced = text(u"a \u2067\u202Bx\u2069 b");
  EXPECT_EQ(confinedText(balanced), balanced);
}

// A name set among the view's own words with isolatedText leaves their
// order alone: right to left, it does not take the comma and number after
// it into its own direction; left to right it is not touched.
TEST(IsolatedText, ANameAmongOtherWordsKeepsThemInTheirOrder) {
  QFont font;
  const struct {
    const char* name;
    QString item;
    QString drawn;
  } cases[] = {
      {"right-to-left name", shalom, "Attachments: " + shalomDrawn + ", 2.txt"},
      {"overridden name", text(u"\u202Egnp.exe"), "Attachments: gnp.exe, 2.txt"},
      {"name with an open isolate", text(u"\u2067") + shalom, "Attachments: " + shalomDrawn + ", 2.txt"},
      {"name with a PDI that would end its isolate", text(u"\u2069") + shalom,
       "Attachments: " + shalomDrawn + ", 2.txt"},
      {"left-to-right name", "a.pdf", "Attachments: a.pdf, 2.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString line = "Attachments: " + isolatedText(c.item) + ", 2.txt";
    for (const bool paragraphPerLine : {false, true})
      EXPECT_EQ(shownOrder(line, font, paragraphPerLine).toStdString(), c.drawn.toStdString()) << paragraphPerLine;
  }
  EXPECT_EQ(isolatedText("a.pdf"), "a.pdf");
  EXPECT_EQ(isolatedText("x\n" + shalom + "\ny"), "x\n" + text(u"\u2068") + shalom + text(u"\u2069") + "\ny")
      << "only the line that needs it is isolated";
}

}  // namespace
