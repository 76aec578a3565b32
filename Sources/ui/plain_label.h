#pragma once

#include <QColor>
#include <QLabel>
#include <QString>
#include <QWidget>

namespace sylvarin {

// A label that shows service text as it is (never as rich text), optionally
// in a colour of the palette.
QLabel* plainLabel(const QString& text, QWidget* parent, const QColor* colour = nullptr);

// Sets the colour a widget draws its text in.
void setTextColour(QWidget* widget, const QColor& colour);

}  // namespace sylvarin
