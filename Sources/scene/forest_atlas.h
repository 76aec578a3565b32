#pragma once

#include "scene/scene_node.h"

#include <QImage>

#include <array>

namespace sylvarin::ForestAtlas {

// The forest's tree sprites, drawn procedurally (forestHash), so variant v
// looks the same on every run. Pure; any thread.

inline constexpr int treeWidth = 384;
inline constexpr int treeHeight = 448;

// Tree variant v on a transparent 384 × 448 canvas: ground shadow, trunk and
// 45 crown clusters.
QImage tree(int variant);

// The crown clusters' centres lie within these of (192, 187).
inline constexpr double crownReachX = 130;
inline constexpr double crownReachY = 130 * 0.82;

// Full size, 1/2, 1/4 and 1/8, each scaled smoothly from the full picture.
using Levels = std::array<TexturePointer, 4>;
std::array<QImage, 4> levelImages(const QImage& image);
Levels levels(const QImage& image);

}  // namespace sylvarin::ForestAtlas
