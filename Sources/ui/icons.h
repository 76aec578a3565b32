#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>

namespace sylvarin::Icons {

// The interface's symbols, named as the views name them ("sidebar.left",
// "gearshape", "chevron.down", …). Each is an SVG in Resources.root/Symbols/
// drawn in one colour: its strokes and fills take the colour asked for.

// The edge length, in layout pixels, of a symbol at its natural size beside
// 14 px text, and of the small symbols (the disclosure chevron).
constexpr int naturalSize = 16;
constexpr int smallSize = 12;

// Whether the symbol ships with the application.
bool exists(const QString& name);

// The symbol as an icon in `colour`, drawn afresh at whatever size and device
// pixel ratio it is painted at; disabled, it is drawn in the muted colour. A
// null icon when the symbol is missing.
QIcon symbol(const QString& name, const QColor& colour);

// The symbol drawn into a pixmap of `size` layout pixels at `devicePixelRatio`;
// a null pixmap when the symbol is missing.
QPixmap pixmap(const QString& name, QSize size, const QColor& colour, qreal devicePixelRatio = 1.0);

}  // namespace sylvarin::Icons
