#pragma once

#include <QWidget>

#include <functional>

namespace sylvarin {

// The grip over the sidebar's trailing edge, bound to a width in points.
// Dragging sets the width at the start of the drag plus the distance moved;
// once pressed it takes the keyboard: Left/Right step by 16, Home is 220, End
// is 420, and Escape during a drag restores the starting width (outside a
// drag it is taken and does nothing). Every value is clamped to 220...420; a
// non-finite one becomes 245. An accessibility splitter whose value is the
// width; a value that is not a number is ignored.
class SidebarResizeHandle : public QWidget {
  Q_OBJECT

 public:
  static constexpr int thickness = 8;
  static constexpr double minimum = 220;
  static constexpr double maximum = 420;

  SidebarResizeHandle(std::function<double()> width, std::function<void(double)> setWidth, QWidget* parent = nullptr);

  static double clamped(double value);
  double width() const { return width_(); }
  void write(double value) { setWidth_(clamped(value)); }
  bool dragging() const { return dragging_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  std::function<double()> width_;
  std::function<void(double)> setWidth_;
  bool dragging_ = false;
  double startWidth_ = 0;
  double startX_ = 0;
};

}  // namespace sylvarin
