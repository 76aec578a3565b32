#pragma once

#include "graph/graph_item.h"
#include "scene/scene_node.h"

#include <QColor>
#include <QImage>
#include <QList>
#include <QPainter>
#include <QPointF>
#include <QSizeF>

#include <vector>

namespace sylvarin {

// Timing and drawing helpers of the forest's animations. Pure.
namespace ForestAnimation {
// The ease-in-out cubic Bézier (0.42, 0, 0.58, 1) at x clamped to [0, 1].
double ease(double x);
// Above the ease's steepest slope (1.724, at its middle).
inline constexpr double easeSteepest = 1.75;
// A smooth swing 0 → 1 → 0 → −1 → 0 over `period` seconds, each quarter eased.
double breeze(double seconds, double period);
// The steepest a breeze of `period` changes, per second.
double breezeSpeed(double period);
// Seconds of staggered start for something appearing at world point `point`:
// 0 at the view's top-left corner up to 0.42 at its bottom-right.
double delay(Point point, const Camera& camera, QSizeF size);
// An elliptical radial gradient filling `rect`, not extended past its ends.
void radial(QPainter& painter, const QRectF& rect, const QList<QColor>& colors, const QList<double>& stops);
}  // namespace ForestAnimation

// The large root tree around the root header card, in a unit square whose
// top-left corner is the node's origin (x 0 … 1, y 0 … −1); `place` scales it.
class ForestRoot : public SceneNode {
 public:
  ForestRoot();

  // Builds the decoration from the root tree picture; only the first call acts.
  void prepare(const QImage& picture);
  bool prepared() const { return prepared_; }
  // Stands the tree at the root header's displayed frame and shows it.
  void place(const Rect& rect);
  // Sways the crown and the cast shadow with the breeze; at rest without motion.
  // `pixels`, the device pixels a world unit covers, sets the steps it sways
  // in (a device pixel on the screen); 0: no steps.
  void animate(double seconds, bool motion, double pixels = 0);
  // The least time between two of its steps at `pixels`, at the breeze's
  // steepest (infinite without).
  double stepSeconds(double pixels) const;

  SceneNode* crown() const { return crown_; }
  SceneNode* cast() const { return cast_; }
  SpriteNode* trunk() const { return trunk_; }
  SpriteNode* leaf() const { return leaf_; }

  // The decoration's bitmaps (pure; the preparation draws them once).
  static QImage glowImage();
  static QImage castImage();
  static QImage contactImage();

 private:
  SceneNode* crown_;
  SceneNode* cast_;
  SpriteNode* trunk_;
  SpriteNode* leaf_;
  bool prepared_ = false;
  // Children made by the constructor wait here until `prepare` adds them in
  // drawing order.
  std::unique_ptr<SceneNode> pendingCrown_, pendingCast_;
  std::unique_ptr<SpriteNode> pendingTrunk_;
};

// Short bursts of leaf and dust motes where new trees appear.
class ForestParticles : public SceneNode {
 public:
  static constexpr int limit = 144;
  struct Particle {
    SpriteNode* node;
    Point origin;
    double vx, vy, size;
    double born;
  };

  // Up to seven motes springing from `point` (world) at time `born`.
  void burst(Point point, double born, int rank);
  void animate(double seconds, bool motion, double zoom);
  // Empties the layer.
  void clear();
  const std::vector<Particle>& particles() const { return particles_; }

 private:
  std::vector<Particle> particles_;
  TexturePointer texture_;
};

}  // namespace sylvarin
