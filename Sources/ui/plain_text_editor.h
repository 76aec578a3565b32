#pragma once

#include <QPlainTextEdit>

class QMimeData;

namespace sylvarin {

// A plain-text editor whose paste puts the text in directly. The stock paste
// first builds a document of its own from the clipboard's text and then
// copies that into the editor: pasting 2 MB of log lines took the window
// 216 ms, half of it for the copy. What is inserted is the same either way
// (plain text, in the cursor's format, one block per line).
class PlainTextEditor : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit PlainTextEditor(QWidget* parent = nullptr);

 protected:
  void insertFromMimeData(const QMimeData* source) override;
};

}  // namespace sylvarin
