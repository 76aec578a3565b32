#pragma once

#include <QColor>

#include <array>

namespace sylvarin::Palette {

// The application's colour tokens. Each is made on first use and kept for the
// life of the process, so every call returns the same object. Views, the graph
// scene and the forest painters take their colours from here and define none
// of their own for the same roles. Both the interface and the forest colours
// are sRGB here.

// Interface colours.
const QColor& text();
const QColor& muted();
const QColor& accent();
const QColor& border();
const QColor& canvas();
const QColor& grid();
const QColor& wire();

// Forest colours.
const QColor& grass();
const QColor& grassLight();
const QColor& grassDark();
const QColor& soilDark();
const QColor& soilLight();
const QColor& stone();
const QColor& stoneLight();
const QColor& grassBlade();
const QColor& sandMiddle();
const QColor& sand();
const QColor& sandEdge();
const QColor& trunk();
const QColor& shadow();
const QColor& cloudLight();
const QColor& cloudBody();
const QColor& cloudShade();

// Foliage, picked by index by the tree, shrub and particle painters.
const std::array<QColor, 5>& leaves();

}  // namespace sylvarin::Palette
