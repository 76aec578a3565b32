#pragma once

#include <QObject>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <optional>

namespace sylvarin {

// The hover cursor and the optional hover highlight of a clickable control.
// While the control is enabled it shows `cursor`, otherwise the arrow. With
// `highlight` on and the pointing-hand cursor, hovering the enabled control
// fades in a rounded background (radius 9, the border colour at half
// opacity) behind it over 0.12 s, at once under reduce motion; any other
// cursor never highlights. The highlight is painted before the control paints
// itself, so it suits controls that draw no hover panel of their own (plain
// buttons, rows). Clicks, scrolls and drags reach the control untouched.
class ControlCursor : public QObject {
  Q_OBJECT

 public:
  static constexpr double highlightRadius = 9.0;
  static constexpr double hoverOpacity = 0.5;

  // Gives `control` the cursor; applying again to the same control updates it.
  // The returned object is a child of the control and lives as long as it.
  static ControlCursor* apply(QWidget* control, Qt::CursorShape cursor, bool highlight);

  // The modifier applied to `control`, if any.
  static ControlCursor* of(const QWidget* control);

  QWidget* control() const { return control_; }
  Qt::CursorShape cursorShape() const { return cursor_; }
  bool highlight() const { return highlight_; }
  bool hovering() const { return hovering_; }

  // The cursor the control shows now: the chosen one while enabled, else the arrow.
  Qt::CursorShape effectiveCursor() const;

  // Whether this control ever draws a highlight (highlight on, pointing hand).
  bool drawsHighlight() const;

  // The opacity of the highlight being painted now, 0 to hoverOpacity.
  double highlightOpacity() const { return opacity_; }

 signals:
  // The pointer entered or left the control.
  void hoveringChanged(bool hovering);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit ControlCursor(QWidget* control);
  void update(Qt::CursorShape cursor, bool highlight);
  void setHovering(bool hovering);
  void refresh(bool animate);

  QWidget* control_;
  Qt::CursorShape cursor_ = Qt::ArrowCursor;
  bool highlight_ = false;
  bool hovering_ = false;
  double opacity_ = 0.0;
  QVariantAnimation* fade_;
};

// Where control cursors and the graph canvas agree on the pointer. Qt shows
// the cursor of the widget under the pointer, and controls over the canvas are
// sibling widgets above it, so only two decisions remain shared: which control
// region lies under a point, and that a running canvas drag shows the closed
// hand over everything, controls included.
namespace ControlCursorRegions {

// The cursor of the first visible control region (in order of registration)
// of `window` that contains `point` (window coordinates); none when no control
// lies there.
std::optional<Qt::CursorShape> cursor(const QWidget* window, QPoint point);

// The canvas starts or ends a pointer drag: while one runs, the closed hand is
// shown everywhere in the application.
void setCanvasDragging(bool dragging);
bool canvasDragging();

}  // namespace ControlCursorRegions

}  // namespace sylvarin
