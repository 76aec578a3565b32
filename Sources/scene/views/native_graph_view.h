#pragma once

#include "scene/frame_driver.h"
#include "scene/graph_scene.h"
#include "scene/scene_renderer.h"

#include <QHash>
#include <QMenu>
#include <QPointer>
#include <QWidget>

#include <memory>

class QAccessibleInterface;

namespace sylvarin {

class GraphCardAccessible;

// The one widget through which the graph scene reaches the screen: it runs
// the frame loop, paints the scene, turns mouse, wheel, pinch and keys into
// the scene's gestures and commands, pops up the card and group menus, picks
// the pointer cursor and shows the cards in view to assistive technologies.
// The graph page makes one per appearance; the scene outlives every view.
//
// A Qt point (x, y) from the top-left is the scene point (x, H − y); only
// `magnify` takes the top-left point itself.
class NativeGraphView : public QWidget {
  Q_OBJECT

 public:
  explicit NativeGraphView(GraphScene& scene, QWidget* parent = nullptr, const Clock& clock = Clock::system());
  ~NativeGraphView() override;

  GraphScene& scene() const { return scene_; }
  FrameDriver& frameDriver() { return driver_; }
  RasterSceneRenderer& renderer() { return renderer_; }
  bool sHeld() const { return sHeld_; }
  bool pointerDragging() const { return pointerDragging_; }
  // The menu popped up last, while it is open.
  QMenu* lastMenu() const { return lastMenu_; }
  // Shows a built menu at a global point (the view owns the menu, which
  // deletes itself when closed); tests look at the menu instead.
  std::function<void(QMenu*, QPoint)> showMenu = [](QMenu* menu, QPoint at) { menu->popup(at); };

  // Abandons a gesture in progress: the window or the application lost focus,
  // the view lost keyboard focus or went away, or Escape.
  void pointerInterruption();
  // Sets the cursor for a point in this widget's coordinates.
  void updateCursor(QPoint point);

  // The scene point of a widget point.
  Point scenePoint(QPointF widgetPoint) const;
  // A scene rectangle (origin bottom-left) in global screen coordinates; the
  // zero rectangle while the view is in no window.
  QRect screenRect(const Rect& sceneRect) const;

  // Accessibility: the card elements (kept per id while their card is in
  // view) followed by the group label elements (kept per group id while their
  // label shows); the list is brought up to date on every call.
  QList<QAccessibleInterface*> accessibleChildren();
  // The list as the last call left it, without bringing it up to date.
  const QList<QAccessibleInterface*>& currentAccessibleChildren() const { return elements_; }
  bool accessibleChildrenBuilt() const { return elementsBuilt_; }

  // Builds a menu from the graph's menu values.
  static QMenu* buildMenu(const ActionMenu& items, QWidget* parent);

 public slots:
  void undo();
  void redo();
  void selectAll();

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;

 private:
  void frame(double t);
  void followPause();
  void tab(bool backwards);
  void popUp(const ActionMenu& menu, QPoint global);
  void setDragging(bool dragging);
  void requestPaint(const QRegion& part);

  GraphScene& scene_;
  FrameDriver driver_;
  RasterSceneRenderer renderer_;
  bool sHeld_ = false;
  bool pointerDragging_ = false;
  bool concealed_ = false;
  double ratio_ = 0;
  QHash<QString, QAccessibleInterface*> accessibilityNodes_;
  QHash<QString, QAccessibleInterface*> groupElements_;
  QList<QAccessibleInterface*> elements_;
  bool elementsBuilt_ = false;
  QPointer<QMenu> lastMenu_;
};

}  // namespace sylvarin
