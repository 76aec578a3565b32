// Frame time of the graph scene: update and render into 1100 × 800 at pixel
// ratios 1 and 2, along a scripted path (pans, animated zooms between 0.12
// and 1, hover sweeps, a card drag) over 500 cards in 20 varrows. The process
// runs on two cores (the painting pool is sized by that, one worker), as on a
// small machine. Reports p50, p95 and max per ratio, and p95 as a ratio to
// one frame at 60 Hz (16.7 ms) and at 120 Hz (8.3 ms, the aim).
#include "ui/type_scale.h"
#include "scene_bench_support.h"
#include "scene/frame_driver.h"
#include "scene/graph_scene.h"
#include "scene/painting_pool.h"
#include "scene/scene_renderer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>


#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace sylvarin;

namespace {

// Lets finished card renders reach the scene, untimed.
void deliver() { QCoreApplication::sendPostedEvents(); }

void run(qreal ratio) {
  double t = 1000;
  GraphScene scene(QSizeF(1100, 800));
  scene.cameraClock = [&t] { return t; };
  scene.backingScale = ratio;
  scene.replace(bench::sceneWorkspace(), Camera{0, 0, 0.5});
  scene.groups = {GraphGroup{"criterion:a", "Warm leads", {"e0-0", "e0-1", "e0-2"}, Rect()},
                  GraphGroup{"criterion:b", "Renewals", {"e1-3", "e1-4"}, Rect()}};
  RasterSceneRenderer renderer;
  QImage target(QSize(1100, 800) * ratio, QImage::Format_ARGB32_Premultiplied);
  target.setDevicePixelRatio(ratio);
  std::vector<double> frames, updates, steps;
  // A pointer step alone (the drag moves cards there, before the frame).
  auto step = [&](Point p) {
    QElapsedTimer timer;
    timer.start();
    scene.pointerDragged(p);
    steps.push_back(timer.nsecsElapsed() / 1e6);
  };
  // Frame times by phase of the path, to show where the cost lies.
  struct Phase {
    const char* name;
    std::vector<double> times;
    std::vector<double> updates;
    std::uint64_t tiles0, tiles1;
    qint64 ns0, ns1;
  };
  std::vector<Phase> phases;
  auto phase = [&](const char* name) {
    if (!phases.empty()) {
      phases.back().tiles1 = renderer.tilesDrawn();
      phases.back().ns1 = renderer.tileNanoseconds();
    }
    phases.push_back({name, {}, {}, renderer.tilesDrawn(), 0, renderer.tileNanoseconds(), 0});
  };
  auto frame = [&](bool measure) {
    t += 1.0 / 60;
    QElapsedTimer timer;
    timer.start();
    scene.update(t);
    const double updated = timer.nsecsElapsed() / 1e6;
    QPainter p(&target);
    renderer.render(p, scene.tree(), ratio);
    p.end();
    const double ms = timer.nsecsElapsed() / 1e6;
    if (measure) frames.push_back(ms);
    if (measure && !phases.empty()) {
      phases.back().times.push_back(ms);
      phases.back().updates.push_back(updated);
    }
    if (measure) updates.push_back(updated);
    deliver();
  };
  // Warm up: the first textures of the starting view.
  for (int i = 0; i < 200; ++i) {
    frame(false);
    PaintingPool::instance().waitForDone();
    deliver();
    if (scene.pendingRaster.isEmpty() && scene.unresolvedTextures.isEmpty()) break;
  }
  // Pans.
  phase("pan");
  const Point start = bench::panStart(scene, Point{1050, 50});
  scene.pointerDown(start, false, false, false);
  for (int i = 0; i < 120; ++i) {
    step(Point{start.x - i * 8, start.y + i * 2});
    frame(true);
  }
  scene.pointerUp(std::nullopt);
  phase("coast");
  for (int i = 0; i < 30; ++i) frame(true);  // the coast
  phase("zoom");
  // Animated zooms out to 0.12 and back in to 1, twice.
  for (int round = 0; round < 2; ++round) {
    scene.magnify(0.12 / scene.cameraState.zoom, QPointF(550, 400), true);
    for (int i = 0; i < 30; ++i) frame(true);
    scene.magnify(1 / scene.cameraState.zoom, QPointF(550, 400), true);
    for (int i = 0; i < 30; ++i) frame(true);
  }
  scene.magnify(0.5, QPointF(550, 400), true);
  for (int i = 0; i < 30; ++i) frame(true);
  // Hover sweeps across the view.
  phase("hover");
  for (int sweep = 0; sweep < 3; ++sweep)
    for (int i = 0; i < 60; ++i) {
      scene.hover(Point{20.0 + i * 18, 150.0 + sweep * 200});
      frame(true);
    }
  // A card drag.
  phase("drag");
  const auto shown = scene.accessibleItems();
  for (const GraphItem& item : shown) {
    if (item.kind != GraphItem::Kind::entity) continue;
    const Rect r = scene.screenFrame(item);
    scene.pointerDown(Point{r.midX(), r.midY()}, false, false, false);
    for (int i = 0; i < 60; ++i) {
      step(Point{r.midX() + i * 5, r.midY() - i * 3});
      frame(true);
    }
    scene.pointerUp(std::nullopt);
    frame(true);
    break;
  }
  const double p50 = bench::percentile(frames, 0.5), p95 = bench::percentile(frames, 0.95);
  std::printf("  kept pictures: tiles peak %.1f MiB, card textures %.1f MiB\n",
              renderer.peakTileBytes() / 1048576.0, scene.cardTextures.totalCost() / 1048576.0);
  std::printf("  update alone: p50 %.2f ms, p95 %.2f ms, max %.2f ms\n", bench::percentile(updates, 0.5),
              bench::percentile(updates, 0.95), *std::max_element(updates.begin(), updates.end()));
  std::printf("  pointer steps alone: %zu, p50 %.3f ms, p95 %.3f ms\n", steps.size(), bench::percentile(steps, 0.5),
              bench::percentile(steps, 0.95));
  const double worst = *std::max_element(frames.begin(), frames.end());
  phase("end");
  for (const Phase& ph : phases)
    if (!ph.times.empty())
      std::printf("  %s: %zu frames, p50 %.2f ms, p95 %.2f ms (update p50 %.2f ms); %llu tiles drawn, %.1f ms in all\n",
                  ph.name, ph.times.size(), bench::percentile(ph.times, 0.5), bench::percentile(ph.times, 0.95),
                  bench::percentile(ph.updates, 0.5),
                  static_cast<unsigned long long>(ph.tiles1 - ph.tiles0), (ph.ns1 - ph.ns0) / 1e6);
  std::printf("pixel ratio %.0f: %zu frames, p50 %.2f ms, p95 %.2f ms, max %.2f ms; "
              "p95 / 16.7 ms (60 Hz) = %.2f, p95 / 8.3 ms (120 Hz) = %.2f\n",
              ratio, frames.size(), p50, p95, worst, p95 / 16.7, p95 / 8.3);
}

}  // namespace

int main(int argc, char** argv) {
  const bool pinned = bench::pinToTwoCores();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  TypeScale::registerApplicationFont();
  std::printf("graph scene frames, %s, %d painting worker(s)\n", pinned ? "pinned to two cores" : "not pinned",
              PaintingPool::instance().maxThreads());
  // `graph_scene_bench 1` and `graph_scene_bench 2` measure one pixel ratio
  // alone (for a profiler).
  for (const char* only : {"1", "2"})
    if (argc > 1 && std::strcmp(argv[1], only) == 0) {
      run(only[0] - '0');
      return 0;
    }
  run(1);
  run(2);
  return 0;
}
