// Permission sheets: the queue, the option buttons, the answers, the texts,
// and the panel over the shell's real in-window sheets (offscreen).
#include "agent/views/permission_sheet_view.h"
#include "agent/voza_permission_sheets.h"
#include "platform/grouped_number.h"
#include "ui/long_text.h"
#include "ui/plain_button.h"
#include "ui/sheet_overlay.h"

#include <QAccessible>
#include <QApplication>
#include <QJsonArray>
#include <QRegularExpression>
#include <QJsonDocument>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace sylvarin::testing {
namespace {

// A window that records what it is asked to show.
class RecordingWindow : public PermissionSheetWindow {
 public:
  // Set by a test by hand; present() leaves it alone, so this window keeps saying it is free even
  // while an alert is up.
  bool busy = false;
  std::vector<PermissionAlert> alerts;
  // Holds the callback of the latest present() and is empty after end() or abort(). Calling end()
  // in that state would call an empty std::function, which throws.
  std::function<void(int)> ended;
  int aborts = 0;
  bool showsSheet() const override { return busy; }
  void present(const PermissionAlert& alert, std::function<void(int)> end) override {
    alerts.push_back(alert);
    ended = std::move(end);
  }
  // The callback is dropped without being run, so whoever aborts has to answer the shown request
  // itself. The queue test relies on this: its "1=cancelled" cannot come from the window.
  void abort() override {
    ++aborts;
    ended = nullptr;
  }
  void end(int button) {
    // The callback is moved out and the member cleared before the call, because the call may
    // present the next alert at once and store a new callback here. Clearing afterwards would wipe
    // that one, and the next end() would fail.
    auto once = std::move(ended);
    ended = nullptr;
    once(button);
  }
};

// Every option gets the same name "n", while the tests expect "Allow once" and "Decline". The
// button texts therefore have to come from the kind and not from the name the agent sent.
QJsonObject option(const QString& id, const QString& kind) {
  return QJsonObject{{QStringLiteral("optionId"), id}, {QStringLiteral("kind"), kind}, {QStringLiteral("name"), QStringLiteral("n")}};
}

// The default tool call carries nothing but its id, for tests that look only at options and
// answers and not at the texts.
QJsonObject request(const QJsonArray& options, const QJsonObject& toolCall = {{QStringLiteral("toolCallId"), QStringLiteral("c")}}) {
  return QJsonObject{{QStringLiteral("sessionId"), QStringLiteral("s")}, {QStringLiteral("toolCall"), toolCall}, {QStringLiteral("options"), options}};
}

// The ids differ from the kinds, so an answer of "allow" or "reject" shows that the option's id
// was sent back and not its kind.
QJsonArray standard() {
  return QJsonArray{option(QStringLiteral("allow"), QStringLiteral("allow_once")),
                    option(QStringLiteral("reject"), QStringLiteral("reject_once"))};
}

// Flattens an answer to one word: {"outcome": {"outcome": "selected", "optionId": "allow"}} gives
// "allow", and {"outcome": {"outcome": "cancelled"}} gives "cancelled". An answer without these
// fields gives an empty string, which matches no expected value.
QString outcomeOf(const QJsonObject& answer) {
  const QJsonObject outcome = answer.value(QStringLiteral("outcome")).toObject();
  if (outcome.value(QStringLiteral("outcome")) == QJsonValue(QStringLiteral("selected"))) {
    return outcome.value(QStringLiteral("optionId")).toString();
  }
  return outcome.value(QStringLiteral("outcome")).toString();
}

// Collects answers from several requests in the order in which they arrive, each as "tag=outcome".
// The replies hold a bare pointer to this object, so it has to stay in place for as long as one of
// them may still run.
struct Recorder {
  std::vector<QString> answers;
  PermissionReply reply(const QString& tag) {
    return [this, tag](const QJsonObject& answer) { answers.push_back(tag + QLatin1Char('=') + outcomeOf(answer)); };
  }
};

TEST(VozaPermissionSheets, OptionKindsMakeTheButtonsAndButtonsAnswerTheirOption) {
  struct Row {
    const char* name;
    QJsonArray options;
    QStringList buttons;  // empty: answered at once
    // The button index handed to RecordingWindow::end(), with -1 for a sheet that ended without a
    // button. It is not used in rows whose buttons are empty.
    int press;
    QString answer;
  };
  // In the first row the kind allow_always gets no button, so button 1 is "Decline" and must
  // answer "c". Using the button index directly on the request's options would wrongly pick "b".
  const std::vector<Row> rows = {
      {"allow, other kind, reject",
       QJsonArray{option(QStringLiteral("a"), QStringLiteral("allow_once")), option(QStringLiteral("b"), QStringLiteral("allow_always")),
                  option(QStringLiteral("c"), QStringLiteral("reject_once"))},
       {QStringLiteral("Allow once"), QStringLiteral("Decline"), QStringLiteral("Cancel")}, 1, QStringLiteral("c")},
      {"first button", standard(), {QStringLiteral("Allow once"), QStringLiteral("Decline"), QStringLiteral("Cancel")}, 0,
       QStringLiteral("allow")},
      {"cancel button", standard(), {QStringLiteral("Allow once"), QStringLiteral("Decline"), QStringLiteral("Cancel")}, 2,
       QStringLiteral("cancelled")},
      {"ended otherwise", standard(), {QStringLiteral("Allow once"), QStringLiteral("Decline"), QStringLiteral("Cancel")}, -1,
       QStringLiteral("cancelled")},
      {"reject only", QJsonArray{option(QStringLiteral("r"), QStringLiteral("reject_once"))}, {}, 0, QStringLiteral("cancelled")},
      {"nine options",
       [] {
         // The ids run from "0" to "8" and are distinct, so this row does not repeat the case of
         // the repeated id further down.
         QJsonArray many;
         for (int i = 0; i < 9; ++i) many.append(option(QString::number(i), QStringLiteral("allow_once")));
         return many;
       }(),
       {}, 0, QStringLiteral("cancelled")},
      {"empty option id", QJsonArray{option(QString(), QStringLiteral("allow_once"))}, {}, 0, QStringLiteral("cancelled")},
      {"repeated option id",
       QJsonArray{option(QStringLiteral("a"), QStringLiteral("allow_once")), option(QStringLiteral("a"), QStringLiteral("reject_once"))},
       {}, 0, QStringLiteral("cancelled")},
      {"no options", QJsonArray(), {}, 0, QStringLiteral("cancelled")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own window, queue and recorder, so the counts below start from zero and a
    // failing row cannot disturb the next.
    auto window = std::make_shared<RecordingWindow>();
    VozaPermissionSheets sheets([window] { return window; });
    Recorder recorder;
    sheets.request(request(row.options), PermissionOrigin::agent, recorder.reply(QStringLiteral("r")));
    // Such a request must be answered inside request() itself: nothing is pressed here, yet the
    // check after this branch already expects the answer.
    if (row.buttons.isEmpty()) {
      EXPECT_TRUE(window->alerts.empty());
    } else {
      ASSERT_EQ(window->alerts.size(), 1u);
      EXPECT_EQ(window->alerts[0].buttons, row.buttons);
      // Showing the sheet must not answer anything; the reply may run only once the sheet has
      // ended.
      EXPECT_TRUE(recorder.answers.empty());
      window->end(row.press);
    }
    // Comparing the whole list also catches a reply that runs twice, which a look at the last
    // answer would miss.
    EXPECT_EQ(recorder.answers, std::vector<QString>{QStringLiteral("r=") + row.answer});
  }
}

TEST(VozaPermissionSheets, QueueOfFourCancelAllAndMissingWindows) {
  auto window = std::make_shared<RecordingWindow>();
  VozaPermissionSheets sheets([window] { return window; });
  Recorder recorder;
  // Request 0 goes to the window and 1 to 4 wait, so five requests give a waiting count of four:
  // the shown one is not counted.
  for (int i = 0; i < 5; ++i) sheets.request(request(standard()), PermissionOrigin::agent, recorder.reply(QString::number(i)));
  EXPECT_EQ(sheets.waitingCount(), 4);
  EXPECT_TRUE(recorder.answers.empty());
  // With four already waiting, a sixth request is turned away at once, and those before it stay
  // unanswered.
  sheets.request(request(standard()), PermissionOrigin::agent, recorder.reply(QStringLiteral("5")));
  EXPECT_EQ(recorder.answers, std::vector<QString>{QStringLiteral("5=cancelled")});
  // The second is shown only after the first sheet ended.
  window->end(0);
  // Ending sheet 0 presents request 1 within the same call, with no event loop in between.
  // Requests 2 to 4 go on waiting.
  EXPECT_EQ(window->alerts.size(), 2u);
  // Drops "5=cancelled" and "0=allow", so that the next comparison holds only what cancelAll()
  // answers.
  recorder.answers.clear();
  sheets.cancelAll();
  // The shown request is answered first and the waiting ones follow in the order they came.
  EXPECT_EQ(recorder.answers, (std::vector<QString>{QStringLiteral("1=cancelled"), QStringLiteral("2=cancelled"),
                                                    QStringLiteral("3=cancelled"), QStringLiteral("4=cancelled")}));
  // Only request 1 had a sheet up; the waiting ones are cancelled without touching the window.
  EXPECT_EQ(window->aborts, 1);
  EXPECT_FALSE(sheets.isShowing());

  // No window, or one that already shows a sheet: each waiting request in turn.
  VozaPermissionSheets none([] { return std::shared_ptr<PermissionSheetWindow>(); });
  Recorder nothing;
  none.request(request(standard()), PermissionOrigin::agent, nothing.reply(QStringLiteral("x")));
  EXPECT_EQ(nothing.answers, std::vector<QString>{QStringLiteral("x=cancelled")});
  // The queue that was just cancelled is used again, so this also shows that cancelAll() leaves it
  // able to take requests. The alerts are cleared because two are left from before.
  window->busy = true;
  window->alerts.clear();
  sheets.request(request(standard()), PermissionOrigin::runtime, nothing.reply(QStringLiteral("y")));
  EXPECT_TRUE(window->alerts.empty());
  EXPECT_EQ(nothing.answers.back(), QStringLiteral("y=cancelled"));
}

TEST(VozaPermissionSheets, TitlesAndDetails) {
  // The last argument holds both a space and quotes, to show that each word is quoted and inner
  // quotes are escaped: two words "q" becomes "two words \"q\"". Without that, the owner could not
  // tell where one argument ends.
  const QJsonObject command{{QStringLiteral("toolCallId"), QStringLiteral("c")},
                            {QStringLiteral("title"), QStringLiteral("Run local command?")},
                            {QStringLiteral("program"), QStringLiteral("/usr/bin/git")},
                            {QStringLiteral("arguments"), QJsonArray{QStringLiteral("commit"), QStringLiteral("-m"), QStringLiteral("two words \"q\"")}},
                            {QStringLiteral("workspace"), QStringLiteral("/home/o/project")}};
  struct Row {
    const char* name;
    QJsonObject toolCall;
    PermissionOrigin origin;
    QString title;
    QString details;
  };
  // The first two rows differ only in origin: the Workspace and Command layout is kept for the
  // runtime, while the same fields from an agent appear as plain JSON under a title naming the
  // agent. Next comes the order of sources: rawInput wins over content, and a rawInput that is a
  // plain string gives empty details instead of falling back to content. With neither, the
  // remaining fields are shown without toolCallId, title and status.
  const std::vector<Row> rows = {
      {"runtime command", command, PermissionOrigin::runtime, QStringLiteral("Run local command?"),
       QStringLiteral("Workspace\n/home/o/project\n\nCommand\n\"/usr/bin/git\" \"commit\" \"-m\" \"two words \\\"q\\\"\"")},
      {"forged command from the agent", command, PermissionOrigin::agent,
       QStringLiteral("The local agent asks: Run local command?"),
       QStringLiteral("{\n    \"arguments\": [\n        \"commit\",\n        \"-m\",\n        \"two words \\\"q\\\"\"\n    ],\n"
                      "    \"program\": \"/usr/bin/git\",\n    \"workspace\": \"/home/o/project\"\n}\n")},
      {"agent raw input", QJsonObject{{QStringLiteral("toolCallId"), QStringLiteral("c")},
                                      {QStringLiteral("rawInput"), QJsonObject{{QStringLiteral("b"), 1}, {QStringLiteral("a"), QStringLiteral("x/y")}}},
                                      {QStringLiteral("content"), QJsonArray{1}}},
       PermissionOrigin::agent, QStringLiteral("The local agent asks to use a tool."),
       QStringLiteral("{\n    \"a\": \"x/y\",\n    \"b\": 1\n}\n")},
      {"raw input a plain string", QJsonObject{{QStringLiteral("toolCallId"), QStringLiteral("c")},
                                               {QStringLiteral("rawInput"), QStringLiteral("text")},
                                               {QStringLiteral("content"), QJsonArray{1}}},
       PermissionOrigin::runtime, QStringLiteral("Allow this action?"), QString()},
      {"content", QJsonObject{{QStringLiteral("toolCallId"), QStringLiteral("c")}, {QStringLiteral("content"), QJsonArray{QStringLiteral("x")}}},
       PermissionOrigin::runtime, QStringLiteral("Allow this action?"), QStringLiteral("[\n    \"x\"\n]\n")},
      {"the rest of the tool call", QJsonObject{{QStringLiteral("toolCallId"), QStringLiteral("c")},
                                                {QStringLiteral("title"), QStringLiteral("T")},
                                                {QStringLiteral("status"), QStringLiteral("pending")},
                                                {QStringLiteral("kind"), QStringLiteral("edit")}},
       PermissionOrigin::runtime, QStringLiteral("T"), QStringLiteral("{\n    \"kind\": \"edit\"\n}\n")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both functions are called on the class, without a queue or window, so the texts depend only
    // on the tool call and its origin.
    EXPECT_EQ(VozaPermissionSheets::title(row.toolCall, row.origin), row.title);
    EXPECT_EQ(VozaPermissionSheets::details(row.toolCall, row.origin), row.details);
  }
}

// A raw input of megabytes would hold the window while its text is laid
// out: the sheet shows its start and says how much there is.
TEST(VozaPermissionSheets, DetailsOfALargeInputShowItsStart) {
  // Indented JSON puts each number on its own line with eight spaces, a comma and a line break.
  // With about 1.09 million digits, that makes roughly 3.1 million characters.
  QJsonArray items;
  for (int i = 0; i < 200000; ++i) items.append(i);
  const QJsonObject input{{QStringLiteral("items"), items}};
  const QString whole = QString::fromUtf8(QJsonDocument(input).toJson(QJsonDocument::Indented));
  // Guards the test itself: if the limit were raised above this text, nothing would be cut and the
  // checks below would lose their meaning.
  ASSERT_GT(whole.size(), VozaPermissionSheets::maximumShownDetails);
  const QString details = VozaPermissionSheets::details(
      QJsonObject{{QStringLiteral("toolCallId"), QStringLiteral("c")}, {QStringLiteral("rawInput"), input}}, PermissionOrigin::agent);
  const QString note = QStringLiteral("\n…\nThe first %1 of %2 characters are shown.")
                           .arg(groupedNumber(VozaPermissionSheets::maximumShownDetails), groupedNumber(whole.size()));
  // The expected note is built with groupedNumber() too, so the exact comparison would still pass
  // if that helper stopped grouping. This pattern checks the commas on its own.
  EXPECT_TRUE(details.contains(QRegularExpression(QStringLiteral("The first \\d{1,3}(,\\d{3})+ of \\d{1,3}(,\\d{3})+ characters"))))
      << details.right(80).toStdString();
  // The limit applies to the input's text alone; the note comes on top, so the details are longer
  // than maximumShownDetails.
  EXPECT_EQ(details, whole.left(VozaPermissionSheets::maximumShownDetails) + note);
  // One that fits is shown whole.
  const QJsonObject small{{QStringLiteral("items"), QJsonArray{1, 2}}};
  EXPECT_EQ(VozaPermissionSheets::details(
                QJsonObject{{QStringLiteral("toolCallId"), QStringLiteral("c")}, {QStringLiteral("rawInput"), small}}, PermissionOrigin::agent),
            QString::fromUtf8(QJsonDocument(small).toJson(QJsonDocument::Indented)));
}

// A real window with a real host for the view tests. The window is declared before the host
// because members are built in that order and the host is given its address.
struct ShownSheet {
  QWidget window;
  SheetHost* host;
  ShownSheet() : host(new SheetHost(&window)) {
    window.resize(900, 700);
    window.show();
    // QApplication::focusWidget() reports a widget only in the active window, so the focus checks
    // and the Escape key need this.
    window.activateWindow();
  }
  // Gives null both when no sheet is up and when the topmost sheet holds some other content. The
  // pointer is worth fetching again after each answer, since the next request brings its own view.
  PermissionSheetView* view() const {
    SheetOverlay* top = host->topmost();
    return top ? dynamic_cast<PermissionSheetView*>(top->content()) : nullptr;
  }
};

TEST(PermissionSheetView, ReturnCancelsFocusStartsOnCancelAndButtonsAnswer) {
  ShownSheet shown;
  // Each call makes a new wrapper around the same host. The lambda refers to the local ShownSheet,
  // which is declared first and so outlives the queue.
  VozaPermissionSheets sheets([&shown] { return std::make_shared<SheetHostPermissionWindow>(shown.host); });
  Recorder recorder;
  QJsonObject toolCall{{QStringLiteral("toolCallId"), QStringLiteral("c")}, {QStringLiteral("title"), QStringLiteral("Use tool & more")},
                       {QStringLiteral("rawInput"), QJsonObject{{QStringLiteral("q"), 1}}}};
  // Three requests are queued up front, one for each way to end a sheet: Return, a click and
  // Escape. Each answer brings up the next sheet.
  sheets.request(request(standard(), toolCall), PermissionOrigin::agent, recorder.reply(QStringLiteral("return")));
  sheets.request(request(standard(), toolCall), PermissionOrigin::agent, recorder.reply(QStringLiteral("click")));
  sheets.request(request(standard(), toolCall), PermissionOrigin::agent, recorder.reply(QStringLiteral("escape")));
  QApplication::processEvents();
  PermissionSheetView* view = shown.view();
  ASSERT_NE(view, nullptr);
  const QList<QPushButton*> buttons = view->buttons();
  ASSERT_EQ(buttons.size(), 3);
  EXPECT_EQ(buttons[0]->text(), QStringLiteral("Allow once"));
  EXPECT_EQ(buttons[2]->text(), QStringLiteral("Cancel"));
  EXPECT_TRUE(buttons[2]->isDefault());
  // A QPushButton with autoDefault takes Return as a click when it has the focus. Off here, so
  // Return cannot allow something just because the focus had moved to this button.
  EXPECT_FALSE(buttons[0]->autoDefault());
  EXPECT_EQ(buttons[0]->font().pointSizeF() > 0 ? buttons[0]->font().family() : buttons[0]->font().family(),
            view->findChild<QPlainTextEdit*>()->font().family());
  // Qt can read "&" as a shortcut mark, so the title has one to show that the label keeps the text
  // as it came.
  EXPECT_EQ(view->findChild<QLabel*>()->text(), QStringLiteral("The local agent asks: Use tool & more"));
  auto* details = view->findChild<QPlainTextEdit*>();
  EXPECT_TRUE(details->isReadOnly());
  EXPECT_EQ(details->size(), QSize(560, 300));
  EXPECT_EQ(details->toPlainText(), QStringLiteral("{\n    \"q\": 1\n}\n"));
  EXPECT_EQ(QApplication::focusWidget(), buttons[2]);

  // The key goes straight to "Allow once", so an answer of "return=allow" would mean that the
  // button took it.
  QTest::keyClick(buttons[0], Qt::Key_Return);  // even on an option button
  QApplication::processEvents();
  EXPECT_EQ(recorder.answers, std::vector<QString>{QStringLiteral("return=cancelled")});

  // The earlier view belonged to the sheet that has ended, so the view and its buttons are looked
  // up again.
  view = shown.view();
  ASSERT_NE(view, nullptr);
  view->buttons()[0]->click();
  QApplication::processEvents();
  EXPECT_EQ(recorder.answers.back(), QStringLiteral("click=allow"));

  ASSERT_NE(shown.view(), nullptr);
  // Escape goes to whichever widget the new sheet gave the focus, so this also needs the third
  // sheet to have taken it.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  QApplication::processEvents();
  EXPECT_EQ(recorder.answers.back(), QStringLiteral("escape=cancelled"));
  EXPECT_TRUE(shown.host->sheets().isEmpty());
}

// A command of 15 arguments of 65,000 characters (975 KB, within the
// request's bound) would hold the window while it is laid out and while a
// screen reader reads it: the sheet shows its start with a line giving its
// size, and the whole a click away. A short command shows whole, without it.
TEST(PermissionSheetView, ALargeCommandShowsItsStartItsSizeAndTheWholeOnRequest) {
  QJsonArray words;
  // The words are runs of the letters a to o, 15 × 65,000 = 975,000 characters. Plain letters need
  // no escaping, so the size stays easy to foresee.
  for (int i = 0; i < 15; ++i) words.append(QString(65000, QChar(u'a' + i)));
  const struct {
    const char* name;
    QJsonArray arguments;
    // Tells whether the details are expected to be shortened, and with that whether the view
    // offers the button for the whole text.
    bool cut;
  } cases[] = {
      {"a large command", words, true},
      {"a short command", QJsonArray{QStringLiteral("status")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QJsonObject toolCall{{QStringLiteral("toolCallId"), QStringLiteral("c")},
                               {QStringLiteral("title"), QStringLiteral("Run local command?")},
                               {QStringLiteral("program"), QStringLiteral("/usr/bin/git")},
                               {QStringLiteral("arguments"), c.arguments},
                               {QStringLiteral("workspace"), QStringLiteral("/home/o/project")}};
    // wholeDetails() gives the uncut text and details() what the sheet shows; for the short
    // command the two must be equal.
    const QString whole = VozaPermissionSheets::wholeDetails(toolCall, PermissionOrigin::runtime);
    ASSERT_TRUE(whole.startsWith(QStringLiteral("Workspace\n/home/o/project\n\nCommand\n\"/usr/bin/git\" ")));
    const QString details = VozaPermissionSheets::details(toolCall, PermissionOrigin::runtime);
    if (c.cut) {
      // The arguments alone make 975,000 characters, and the headings, program, quotes and spaces
      // push the total above that.
      ASSERT_GT(whole.size(), 975000);
      EXPECT_EQ(details, whole.left(VozaPermissionSheets::maximumShownDetails) +
                             QStringLiteral("\n…\nThe first %1 of %2 characters are shown.")
                                 .arg(groupedNumber(VozaPermissionSheets::maximumShownDetails),
                                      groupedNumber(whole.size())));
    } else {
      EXPECT_EQ(details, whole);
    }

    ShownSheet shown;
    VozaPermissionSheets sheets([&shown] { return std::make_shared<SheetHostPermissionWindow>(shown.host); });
    Recorder recorder;
    sheets.request(request(standard(), toolCall), PermissionOrigin::runtime, recorder.reply(QStringLiteral("run")));
    QApplication::processEvents();
    PermissionSheetView* view = shown.view();
    ASSERT_NE(view, nullptr);
    auto* text = view->findChild<LongTextWhole*>(QStringLiteral("permissionDetails"));
    ASSERT_TRUE(text);
    // Here whole() means all that this widget was given, which is the shortened text with its note
    // and not the full command.
    EXPECT_EQ(text->whole(), details);
    // What a screen reader reads is the start, in lines it can lay out.
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(text);
    ASSERT_TRUE(face && face->textInterface());
    // Long lines may be broken for display, so one extra character is allowed per displayLine
    // characters, plus one. A text ten times displayLine long may grow by eleven, far from the
    // size of the full command.
    EXPECT_LE(face->textInterface()->characterCount(), details.size() + details.size() / LongTextWhole::displayLine + 1);
    PlainButton* all = view->findChild<PlainButton*>(QStringLiteral("showAll"));
    if (!c.cut) {
      EXPECT_EQ(all, nullptr);
      // The last button is Cancel. Pressing it settles the request before this round's window and
      // queue go away.
      view->buttons().last()->click();
      EXPECT_EQ(recorder.answers.back(), QStringLiteral("run=cancelled"));
      continue;
    }
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->isVisibleTo(view));
    // The button's text is made from the full command and not from the shortened one in the sheet.
    EXPECT_EQ(all->title(), LongText::showAllText(whole));
    all->click();
    LongTextWhole* opened = nullptr;
    // The full text opens in a window of its own and may still be loading when it appears. The
    // wait runs the event loop until loading() is false, for at most 20 seconds; comparing earlier
    // could see only part of the text.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* found = top->findChild<LongTextWhole*>(QStringLiteral("longTextWhole"))) opened = found;
          return opened && !opened->loading();
        },
        20000));
    EXPECT_EQ(opened->whole(), whole);
    // Deleting the top-level window takes the text widget with it, so the pointer must not be used
    // after this.
    delete opened->window();
    // The sheet still waits for the owner's answer.
    EXPECT_TRUE(recorder.answers.empty());
    ASSERT_NE(shown.view(), nullptr);
    // The answer is checked with no events processed in between, so the reply has to run within
    // the click itself.
    shown.view()->buttons()[0]->click();
    EXPECT_EQ(recorder.answers, std::vector<QString>{QStringLiteral("run=allow")});
  }
}

// A click beside the sheet is meant for the window beneath (a menu, "Sign
// out"): it must not answer the agent's request in the owner's name.
TEST(PermissionSheetView, AClickOutsideTheSheetLeavesTheRequestOpen) {
  ShownSheet shown;
  VozaPermissionSheets sheets([&shown] { return std::make_shared<SheetHostPermissionWindow>(shown.host); });
  Recorder recorder;
  sheets.request(request(standard()), PermissionOrigin::agent, recorder.reply(QStringLiteral("asked")));
  QApplication::processEvents();
  ASSERT_NE(shown.view(), nullptr);
  SheetOverlay* sheet = shown.host->topmost();
  // Halfway into the margin left of the panel and 5 pixels above the overlay's bottom edge: a
  // panel starting at x = 170 gives x = 85. The check below stops the test if a changed layout
  // puts the point on the panel.
  const QPoint outside(sheet->panel()->geometry().left() / 2, sheet->height() - 5);
  ASSERT_FALSE(sheet->panel()->geometry().contains(outside));
  QTest::mouseClick(sheet, Qt::LeftButton, Qt::NoModifier, outside);
  // Two rounds, so that a close merely queued by the first can still take effect; otherwise the
  // checks that nothing happened could pass too early.
  QApplication::processEvents();
  QApplication::processEvents();
  EXPECT_TRUE(recorder.answers.empty());
  EXPECT_EQ(shown.host->sheets().size(), 1);
  ASSERT_NE(shown.view(), nullptr);
  // Pressing "Decline" afterwards shows that the sheet is still connected to its request, and not
  // just left on screen.
  shown.view()->buttons()[1]->click();
  QApplication::processEvents();
  EXPECT_EQ(recorder.answers, std::vector<QString>{QStringLiteral("asked=reject")});
  EXPECT_TRUE(shown.host->sheets().isEmpty());
}

TEST(PermissionSheetView, AnotherSheetUpCancelsAndCancelAllClosesTheShownSheet) {
  ShownSheet shown;
  VozaPermissionSheets sheets([&shown] { return std::make_shared<SheetHostPermissionWindow>(shown.host); });
  Recorder recorder;
  // This sheet goes up through the host directly, so the queue has no request of its own showing
  // and can learn of it only from the window.
  SheetOverlay* other = shown.host->present(new QWidget);
  sheets.request(request(standard()), PermissionOrigin::runtime, recorder.reply(QStringLiteral("busy")));
  // The request is turned down at once instead of waiting for the other sheet to close.
  EXPECT_EQ(recorder.answers, std::vector<QString>{QStringLiteral("busy=cancelled")});
  shown.host->close(other);
  QApplication::processEvents();

  sheets.request(request(standard()), PermissionOrigin::runtime, recorder.reply(QStringLiteral("shown")));
  sheets.request(request(standard()), PermissionOrigin::runtime, recorder.reply(QStringLiteral("w1")));
  sheets.request(request(standard()), PermissionOrigin::runtime, recorder.reply(QStringLiteral("w2")));
  // Three requests but a single sheet: the other two wait in the queue and are not stacked on the
  // host.
  EXPECT_EQ(shown.host->sheets().size(), 1);
  sheets.cancelAll();
  QApplication::processEvents();
  // The full list shows that closing the real sheet through cancelAll() does not answer its
  // request a second time.
  EXPECT_EQ(recorder.answers, (std::vector<QString>{QStringLiteral("busy=cancelled"), QStringLiteral("shown=cancelled"),
                                                    QStringLiteral("w1=cancelled"), QStringLiteral("w2=cancelled")}));
  EXPECT_TRUE(shown.host->sheets().isEmpty());
}

}  // namespace
}  // namespace sylvarin::testing
