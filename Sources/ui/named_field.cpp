/*
 * Builds a caption over either a line edit or a plain text editor. The constructor sets just one
 * of line_ and editor_, and value() and setValue() choose between them by testing line_. Changes
 * in either input lead to valueChanged(), except while setValue() holds applying_.
 */
#include "ui/named_field.h"

#include "ui/palette.h"
#include "ui/plain_text_editor.h"
#include "ui/type_scale.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <limits>

namespace sylvarin {

namespace {

// The multi-line editor's frame: the padding around the editor and the
// rounded muted outline over the whole frame.
class EditorFrame final : public QWidget {
 public:
  explicit EditorFrame(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(Palette::muted(), 1.0);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // A one-pixel pen is centred on its path, so the rectangle is moved in by half a pixel: at
    // width 100 the path runs from 0.5 to 99.5 and the stroke covers 0 to 100, with nothing
    // clipped at the edges.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), NamedField::editorBorderRadius,
                            NamedField::editorBorderRadius);
  }
};

}  // namespace

void holdWholeText(QLineEdit* line) { line->setMaxLength(std::numeric_limits<int>::max()); }

NamedField::NamedField(const QString& title, bool multiline, bool subduedLabel, QWidget* parent)
    : QWidget(parent), title_(title), subdued_(subduedLabel), caption_(new QLabel(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);

  caption_->setTextFormat(Qt::PlainText);
  caption_->setText(title);
  caption_->setFont(TypeScale::native(subduedLabel ? 13.125 : 14.0, QFont::Normal));
  QPalette captionColours = caption_->palette();
  captionColours.setColor(QPalette::WindowText, subduedLabel ? Palette::muted() : Palette::text());
  caption_->setPalette(captionColours);
  layout->addWidget(caption_, 0, Qt::AlignLeft);

  if (!multiline) {
    line_ = new QLineEdit(this);
    holdWholeText(line_);
    line_->setMinimumHeight(lineMinimumHeight);
    line_->setAccessibleName(title);
    connect(line_, &QLineEdit::textChanged, this, [this](const QString& text) {
      if (!applying_) {
        emit valueChanged(text);
      }
    });
    layout->addWidget(line_);
    // Leaving here keeps editor_ null, which is how isMultiline() tells the two kinds apart.
    return;
  }

  auto* frame = new EditorFrame(this);
  auto* frameLayout = new QVBoxLayout(frame);
  frameLayout->setContentsMargins(editorPadding, editorPadding, editorPadding, editorPadding);
  editor_ = new PlainTextEditor(frame);
  editor_->setFrameShape(QFrame::NoFrame);
  editor_->setMinimumHeight(editorMinimumHeight);
  // Tab moves on to the next input of the form instead of typing a tab character.
  editor_->setTabChangesFocus(true);
  // The outline is the frame's; the editor itself draws on the page colour.
  editor_->viewport()->setAutoFillBackground(false);
  editor_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
  frameLayout->addWidget(editor_);
  connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
    if (!applying_) {
      emit valueChanged(editor_->toPlainText());
    }
  });
  layout->addWidget(frame);
}

QString NamedField::value() const { return line_ ? line_->text() : editor_->toPlainText(); }

void NamedField::setValue(const QString& value) {
  // Setting the text again would reset the cursor and the undo history, so a caller can hand each
  // reported edit straight back without disturbing the typing.
  if (this->value() == value) {
    return;
  }
  // Both inputs send textChanged from inside the setter call, so the flag needs to be up only
  // around it.
  applying_ = true;
  if (line_) {
    line_->setText(value);
  } else {
    editor_->setPlainText(value);
  }
  applying_ = false;
}

}  // namespace sylvarin
