// Forest mode of the graph scene: frame time of update and render into
// 1100 × 800 at pixel ratios 1 and 2 over 500 cards with motion on, along a
// scripted path of pans and animated zooms once the terrain has settled (and at
// ratio 2 the same path over open country, where clouds lie), and the same over
// an owner's large book of business (3,600 entities) from its first view; then
// the CPU the page costs at rest. The baseline steps the scene at 60 Hz by hand
// and repaints only when it changed (motion on, then off); the page itself is a
// shown graph view with its own frame driver and the event loop running, over
// the 500 cards at their zoom and over a workspace of the demo's shape (a root,
// 4 varrows, 36 entities) at the zoom that fits it, in forest mode with motion
// on and off and as the plain graph, and over open country with clouds drifting
// over the view; and the large book at its first view and over open country.
// The process runs on two cores (the painting pool is sized by that). Reports
// p95 as a ratio to one frame at 30 Hz (33 ms) and at 60 Hz (16.7 ms, the aim),
// with each phase's frames (pan, coast, zoom out, zoom in) and how many of them
// overran 16.7 ms, and CPU seconds per wall second at rest, with its ratio to
// the baseline and to the aim.
#include "graph/graph_camera.h"
#include "ui/type_scale.h"
#include "scene_bench_support.h"
#include "scene/forest_terrain_layer.h"
#include "scene/graph_scene.h"
#include "scene/views/native_graph_view.h"
#include "scene/painting_pool.h"
#include "scene/scene_renderer.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace sylvarin;

namespace {

double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

struct Page {
  GraphScene scene{QSizeF(1100, 800)};
  RasterSceneRenderer renderer;
  QImage target;
  qreal ratio;
  std::uint64_t drawn = ~0ull;
  int renders = 0;

  explicit Page(qreal r, Camera camera = Camera{-400, 0, 0.5}, const QList<GraphItem>& items = bench::sceneWorkspace())
      : ratio(r) {
    target = QImage(QSize(1100, 800) * r, QImage::Format_ARGB32_Premultiplied);
    target.setDevicePixelRatio(r);
    scene.backingScale = r;
    scene.replace(items, camera);
    scene.motion = true;
    scene.setForest(true);
  }
  // One frame at time t; renders when the scene changed (as the view does).
  double frame(double t, bool always) {
    QElapsedTimer timer;
    timer.start();
    scene.update(t);
    if (always || scene.tree().revision() != drawn) {
      drawn = scene.tree().revision();
      ++renders;
      QPainter p(&target);
      renderer.render(p, scene.tree(), ratio);
    }
    const double ms = timer.nsecsElapsed() / 1e6;
    QCoreApplication::processEvents();
    return ms;
  }
  // Frames until every background job is done and the terrain is complete.
  void settle() {
    for (int i = 0; i < 2000; ++i) {
      frame(monotonic(), false);
      PaintingPool::instance().waitForDone();
      QCoreApplication::processEvents();
      const auto* terrain = scene.terrain();
      bool complete = terrain->pending().isEmpty() && !terrain->required().isEmpty();
      for (const auto& key : terrain->required()) complete = complete && terrain->shown(key);
      if (complete && scene.atlas && scene.pendingRaster.isEmpty() && i > 30) break;
      QThread::msleep(2);
    }
  }
};

// Open country far to the upper left of the cards, where clouds drift over
// the view (none come near the cards).
const Camera openCountry{8000, 5000, 0.5};

void frames(qreal ratio, const Camera& camera = Camera{-400, 0, 0.5}, const char* label = "",
            const QList<GraphItem>& items = bench::sceneWorkspace()) {
  Page page(ratio, camera, items);
  page.settle();
  std::vector<double> times;
  // Each phase's frames, for where the slow ones fall.
  std::vector<std::pair<const char*, std::vector<double>>> phases;
  const char* phase = "";
  int clouds = 0;
  auto step = [&] {
    times.push_back(page.frame(monotonic(), true));
    if (phases.empty() || phases.back().first != phase) phases.push_back({phase, {}});
    phases.back().second.push_back(times.back());
    clouds = std::max(clouds, page.scene.clouds()->cloudCount());
    QThread::usleep(1000);  // workers get their turn, as between real frames
  };
  GraphScene& scene = page.scene;
  phase = "pan";
  const Point start = bench::panStart(scene, Point{1050, 50});
  scene.pointerDown(start, false, false, false);
  for (int i = 0; i < 120; ++i) {
    scene.pointerDragged(Point{start.x - i * 6, start.y + i * 2});
    step();
  }
  scene.pointerUp(std::nullopt);
  phase = "coast";
  for (int i = 0; i < 30; ++i) step();
  for (int round = 0; round < 2; ++round) {
    phase = "zoom out";
    scene.magnify(0.3 / scene.cameraState.zoom, QPointF(550, 400), true);
    for (int i = 0; i < 40; ++i) step();
    phase = "zoom in";
    scene.magnify(0.9 / scene.cameraState.zoom, QPointF(550, 400), true);
    for (int i = 0; i < 40; ++i) step();
  }
  phase = "pan";
  const Point back = bench::panStart(scene, Point{100, 700});
  scene.pointerDown(back, false, false, false);
  for (int i = 0; i < 90; ++i) {
    scene.pointerDragged(Point{back.x + i * 8, back.y - i * 4});
    step();
  }
  scene.pointerUp(std::nullopt);
  phase = "coast";
  for (int i = 0; i < 30; ++i) step();
  const double p50 = bench::percentile(times, 0.5), p95 = bench::percentile(times, 0.95);
  std::map<std::string, std::vector<double>> byPhase;
  for (const auto& [name, ms] : phases) byPhase[name].insert(byPhase[name].end(), ms.begin(), ms.end());
  for (const auto& [name, ms] : byPhase)
    std::printf("  %s: %zu frames, p50 %.2f ms, p95 %.2f ms, max %.2f ms, over 16.7 ms: %td\n", name.c_str(),
                ms.size(), bench::percentile(ms, 0.5), bench::percentile(ms, 0.95),
                *std::max_element(ms.begin(), ms.end()),
                std::count_if(ms.begin(), ms.end(), [](double v) { return v > 16.7; }));
  std::printf("  kept pictures: tiles peak %.1f MiB, card textures %.1f MiB, sway steps peak %.1f MiB, "
              "cloud blocks peak %.1f MiB; at most %d clouds near the view\n",
              page.renderer.peakTileBytes() / 1048576.0, scene.cardTextures.totalCost() / 1048576.0,
              page.renderer.peakStepBytes() / 1048576.0, scene.clouds()->peakBytes() / 1048576.0, clouds);
  std::printf("pixel ratio %.0f%s: %zu frames, p50 %.2f ms, p95 %.2f ms, max %.2f ms; "
              "p95 / 33 ms (30 Hz) = %.2f, p95 / 16.7 ms (60 Hz) = %.2f\n",
              ratio, label, times.size(), p50, p95, *std::max_element(times.begin(), times.end()), p95 / 33.3,
              p95 / 16.7);
}

double idle(bool motion) {
  Page page(1);
  page.scene.motion = motion;
  page.settle();
  const double wall0 = monotonic(), cpu0 = cpuSeconds();
  const int renders0 = page.renders;
  double next = wall0;
  while (monotonic() - wall0 < 10) {
    next += 1.0 / 60;
    page.frame(monotonic(), false);
    const double wait = next - monotonic();
    if (wait > 0) QThread::usleep(static_cast<unsigned long>(wait * 1e6));
  }
  const double wall = monotonic() - wall0, cpu = cpuSeconds() - cpu0;
  std::printf("baseline, forest scene stepped at 60 Hz at rest, motion %s: %.3f CPU seconds per wall second "
              "over %.1f s, %d frames drawn\n",
              motion ? "on" : "off", cpu / wall, wall, page.renders - renders0);
  return cpu / wall;
}

// A workspace of the demo's shape: the root above four varrows, nine entities
// in a block of three under each, spread as the demo arrangement spreads them.
QList<GraphItem> demoWorkspace() {
  QList<GraphItem> items;
  GraphItem root;
  root.id = QStringLiteral("wendrel");
  root.name = QStringLiteral("Northwind");
  root.kind = GraphItem::Kind::root;
  root.frame = Rect(1748, 100, 220, 64);
  root.captionSize = Size{220, 64};
  items.append(root);
  for (int v = 0; v < 4; ++v) {
    GraphItem varrow;
    varrow.id = QStringLiteral("v%1").arg(v);
    varrow.name = QStringLiteral("Varrow %1").arg(v);
    varrow.kind = GraphItem::Kind::varrow;
    varrow.parent = root.id;
    varrow.frame = Rect(342 + v * 1180, 1400, 200, 56);
    varrow.captionSize = Size{200, 56};
    items.append(varrow);
    for (int e = 0; e < 9; ++e) {
      GraphItem entity;
      entity.id = QStringLiteral("e%1-%2").arg(v).arg(e);
      entity.name = QStringLiteral("Client %1 of varrow %2").arg(e).arg(v);
      entity.kind = GraphItem::Kind::entity;
      entity.parent = varrow.id;
      entity.frame = Rect(329 + v * 1180 + (e % 3) * 186, 2030 + (e / 3) * 156, 170, 140);
      entity.stage = QStringLiteral("prospects");
      items.append(entity);
    }
  }
  return items;
}

// A shown view over a scene at rest: the frame driver, the repaints it asks
// for and the painting of the window, with nothing touched. The camera is
// the one given, or the one that fits the workspace, or (`first`) the one a
// first sign-in shows: a large book does not fit at a readable zoom.
double viewAtRest(const char* label, const QList<GraphItem>& items, std::optional<Camera> camera, bool forest,
                  bool motion, bool first = false) {
  GraphScene scene{QSizeF(1100, 800)};
  scene.replace(items, camera.value_or(Camera{0, 0, 1}));
  QWidget window;
  window.resize(1100, 800);
  NativeGraphView view(scene, &window);
  view.setGeometry(0, 0, 1100, 800);
  window.show();
  QCoreApplication::processEvents();
  if (!camera && first)
    scene.showFirstView();
  else if (!camera)
    scene.fit(false);
  scene.motion = motion;
  scene.setForest(forest);
  // Until the textures, the forest images and the whole ground are in, then
  // two seconds more (a reveal, a zoom's settling).
  QElapsedTimer waited;
  waited.start();
  while (waited.elapsed() < 30000) {
    QEventLoop loop;
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
    const auto* terrain = scene.terrain();
    bool complete = !forest || (terrain->pending().isEmpty() && !terrain->required().isEmpty() && scene.atlas);
    if (forest)
      for (const auto& key : terrain->required()) complete = complete && terrain->shown(key);
    if (complete && scene.pendingRaster.isEmpty() && waited.elapsed() > 1000) break;
  }
  {
    QEventLoop loop;
    QTimer::singleShot(2000, &loop, &QEventLoop::quit);
    loop.exec();
  }
  const std::uint64_t presents0 = view.frameDriver().presents();
  const double wall0 = monotonic(), cpu0 = cpuSeconds();
  QEventLoop loop;
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  loop.exec();
  const double wall = monotonic() - wall0, cpu = cpuSeconds() - cpu0;
  // The share of the view the trees cover (their sprites' upright rectangles,
  // on a grid of 4-point cells): what redrawing only the swaying trees would
  // still redraw.
  const Camera& c = scene.cameraState;
  const int columns = 1100 / 4, rows = 800 / 4;
  std::vector<char> covered(std::size_t(columns * rows), 0);
  for (const auto& tree : scene.treeData) {
    const double r = tree.radius, w = 2 * r * c.zoom, h = 2.333 * r * c.zoom;
    const double x = c.x + tree.point.x * c.zoom - 0.5 * w;
    const double bottom = c.y + (tree.point.y + 0.65 * r) * c.zoom + 0.164 * h;  // from the top
    for (int j = std::max(0, int((bottom - h) / 4)); j < std::min(rows, int(bottom / 4) + 1); ++j)
      for (int i = std::max(0, int(x / 4)); i < std::min(columns, int((x + w) / 4) + 1); ++i)
        covered[std::size_t(j * columns + i)] = 1;
  }
  const double share = double(std::count(covered.begin(), covered.end(), 1)) / double(covered.size());
  std::printf("%s at rest (%s, motion %s, zoom %.2f, %lld trees covering %.0f%% of the view, %d clouds near it): "
              "%.5f CPU seconds per wall second over %.1f s, %llu frames presented\n",
              label, forest ? "forest" : "plain graph", motion ? "on" : "off", scene.cameraState.zoom,
              static_cast<long long>(scene.trees.size()), share * 100, scene.clouds()->cloudCount(), cpu / wall, wall,
              static_cast<unsigned long long>(view.frameDriver().presents() - presents0));
  return cpu / wall;
}

// After a wheel's zoom stops (three notches out, or in, over the workspace
// from its first view), how long until the view shows only
// pictures of the new scale (the clearings round the headers at their new
// size), frames paced at 60 Hz as the view's driver paces them; against
// drawing that view whole at once, straight, with no kept pictures.
void sharpening(qreal ratio, const QList<GraphItem>& items, const char* label) {
  const Camera first = GraphCamera::firstView(items, Size{1100, 800}).value_or(Camera{0, 0, 0.5});
  Page page(ratio, first, items);
  page.settle();
  GraphScene& scene = page.scene;
  std::vector<double> sharp, straight;
  for (int round = 0; round < 8; ++round) {
    const double factor = round % 2 ? GraphCamera::zoomStep : 1 / GraphCamera::zoomStep;
    double next = monotonic(), stopped = 0;
    Camera last = scene.cameraState;
    for (int frame = 0; frame < 600; ++frame) {
      if (frame < 9 && frame % 3 == 0) scene.magnify(factor, QPointF(550, 400), true);
      const double t = monotonic();
      page.frame(t, true);
      const Camera now = scene.cameraState;
      if (now.x != last.x || now.y != last.y || now.zoom != last.zoom || frame < 9) stopped = 0;
      else if (stopped == 0) stopped = t;
      last = now;
      if (stopped > 0 && !page.renderer.settling()) {
        sharp.push_back((t - stopped) * 1000);
        break;
      }
      next += 1.0 / 60;
      const double wait = next - monotonic();
      if (wait > 0) QThread::usleep(static_cast<unsigned long>(wait * 1e6));
    }
    RasterSceneRenderer whole;
    whole.setCaching(false);
    QPainter p(&page.target);
    QElapsedTimer timer;
    timer.start();
    whole.render(p, scene.tree(), ratio);
    straight.push_back(timer.nsecsElapsed() / 1e6);
  }
  if (sharp.empty()) {
    std::printf("pixel ratio %.0f, %s: no zoom came sharp within ten seconds\n", ratio, label);
    return;
  }
  const double p50 = bench::percentile(sharp, 0.5), most = *std::max_element(sharp.begin(), sharp.end());
  const double once = bench::percentile(straight, 0.5);
  std::printf("pixel ratio %.0f, sharp after a zoom stops (%s, %zu zooms of three notches): "
              "p50 %.0f ms, max %.0f ms; the view drawn whole at once %.1f ms; p50 / that = %.1f, "
              "max / 500 ms (the aim) = %.2f\n",
              ratio, label, sharp.size(), p50, most, once, p50 / once, most / 500);
}

// Until the next frame the event loop runs, as the view's does between its
// ticks: the painters' results come in and their queues start the next jobs
// meanwhile (a plain sleep held each queue to one round a frame).
void idleUntil(double deadline) {
  const int ms = int(std::ceil((deadline - monotonic()) * 1000));
  if (ms <= 0) return;
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

// A first sign-in as the owner meets it, the scene alone: from the
// workspace's arrival at its first view (the graph's part of a 1600x1000
// window at ratio 1, of 2400x1600 pixels at ratio 2), frames paced at 60 Hz
// as the view's driver paces them, until the first frame that shows cards
// (and how many of those in sight show their names in it: the rest are blank
// cards), every card in sight named, and the view whole (in forest mode the
// ground in sight painted at its level; every picture at its scale); then
// three wheel notches out and back in, and from each zoom's end until the
// view is whole again. Against the view drawn whole at once, straight.
struct Arrival {
  double cards = -1, named = -1, whole = -1, namedShare = 0;
  // The longest frame until the view is whole: the window's longest freeze.
  double longestFrame = 0;
  std::vector<double> zooms;
};

Arrival arrival(const QList<GraphItem>& items, qreal ratio, bool forest) {
  const QSizeF size = ratio > 1 ? QSizeF(930, 610) : QSizeF(1330, 810);
  GraphScene scene{size};
  RasterSceneRenderer renderer;
  QImage target(size.toSize() * ratio, QImage::Format_ARGB32_Premultiplied);
  target.setDevicePixelRatio(ratio);
  scene.backingScale = ratio;
  scene.motion = true;
  scene.setForest(forest);
  std::uint64_t drawn = ~0ull;
  const auto frame = [&](double t) {
    scene.update(t);
    // As the view's driver does: a render still settling (tiles of the new
    // scale still being drawn) is followed by another, the scene changed or not.
    if (scene.tree().revision() != drawn || renderer.settling()) {
      drawn = scene.tree().revision();
      QPainter p(&target);
      renderer.render(p, scene.tree(), ratio);
    }
    QCoreApplication::processEvents();
  };
  const Rect view(0, 0, size.width(), size.height());
  // The cards in sight, and how many of them show their names.
  const auto inSight = [&](int& named) {
    int shown = 0;
    named = 0;
    const TexturePointer blank = scene.placeholderTexture();
    for (auto it = scene.sprites.cbegin(); it != scene.sprites.cend(); ++it) {
      const auto found = scene.itemByID.constFind(it.key());
      if (found == scene.itemByID.constEnd()) continue;
      const Rect b = scene.displayedBounds(scene.items()[*found]);
      const Camera& c = scene.cameraState;
      if (!Rect(c.x + b.x * c.zoom, c.y + b.y * c.zoom, b.width * c.zoom, b.height * c.zoom).intersects(view)) continue;
      ++shown;
      named += it.value()->texture() && it.value()->texture() != blank ? 1 : 0;
    }
    return shown;
  };
  const auto groundWhole = [&] {
    if (!forest) return true;
    const auto* terrain = scene.terrain();
    if (terrain->required().isEmpty()) return false;
    for (const auto& key : terrain->required())
      if (terrain->inSight(key) && !terrain->shown(key)) return false;
    return true;
  };
  Arrival result;
  const double t0 = monotonic();
  scene.replace(items, Camera{0, 0, 1});
  scene.showFirstView();
  double next = t0;
  while (monotonic() - t0 < 30) {
    const double t = monotonic();
    frame(t);
    result.longestFrame = std::max(result.longestFrame, monotonic() - t);
    int named = 0;
    const int shown = inSight(named);
    const bool cardsShown = shown > 0 && !scene.cards()->isHidden();
    if (cardsShown && result.cards < 0) {
      result.cards = t - t0;
      result.namedShare = double(named) / shown;
    }
    if (cardsShown && named == shown && result.named < 0) result.named = t - t0;
    if (result.named >= 0 && groundWhole() && !renderer.settling()) {
      result.whole = t - t0;
      break;
    }
    next += 1.0 / 60;
    idleUntil(next);
  }
  for (int round = 0; round < 4 && result.whole >= 0; ++round) {
    const double factor = round % 2 ? GraphCamera::zoomStep : 1 / GraphCamera::zoomStep;
    double stopped = -1;
    Camera last = scene.cameraState;
    next = monotonic();
    for (int f = 0; f < 60 * 30; ++f) {
      if (f < 9 && f % 3 == 0) scene.magnify(factor, QPointF(size.width() / 2, size.height() / 2), true);
      const double t = monotonic();
      frame(t);
      const Camera now = scene.cameraState;
      if (now.x != last.x || now.y != last.y || now.zoom != last.zoom || f < 9)
        stopped = -1;
      else if (stopped < 0)
        stopped = t;
      last = now;
      int named = 0;
      const int shown = inSight(named);
      if (stopped >= 0 && named == shown && groundWhole() && !renderer.settling()) {
        result.zooms.push_back(t - stopped);
        break;
      }
      next += 1.0 / 60;
      idleUntil(next);
    }
  }
  return result;
}

// `mode` "forest" or "plain" and `only` a ratio measure those alone.
void arrivals(const char* label, const QList<GraphItem>& items, const char* mode, double only) {
  for (const bool forest : {true, false})
    for (const qreal ratio : {1.0, 2.0}) {
      if ((mode && std::strcmp(mode, forest ? "forest" : "plain") != 0) || (only > 0 && ratio != only)) continue;
      const Arrival a = arrival(items, ratio, forest);
      const double slowestZoom = a.zooms.empty() ? -1 : *std::max_element(a.zooms.begin(), a.zooms.end());
      std::printf("first view, %s, %s, pixel ratio %.0f: cards shown at %.2f s with %.0f%% of those in sight "
                  "named, all named at %.2f s, whole at %.2f s (/ 1.5 s = %.2f), its longest frame %.0f ms; after %zu "
                  "zooms whole within %.2f s at most (/ 1.5 s = %.2f)\n",
                  label, forest ? "forest" : "plain graph", ratio, a.cards, a.namedShare * 100, a.named, a.whole,
                  a.whole / 1.5, a.longestFrame * 1000, a.zooms.size(), slowestZoom, slowestZoom / 1.5);
    }
}

}  // namespace

int main(int argc, char** argv) {
  const bool pinned = bench::pinToTwoCores();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  TypeScale::registerApplicationFont();
  std::printf("forest scene frames, %s, %d painting worker(s)\n", pinned ? "pinned to two cores" : "not pinned",
              PaintingPool::instance().maxThreads());
  // The second argument names the workspace of the modes below: `demo` (for
  // the frames, `cards`: the 500 cards) or `large`, an owner's large book of
  // business; with neither, both.
  const char* which = argc > 2 ? argv[2] : nullptr;
  const auto wanted = [which](const char* name) { return !which || std::strcmp(which, name) == 0; };
  const QList<GraphItem> book = bench::largeBook();
  const char* bookLabel = "large book (3,600 entities)";
  // At 1100 × 800 the large book opens at its first view, the top of its
  // lanes at the readable zoom.
  const Camera bookFirst = GraphCamera::firstView(book, Size{1100, 800}).value_or(Camera{0, 0, 0.5});
  // `forest_scene_bench sharp [demo|large]` measures how soon a stopped zoom
  // is sharp alone.
  if (argc > 1 && std::strcmp(argv[1], "sharp") == 0) {
    for (const qreal ratio : {1.0, 2.0}) {
      if (wanted("demo")) sharpening(ratio, demoWorkspace(), "demo-shaped workspace");
      if (wanted("large")) sharpening(ratio, book, bookLabel);
    }
    return 0;
  }
  // `forest_scene_bench path [cards|large [RATIO]]` and `forest_scene_bench
  // open [cards|large [RATIO]]` measure the frames (at ratio 2 unless RATIO
  // says) over the cards or over open country alone (for a profiler).
  for (const char* only : {"path", "open"})
    if (argc > 1 && std::strcmp(argv[1], only) == 0) {
      const qreal ratio = argc > 3 ? std::atof(argv[3]) : 2;
      const bool open = only[0] == 'o';
      if (wanted("cards")) {
        if (open)
          frames(ratio, openCountry, ", open country (clouds in view)");
        else
          frames(ratio);
      }
      if (wanted("large")) {
        if (open)
          frames(ratio, openCountry, ", large book (3,600 entities), open country (clouds in view)", book);
        else
          frames(ratio, bookFirst, ", large book (3,600 entities)", book);
      }
      return 0;
    }
  // `forest_scene_bench first [demo|large [forest|plain [RATIO]]]` measures
  // the first views alone: the demo's shape and an owner's large book of
  // business.
  if (argc > 1 && std::strcmp(argv[1], "first") == 0) {
    const char* mode = argc > 3 ? argv[3] : nullptr;
    const double only = argc > 4 ? std::atof(argv[4]) : 0;
    if (wanted("demo")) arrivals("demo-shaped workspace", demoWorkspace(), mode, only);
    if (wanted("large")) arrivals(bookLabel, book, mode, only);
    return 0;
  }
  // `forest_scene_bench rest [demo|large|N]` measures the pages at rest alone.
  const bool rest = argc > 1 && std::strcmp(argv[1], "rest") == 0;
  if (!rest) {
    frames(1);
    frames(1, bookFirst, ", large book (3,600 entities)", book);
    frames(2);
    frames(2, bookFirst, ", large book (3,600 entities)", book);
    frames(2, openCountry, ", open country (clouds in view)");
    frames(2, openCountry, ", large book (3,600 entities), open country (clouds in view)", book);
    for (const qreal ratio : {1.0, 2.0}) {
      sharpening(ratio, demoWorkspace(), "demo-shaped workspace");
      sharpening(ratio, book, bookLabel);
    }
  }
  // `rest N` measures the Nth page at rest alone (for a profiler), without
  // the baselines.
  const bool numbered = rest && which && std::isdigit(static_cast<unsigned char>(which[0]));
  const double steppedOn = numbered ? 1 : idle(true), steppedOff = numbered ? 1 : idle(false);
  const QList<GraphItem> large = bench::sceneWorkspace(), demo = demoWorkspace();
  const Camera largeCamera{-400, 0, 0.5};
  struct Case {
    const char* label;
    const QList<GraphItem>* items;
    std::optional<Camera> camera;
    bool forest, motion;
    double baseline, aim;
    bool large = false;
  };
  // The large book's pages last, so the others keep their numbers.
  const Case cases[] = {
      {"forest page, 500 cards", &large, largeCamera, true, false, steppedOff, 0.005},
      {"forest page, 500 cards", &large, largeCamera, true, true, steppedOn, 0.04},
      {"demo-shaped page", &demo, std::nullopt, true, false, steppedOff, 0.005},
      {"demo-shaped page", &demo, std::nullopt, true, true, steppedOn, 0.05},
      {"demo-shaped page", &demo, std::nullopt, false, true, steppedOff, 0.01},
      {"open country (clouds in view)", &large, openCountry, true, true, steppedOn, 0.04},
      {"large book (3,600 entities) at its first view", &book, std::nullopt, true, false, steppedOff, 0.005, true},
      {"large book (3,600 entities) at its first view", &book, std::nullopt, true, true, steppedOn, 0.05, true},
      {"large book (3,600 entities) at its first view", &book, std::nullopt, false, true, steppedOff, 0.01, true},
      {"large book (3,600 entities), open country (clouds in view)", &book, openCountry, true, true, steppedOn, 0.05,
       true},
  };
  const int only = numbered ? std::atoi(which) : -1;
  for (int i = 0; i < int(std::size(cases)); ++i) {
    const Case& c = cases[i];
    if (only >= 0 ? i != only : !wanted(c.large ? "large" : "demo")) continue;
    const double rate = viewAtRest(c.label, *c.items, c.camera, c.forest, c.motion, c.large);
    std::printf("  / stepped at 60 Hz = %.2f, / aim %.3f = %.2f\n", rate / c.baseline, c.aim, rate / c.aim);
  }
  return 0;
}
