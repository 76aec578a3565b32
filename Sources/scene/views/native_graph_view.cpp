#include "scene/views/native_graph_view.h"

#include "ui/control_cursor.h"
#include "ui/long_text.h"
#include "ui/mnemonic_text.h"
#include "graph/graph_camera.h"
#include "platform/heap_retention.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QWheelEvent>
#include <QWindow>

#include <cmath>

namespace sylvarin {

// A pressable element of the graph: a card in view or a group label. It holds
// the view weakly, so an element kept by an assistive technology keeps no
// dismantled view alive.
class GraphCardAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  GraphCardAccessible(NativeGraphView* view, QString name, std::function<void(NativeGraphView&)> invoke)
      : view_(view), name_(std::move(name)), invoke_(std::move(invoke)) {}

  void setFrame(const QRect& frame) { frame_ = frame; }
  void setName(const QString& name) { name_ = name; }
  void setInvoke(std::function<void(NativeGraphView&)> invoke) { invoke_ = std::move(invoke); }

  bool isValid() const override { return !view_.isNull(); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override {
    return view_ ? QAccessible::queryAccessibleInterface(view_.data()) : nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QString text(QAccessible::Text t) const override { return t == QAccessible::Name ? name_ : QString(); }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override { return frame_; }
  QAccessible::Role role() const override { return QAccessible::Button; }
  QAccessible::State state() const override {
    QAccessible::State s;
    s.focusable = true;
    return s;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }

  QStringList actionNames() const override { return {pressAction()}; }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }
  void doAction(const QString& action) override {
    if (action == pressAction() && view_ && invoke_) invoke_(*view_);
  }

 private:
  QPointer<NativeGraphView> view_;
  QString name_;
  QRect frame_;
  std::function<void(NativeGraphView&)> invoke_;
};

namespace {

// The view itself: a group named "Graph" whose children are its elements.
class GraphViewAccessible final : public QAccessibleWidget {
 public:
  explicit GraphViewAccessible(NativeGraphView* view) : QAccessibleWidget(view, QAccessible::Grouping) {}
  NativeGraphView* view() const { return static_cast<NativeGraphView*>(widget()); }
  QString text(QAccessible::Text t) const override {
    return t == QAccessible::Name ? QStringLiteral("Graph") : QAccessibleWidget::text(t);
  }
  // The list is built in one place, the view; every query below reads the
  // elements the view holds now, so no element served here was freed by a
  // rebuild in between (Tab rebuilds it too).
  int childCount() const override { return int(view()->accessibleChildren().size()); }
  QAccessibleInterface* child(int index) const override {
    const auto& list = current();
    return index >= 0 && index < list.size() ? list[index] : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return current().indexOf(const_cast<QAccessibleInterface*>(child));
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    for (QAccessibleInterface* c : view()->accessibleChildren())
      if (c->rect().contains(x, y)) return c;
    return nullptr;
  }

 private:
  const QList<QAccessibleInterface*>& current() const {
    if (!view()->accessibleChildrenBuilt()) view()->accessibleChildren();
    return view()->currentAccessibleChildren();
  }
};

QAccessibleInterface* graphViewAccessible(const QString&, QObject* object) {
  if (auto* view = qobject_cast<NativeGraphView*>(object)) return new GraphViewAccessible(view);
  return nullptr;
}

void forget(QAccessibleInterface* element) {
  QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(element));
}

}  // namespace

NativeGraphView::NativeGraphView(GraphScene& scene, QWidget* parent, const Clock& clock)
    : QWidget(parent), scene_(scene), driver_(clock) {
  static const bool installed = [] {
    QAccessible::installFactory(graphViewAccessible);
    return true;
  }();
  (void)installed;
  setObjectName(QStringLiteral("graphView"));
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_AcceptTouchEvents, false);
  setAccessibleName(QStringLiteral("Graph"));
  setCursor(Qt::OpenHandCursor);
  grabGesture(Qt::PinchGesture);

  driver_.step = [this](double t) { frame(t); };
  driver_.revision = [this] { return scene_.tree().revision(); };
  // Only what changed is painted again; the window keeps the rest (at rest
  // in forest mode a few swaying trees, not the whole view).
  driver_.present = [this] { requestPaint(renderer_.damage(scene_.tree(), devicePixelRatioF())); };
  driver_.animating = [this] { return scene_.animating(); };
  driver_.quiet = [this](double t) { return scene_.restFor(t); };
  connect(&scene_, &GraphScene::changed, this, [this] { driver_.wake(); });
  connect(&scene_, &GraphScene::pausedChanged, this, [this] { followPause(); });
  // Left alone, the view keeps only the pictures of what it shows.
  connect(&ProgramQuiet::instance(), &ProgramQuiet::cameQuiet, this, [this] {
    renderer_.dropUnshown();
    scene_.dropUnshownPictures();
  });
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive) pointerInterruption();
  });
  scene_.backingScale = devicePixelRatioF();
}

NativeGraphView::~NativeGraphView() {
  pointerInterruption();
  scene_.backingScale.reset();
  for (QAccessibleInterface* element : accessibilityNodes_) forget(element);
  for (QAccessibleInterface* element : groupElements_) forget(element);
}

// A minimised window's widgets stay visible to Qt; the spontaneous hide that
// minimising sends pauses the frames until the window is shown again.
void NativeGraphView::followPause() { driver_.setPaused(scene_.paused() || !isVisible() || concealed_); }

void NativeGraphView::frame(double t) {
  const double ratio = devicePixelRatioF();
  if (ratio != ratio_) {
    // A new pixel ratio: admit and draw everything again at its density.
    ratio_ = ratio;
    scene_.backingScale = ratio;
    scene_.admitted = Rect::null();
    scene_.dirty = true;
    driver_.invalidate();
  }
  scene_.update(t);
}

Point NativeGraphView::scenePoint(QPointF p) const { return {p.x(), height() - p.y()}; }

QRect NativeGraphView::screenRect(const Rect& r) const {
  if (!window() || !window()->windowHandle()) return QRect();
  const QRectF local(r.minX(), height() - r.maxY(), r.width, r.height);
  return QRectF(mapToGlobal(local.topLeft()), local.size()).toAlignedRect();
}

void NativeGraphView::paintEvent(QPaintEvent* event) {
  // A new pixel ratio (the window went to another screen) is taken up by the
  // next frame, even with the frames at rest.
  if (devicePixelRatioF() != ratio_) driver_.invalidate();
  QPainter p(this);
  renderer_.render(p, scene_.tree(), devicePixelRatioF(), event->region());
  p.end();
  // A zoom shown through scaled tiles is drawn sharp on a later frame, even
  // when nothing else changes by then.
  if (renderer_.settling()) driver_.invalidate();
  // The tree moved on outside the part asked for: that part next.
  requestPaint(renderer_.leftover());
}

// A part the renderer would draw whole under its clip (most of the view) is
// asked for as the whole view: under a clip of many rectangles the raster
// engine draws every picture through spans, handed to its painting threads
// and waited for, at several times the processor time of a plain copy.
void NativeGraphView::requestPaint(const QRegion& asked) {
  // Only what shows: a part of the view its parent cuts off (a window larger
  // than the screen) is never painted, and what changed there would stay
  // asked for, making every later part larger.
  const QRegion part = asked.intersected(visibleRegion());
  if (part.isEmpty()) return;
  if (RasterSceneRenderer::drawnWhole(part, QSizeF(size())))
    update();
  else
    update(part);
}

void NativeGraphView::resizeEvent(QResizeEvent*) {
  scene_.setSize(QSizeF(width(), height()));
  driver_.invalidate();
}

void NativeGraphView::showEvent(QShowEvent*) {
  concealed_ = false;
  scene_.setSize(QSizeF(width(), height()));
  followPause();
  driver_.invalidate();
}

void NativeGraphView::hideEvent(QHideEvent*) {
  concealed_ = true;
  pointerInterruption();
  driver_.setPaused(true);
  renderer_.evict();
}

void NativeGraphView::focusOutEvent(QFocusEvent* event) {
  pointerInterruption();
  QWidget::focusOutEvent(event);
}

void NativeGraphView::setDragging(bool dragging) {
  pointerDragging_ = dragging;
  ControlCursorRegions::setCanvasDragging(dragging);
}

void NativeGraphView::pointerInterruption() {
  const bool wasDragging = pointerDragging_;
  sHeld_ = false;
  setDragging(false);
  scene_.cancelPointer();
  if (wasDragging) setCursor(Qt::ArrowCursor);
}

void NativeGraphView::updateCursor(QPoint point) {
  Qt::CursorShape shape;
  const Point p = scenePoint(point);
  if (pointerDragging_) {
    shape = Qt::ClosedHandCursor;
  } else if (const auto control = ControlCursorRegions::cursor(window(), mapTo(window(), point))) {
    shape = *control;
  } else if (scene_.hitGroup(p) || scene_.hit(p)) {
    shape = Qt::PointingHandCursor;
  } else {
    shape = Qt::OpenHandCursor;
  }
  if (cursor().shape() != shape) setCursor(shape);
}

bool NativeGraphView::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::WindowDeactivate:
      pointerInterruption();
      break;
    case QEvent::KeyPress: {
      auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
        scene_.stopCameraMotion(true);
        tab(key->key() == Qt::Key_Backtab || (key->modifiers() & Qt::ShiftModifier));
        return true;
      }
      break;
    }
    case QEvent::ShortcutOverride: {
      // The graph's own Command keys go through its key table first, so a
      // running zoom stops as with every other key.
      auto* key = static_cast<QKeyEvent*>(event);
      if ((key->modifiers() & Qt::ControlModifier) && (key->key() == Qt::Key_Z || key->key() == Qt::Key_A)) {
        event->accept();
        return true;
      }
      break;
    }
    case QEvent::NativeGesture: {
      auto* gesture = static_cast<QNativeGestureEvent*>(event);
      if (gesture->gestureType() == Qt::ZoomNativeGesture) {
        scene_.magnify(1 + gesture->value(), gesture->position(), false);
        return true;
      }
      break;
    }
    default:
      break;
  }
  return QWidget::event(event);
}

// Tab is the graph's own until the focus walks off either end; then Qt's
// focus chain takes over.
void NativeGraphView::tab(bool backwards) {
  if (const auto id = scene_.focusNext(backwards)) {
    const auto list = accessibleChildren();
    int index = -1;
    for (int i = 0; i < list.size(); ++i)
      if (accessibilityNodes_.value(*id) == list[i]) index = i;
    if (QAccessibleInterface* view = QAccessible::queryAccessibleInterface(this); view && index >= 0) {
      QAccessibleEvent focus(view, QAccessible::Focus);
      focus.setChild(index);
      QAccessible::updateAccessibility(&focus);
    }
    return;
  }
  QWidget::focusNextPrevChild(!backwards);
}

void NativeGraphView::mousePressEvent(QMouseEvent* event) {
  const Point p = scenePoint(event->position());
  if (event->button() == Qt::LeftButton) {
    setFocus(Qt::MouseFocusReason);
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    const bool control = event->modifiers() & Qt::ControlModifier;
    scene_.pointerDown(p, shift, sHeld_ && shift, control);
    return;
  }
  if (event->button() == Qt::RightButton) {
    scene_.stopCameraMotion(true);
    const QPoint global = event->globalPosition().toPoint();
    if (const auto group = scene_.hitGroup(p); group && scene_.groupMenuBuilder) {
      popUp(scene_.groupMenuBuilder(*group), global);
      return;
    }
    if (const auto card = scene_.hit(p); card && scene_.contextMenuBuilder) popUp(scene_.contextMenuBuilder(card->id), global);
    return;
  }
  QWidget::mousePressEvent(event);
}

void NativeGraphView::mouseMoveEvent(QMouseEvent* event) {
  // A press the scene ignored (a drop still being committed) starts no drag:
  // no closed hand, and the wheel still zooms.
  if ((event->buttons() & Qt::LeftButton) && scene_.pointerIsDown) {
    setDragging(true);
    setCursor(Qt::ClosedHandCursor);
    scene_.pointerDragged(scenePoint(event->position()));
    return;
  }
  if (!isActiveWindow()) return;
  scene_.hover(scenePoint(event->position()));
  updateCursor(event->position().toPoint());
}

void NativeGraphView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  scene_.pointerUp(scenePoint(event->position()));
  setDragging(false);
  updateCursor(event->position().toPoint());
}

void NativeGraphView::leaveEvent(QEvent* event) {
  scene_.hover(std::nullopt);
  QWidget::leaveEvent(event);
}

void NativeGraphView::wheelEvent(QWheelEvent* event) {
  event->accept();
  if (pointerDragging_) return;
  // A touchpad's pixel deltas zoom by e^(0.002 per pixel). A wheel sends
  // 120 units of angle a notch, with no acceleration here, so the scale for
  // precise deltas would take a hundred notches across the zoom range: a
  // notch zooms by the zoom buttons' step instead (a high-resolution wheel's
  // part-notches by that share of it).
  double factor;
  if (!event->pixelDelta().isNull()) {
    factor = std::exp(event->pixelDelta().y() * 0.002);
  } else {
    factor = std::pow(GraphCamera::zoomStep, event->angleDelta().y() / 120.0);
  }
  if (factor == 1) return;
  scene_.magnify(factor, event->position(), true);
}

void NativeGraphView::keyPressEvent(QKeyEvent* event) {
  scene_.stopCameraMotion(true);
  const auto mods = event->modifiers();
  const bool shift = mods & Qt::ShiftModifier;
  const bool command = mods & Qt::ControlModifier;
  const int key = event->key();
  if (key == Qt::Key_S) {
    sHeld_ = true;
    return;
  }
  if (command && key == Qt::Key_Z) {
    if (shift) {
      if (scene_.redo) scene_.redo();
    } else if (scene_.undo) {
      scene_.undo();
    }
    return;
  }
  if (command && key == Qt::Key_A) {
    scene_.selectVisible();
    return;
  }
  switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (scene_.focusedID && scene_.open) scene_.open(*scene_.focusedID);
      return;
    case Qt::Key_Space:
      if (shift) {
        scene_.toggleFocused();
      } else if (scene_.focusedID && scene_.open) {
        scene_.open(*scene_.focusedID);
      }
      return;
    case Qt::Key_Escape:
      pointerInterruption();
      scene_.clearSelection();
      return;
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down: {
      const double step = shift ? 120 : 24;
      const double dx = key == Qt::Key_Left ? -step : key == Qt::Key_Right ? step : 0;
      const double dy = key == Qt::Key_Up ? -step : key == Qt::Key_Down ? step : 0;
      scene_.moveFocused(dx, dy, shift);
      return;
    }
    default:
      QWidget::keyPressEvent(event);
  }
}

void NativeGraphView::keyReleaseEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_S) {
    if (!event->isAutoRepeat()) sHeld_ = false;
    return;
  }
  // The modifier keys themselves: letting go of Control ends an attach drag
  // (the card goes back), letting go of Shift completes a branch drag.
  if (key == Qt::Key_Control && scene_.attachmentGesture) {
    scene_.cancelPointer();
  } else if (key == Qt::Key_Shift && scene_.branchGesture) {
    scene_.pointerUp(std::nullopt);
  }
  QWidget::keyReleaseEvent(event);
}

void NativeGraphView::undo() {
  if (scene_.undo) scene_.undo();
}

void NativeGraphView::redo() {
  if (scene_.redo) scene_.redo();
}

void NativeGraphView::selectAll() { scene_.selectVisible(); }

QMenu* NativeGraphView::buildMenu(const ActionMenu& items, QWidget* parent) {
  auto* menu = new QMenu(parent);
  for (const ActionMenuItem& item : items) {
    if (item.separator) {
      menu->addSeparator();
    } else if (!item.submenu.isEmpty() || !item.performAction) {
      // An item without an action of its own is a submenu, an empty one too
      // (an entity whose varrow is the only one has nowhere to move).
      QMenu* sub = buildMenu(item.submenu, menu);
      // Titles name entities and varrows, of any length: a menu measures them whole.
      sub->setTitle(withoutMnemonics(LongText::labelText(item.title)));
      sub->setEnabled(item.enabled);
      menu->addMenu(sub);
    } else {
      QAction* action = menu->addAction(withoutMnemonics(LongText::labelText(item.title)));
      action->setEnabled(item.enabled);
      const auto perform = item.performAction;
      QObject::connect(action, &QAction::triggered, menu, [perform] {
        if (perform) perform();
      });
    }
  }
  return menu;
}

void NativeGraphView::popUp(const ActionMenu& items, QPoint global) {
  if (items.isEmpty()) return;
  QMenu* menu = buildMenu(items, this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  lastMenu_ = menu;
  if (showMenu) showMenu(menu, global);
}

QList<QAccessibleInterface*> NativeGraphView::accessibleChildren() {
  const QList<GraphItem> shown = scene_.accessibleItems();
  QSet<QString> ids;
  for (const GraphItem& item : shown) ids.insert(item.id);
  for (auto it = accessibilityNodes_.begin(); it != accessibilityNodes_.end();) {
    if (ids.contains(it.key())) {
      ++it;
      continue;
    }
    forget(it.value());
    it = accessibilityNodes_.erase(it);
  }
  QList<QAccessibleInterface*> list;
  for (const GraphItem& item : shown) {
    auto* element = static_cast<GraphCardAccessible*>(accessibilityNodes_.value(item.id));
    if (!element) {
      element = new GraphCardAccessible(this, item.name, {});
      QAccessible::registerAccessibleInterface(element);
      accessibilityNodes_.insert(item.id, element);
    }
    element->setName(item.name);
    element->setFrame(screenRect(scene_.screenFrame(item)));
    const QString id = item.id;
    element->setInvoke([id](NativeGraphView& view) {
      if (view.scene().open) view.scene().open(id);
    });
    list.append(element);
  }
  // Group label elements are kept per group id while their label shows, so
  // an element handed out stays valid until its label leaves the view; the
  // press selects the group as it was at this query.
  QHash<QString, QAccessibleInterface*> groups;
  const Rect bounds(0, 0, width(), height());
  for (const GraphGroup& group : scene_.groups) {
    const Rect label = scene_.groupLabelFrame(group);
    if (!label.intersects(bounds) || groups.contains(group.id)) continue;
    auto* element = static_cast<GraphCardAccessible*>(groupElements_.take(group.id));
    if (!element) {
      element = new GraphCardAccessible(this, QString(), {});
      QAccessible::registerAccessibleInterface(element);
    }
    element->setName(QStringLiteral("Select group ") + group.name);
    element->setInvoke([group](NativeGraphView& view) { view.scene().selectGroup(group); });
    element->setFrame(screenRect(label));
    groups.insert(group.id, element);
    list.append(element);
  }
  for (QAccessibleInterface* old : groupElements_) forget(old);
  groupElements_ = std::move(groups);
  elements_ = list;
  elementsBuilt_ = true;
  return list;
}

}  // namespace sylvarin
