/*
 * Creates labels that show markup as literal characters, and recolours the text of a widget.
 */
#include "ui/plain_label.h"

#include <QPalette>

namespace sylvarin {

QLabel* plainLabel(const QString& text, QWidget* parent, const QColor* colour) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  if (colour) setTextColour(label, *colour);
  return label;
}

void setTextColour(QWidget* widget, const QColor& colour) {
  // Changes a copy of the widget's palette, keeping its other colours.
  QPalette p = widget->palette();
  p.setColor(QPalette::WindowText, colour);
  widget->setPalette(p);
}

}  // namespace sylvarin
