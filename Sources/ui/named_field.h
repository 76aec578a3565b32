#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QWidget>

namespace sylvarin {

// Lets a one-line field hold a text of any length. A field shows values
// others wrote (a task's title, a skill's name); the toolkit's default limit
// would cut a longer one without a word, and a save would send the cut text
// back as if the owner had shortened it. Where a value has a limit, the form
// says so in words beside Save instead.
void holdWholeText(QLineEdit* line);

// The titled text input of every form: a caption over a one-line field or a
// multi-line editor. The text belongs to the caller: every edit is reported
// as typed through valueChanged(), and setValue() shows the caller's text
// without echoing it back. No validation, limit, placeholder or focus
// handling of its own.
class NamedField : public QWidget {
  Q_OBJECT

 public:
  static constexpr int lineMinimumHeight = 36;
  static constexpr int editorMinimumHeight = 90;
  static constexpr int editorPadding = 6;
  static constexpr double editorBorderRadius = 8.0;

  NamedField(const QString& title, bool multiline, bool subduedLabel, QWidget* parent = nullptr);

  QString title() const { return title_; }
  bool isMultiline() const { return editor_ != nullptr; }
  bool isSubdued() const { return subdued_; }

  QString value() const;
  // Shows `value`; leaves the input (and its cursor) alone when it already
  // holds that text. Emits nothing.
  void setValue(const QString& value);

  QLabel* caption() const { return caption_; }
  // The one-line field (holding a text of any length), or null for a
  // multi-line field.
  QLineEdit* lineEdit() const { return line_; }
  // The multi-line editor, or null for a one-line field.
  QPlainTextEdit* editor() const { return editor_; }

 signals:
  void valueChanged(const QString& value);

 private:
  QString title_;
  bool subdued_;
  QLabel* caption_;
  QLineEdit* line_ = nullptr;
  QPlainTextEdit* editor_ = nullptr;
  bool applying_ = false;
};

}  // namespace sylvarin
