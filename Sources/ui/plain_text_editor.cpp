/*
 * Inserts pasted text at the cursor, replacing any selection, and does nothing when the editor is
 * read-only or the source has no text.
 */
#include "ui/plain_text_editor.h"

#include <QMimeData>
#include <QTextCursor>

namespace sylvarin {

PlainTextEditor::PlainTextEditor(QWidget* parent) : QPlainTextEdit(parent) {}

void PlainTextEditor::insertFromMimeData(const QMimeData* source) {
  if (!source || isReadOnly()) return;
  const QString text = source->text();
  if (text.isNull()) return;
  QTextCursor cursor = textCursor();
  cursor.insertText(text);
  setTextCursor(cursor);
  ensureCursorVisible();
}

}  // namespace sylvarin
