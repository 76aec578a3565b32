#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QMargins>

namespace sylvarin {

// A button in the plain style: no bezel and no background of its own, just
// an optional symbol and a title in one row, in the text colour given. It
// shows the pointing hand and, unless switched off, the hover highlight
// (ControlCursor). The title is plain text: an ampersand is shown, never
// taken as a shortcut mnemonic.
class PlainButton : public QAbstractButton {
  Q_OBJECT

 public:
  explicit PlainButton(const QString& title = QString(), QWidget* parent = nullptr);

  QString title() const { return title_; }
  void setTitle(const QString& title);

  // A symbol of Icons, drawn before the title; empty for none.
  QString symbol() const { return symbol_; }
  void setSymbol(const QString& name);
  void setSymbolSize(int size);

  QColor textColor() const { return color_; }
  void setTextColor(const QColor& colour);

  void setSpacing(int spacing);
  void setPadding(const QMargins& padding);
  // Where the content sits in a button wider than it; leading by default.
  void setContentAlignment(Qt::Alignment alignment);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  QSize contentSize() const;

  QString title_;
  QString symbol_;
  int symbolSize_;
  QColor color_;
  int spacing_ = 6;
  QMargins padding_;
  Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
  bool keyboardFocus_ = false;
};

}  // namespace sylvarin
