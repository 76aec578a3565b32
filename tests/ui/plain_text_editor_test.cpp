// The editor's paste puts the clipboard's text in itself, as the stock paste
// would have: at the cursor, over the selection, one block per line.
#include "ui/plain_text_editor.h"

#include <gtest/gtest.h>

#include <QMimeData>
#include <QTextCursor>

using namespace sylvarin;

namespace plaineditor {

// The editor with its protected paste reachable.
class Opened : public PlainTextEditor {
 public:
  using PlainTextEditor::insertFromMimeData;
};

// An editor holding `before` with the characters [from, to) selected.
struct Editing {
  Opened editor;
  Editing(const QString& before, int from, int to) {
    editor.setPlainText(before);
    QTextCursor cursor(editor.document());
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    editor.setTextCursor(cursor);
  }
  void paste(const QMimeData& data) { editor.insertFromMimeData(&data); }
};

}  // namespace plaineditor

TEST(PlainTextEditor, PasteInsertsThePlainTextAtTheCursor) {
  const struct {
    const char* name;
    QString before;
    int from;
    int to;
    QString pasted;
    QString after;
    int cursor;
  } cases[] = {
      {"into an empty editor", "", 0, 0, "one\ntwo", "one\ntwo", 7},
      {"in the middle", "ab", 1, 1, "XY", "aXYb", 3},
      {"over the selection", "a big dog", 2, 5, "small", "a small dog", 7},
      {"Windows line ends are line ends", "", 0, 0, "one\r\ntwo\rthree", "one\ntwo\nthree", 13},
      {"nothing", "kept", 4, 4, "", "kept", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plaineditor::Editing editing(c.before, c.from, c.to);
    QMimeData data;
    data.setText(c.pasted);
    editing.paste(data);
    EXPECT_EQ(editing.editor.toPlainText(), c.after);
    EXPECT_EQ(editing.editor.textCursor().position(), c.cursor);
    EXPECT_FALSE(editing.editor.textCursor().hasSelection());
  }
}

TEST(PlainTextEditor, ARefusedPasteChangesNothing) {
  plaineditor::Editing readOnly("kept", 0, 4);
  readOnly.editor.setReadOnly(true);
  QMimeData text;
  text.setText("gone");
  readOnly.paste(text);
  EXPECT_EQ(readOnly.editor.toPlainText(), "kept");

  plaineditor::Editing noText("kept", 0, 4);
  QMimeData image;
  image.setData("image/png", QByteArray("\x89PNG", 4));
  noText.paste(image);
  EXPECT_EQ(noText.editor.toPlainText(), "kept");
}
