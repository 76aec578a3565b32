#pragma once

#include <QEasingCurve>

namespace sylvarin::MotionCurve {

// The interface's animation curves and durations. Every user of them skips the
// animation while ReduceMotion is on.

// Hover feedback, and the chat list's changes, ease out.
inline QEasingCurve easeOut() {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(0.0, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
  return curve;
}

// The sidebar slides in and out easing in and out.
inline QEasingCurve easeInOut() {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
  return curve;
}

constexpr int hoverMilliseconds = 120;
constexpr int sidebarMilliseconds = 220;
constexpr int listMilliseconds = 180;

}  // namespace sylvarin::MotionCurve
