/*
 * Gives scene tests a GraphScene whose time and background painting move only when the test moves
 * them. SceneFixture builds the scene, installs a SceneCalls recorder, loads the items and runs a
 * first frame. From there a test sends input at points computed by at(), advances with frame(),
 * runs the waiting jobs in painters and reads the outcome from calls or from the scene.
 */
#pragma once

#include "scene/graph_scene.h"

#include "manual_executor.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

namespace sylvarin::testing {

// Every callback of a scene, recorded.
struct SceneCalls {
  QStringList opened;
  QList<QSet<QString>> groupSelections;
  int undos = 0;
  int redos = 0;
  struct Drop {
    QString entity, varrow;
    QPointF point;
  };
  QList<Drop> membershipDrops;
  QList<std::pair<QString, QSet<QString>>> groupDrops;
  QList<QList<GraphItem>> moves;
  QList<QList<QString>> visibles;
  QStringList evicted;
  QList<Camera> cameras;
  QStringList menus;

  // The callbacks capture this, so the recorder must stay at the same address for as long as the
  // scene may call them.
  void install(GraphScene& scene) {
    scene.open = [this](const QString& id) { opened.append(id); };
    scene.groupSelection = [this](const QSet<QString>& ids) { groupSelections.append(ids); };
    scene.undo = [this] { ++undos; };
    scene.redo = [this] { ++redos; };
    scene.membershipDrop = [this](const QString& e, const QString& v, QPointF p) { membershipDrops.append({e, v, p}); };
    scene.groupDrop = [this](const QString& g, const QSet<QString>& ids) { groupDrops.append({g, ids}); };
    // The camera passed along with the moved items is not recorded.
    scene.moved = [this](const QList<GraphItem>& items, const Camera&) { moves.append(items); };
    scene.visible = [this](const QList<QString>& ids) { visibles.append(ids); };
    scene.logoEvicted = [this](const QString& id) { evicted.append(id); };
    scene.changedCamera = [this](const Camera& c) { cameras.append(c); };
  }
};

inline GraphItem card(const QString& id, GraphItem::Kind kind, const QString& parent, Rect frame,
                      std::optional<Size> caption = std::nullopt) {
  GraphItem item;
  item.id = id;
  // The upper-case name, "E1" for "e1", lets a test tell a card's name from its id.
  item.name = id.toUpper();
  item.kind = kind;
  item.parent = parent;
  item.frame = frame;
  item.captionSize = caption;
  item.stage = QStringLiteral("prospects");
  return item;
}

// A small workspace at zoom 1, camera at the origin, in an 1100 × 800 scene:
// the root, two varrows and entities under them.
//   root  (450, 0, 200×60)
//   v1    (100, 200, 180×50)   v2 (700, 200, 180×50)
//   e1 (100, 400)  e2 (300, 400)  e3 (500, 400) under v1, 170×140
//   e4 (700, 400) under v2
inline QList<GraphItem> sampleItems() {
  using K = GraphItem::Kind;
  return {
      card("wendrel", K::root, QString(), Rect(450, 0, 200, 60), Size{200, 60}),
      card("v1", K::varrow, "wendrel", Rect(100, 200, 180, 50), Size{180, 50}),
      card("v2", K::varrow, "wendrel", Rect(700, 200, 180, 50), Size{180, 50}),
      card("e1", K::entity, "v1", Rect(100, 400, 170, 140)),
      card("e2", K::entity, "v1", Rect(300, 400, 170, 140)),
      card("e3", K::entity, "v1", Rect(500, 400, 170, 140)),
      card("e4", K::entity, "v2", Rect(700, 400, 170, 140)),
  };
}

// A scene over a manual clock and manual painters, fed with the sample.
struct SceneFixture {
  // Members are destroyed in reverse order, so the executor and the clock, declared before the
  // scene that is given them, outlive it.
  ManualExecutor painters;
  ManualClock forestClock;  // the terrain's zoom watch
  double t = 100;
  std::unique_ptr<GraphScene> scene;
  SceneCalls calls;

  explicit SceneFixture(QList<GraphItem> items = sampleItems(), Camera camera = {0, 0, 1}) {
    scene = std::make_unique<GraphScene>(QSizeF(1100, 800), painters, nullptr, forestClock);
    // Reads t at each call, so a test can add to t between pointer events without drawing a frame.
    scene->cameraClock = [this] { return t; };
    scene->backingScale = 1;
    // Installed before replace, so callbacks made during the first load are recorded too.
    calls.install(*scene);
    scene->replace(items, camera);
    frame();
  }
  // With no advance the scene is updated again at the same moment, which takes in finished jobs
  // without moving animations on.
  void frame(double advance = 0) {
    t += advance;
    scene->update(t);
  }
  // The scene point over a world point.
  Point at(double wx, double wy) const {
    const Camera& c = scene->cameraState;
    // World y grows downwards and scene y upwards, hence the subtraction from the height. With
    // camera {20, 30, 0.5}, world (385, 470) gives x = 20 + 192.5 = 212.5 and y = 800 - 30 - 235 =
    // 535.
    return {c.x + wx * c.zoom, scene->size().height() - c.y - wy * c.zoom};
  }
  const GraphItem& item(const QString& id) const { return scene->items()[scene->itemByID.value(id)]; }
};

}  // namespace sylvarin::testing
