// Forest mode of the graph scene: frame time of update and render into
// 1100 × 800 at pixel ratios 1 and 2 over 500 cards with motion on, along a
// scripted path of pans and animated zooms once the terrain has settled; then
// the CPU the forest page costs at rest (motion on, then off) over 10 s of
// real frames at 60 Hz that repaint only when the scene changed. The process
// runs on two cores (the painting pool is sized by that). Reports p95 as a
// ratio to one frame at 30 Hz (33 ms) and at 60 Hz (16.7 ms, the aim), and
// idle CPU seconds per wall second.
#include "ui/type_scale.h"
#include "scene_bench_support.h"
#include "scene/forest_terrain_layer.h"
#include "scene/graph_scene.h"
#include "scene/painting_pool.h"
#include "scene/scene_renderer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QThread>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

  explicit Page(qreal r) : ratio(r) {
    target = QImage(QSize(1100, 800) * r, QImage::Format_ARGB32_Premultiplied);
    target.setDevicePixelRatio(r);
    scene.backingScale = r;
    scene.replace(bench::sceneWorkspace(), Camera{-400, 0, 0.5});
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

void frames(qreal ratio) {
  Page page(ratio);
  page.settle();
  std::vector<double> times;
  auto step = [&] {
    times.push_back(page.frame(monotonic(), true));
    QThread::usleep(1000);  // workers get their turn, as between real frames
  };
  GraphScene& scene = page.scene;
  scene.pointerDown(Point{1050, 50}, false, false, false);
  for (int i = 0; i < 120; ++i) {
    scene.pointerDragged(Point{1050.0 - i * 6, 50.0 + i * 2});
    step();
  }
  scene.pointerUp(std::nullopt);
  for (int i = 0; i < 30; ++i) step();
  for (int round = 0; round < 2; ++round) {
    scene.magnify(0.3 / scene.cameraState.zoom, QPointF(550, 400), true);
    for (int i = 0; i < 40; ++i) step();
    scene.magnify(0.9 / scene.cameraState.zoom, QPointF(550, 400), true);
    for (int i = 0; i < 40; ++i) step();
  }
  scene.pointerDown(Point{100, 700}, false, false, false);
  for (int i = 0; i < 90; ++i) {
    scene.pointerDragged(Point{100.0 + i * 8, 700.0 - i * 4});
    step();
  }
  scene.pointerUp(std::nullopt);
  for (int i = 0; i < 30; ++i) step();
  const double p50 = bench::percentile(times, 0.5), p95 = bench::percentile(times, 0.95);
  std::printf("  kept pictures: tiles peak %.1f MiB, card textures %.1f MiB\n",
              page.renderer.peakTileBytes() / 1048576.0, scene.cardTextures.totalCost() / 1048576.0);
  std::printf("pixel ratio %.0f: %zu frames, p50 %.2f ms, p95 %.2f ms, max %.2f ms; "
              "p95 / 33 ms (30 Hz) = %.2f, p95 / 16.7 ms (60 Hz) = %.2f\n",
              ratio, times.size(), p50, p95, *std::max_element(times.begin(), times.end()), p95 / 33.3,
              p95 / 16.7);
}

void idle(bool motion) {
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
  std::printf("forest page at rest, motion %s: %.3f CPU seconds per wall second over %.1f s, %d frames drawn\n",
              motion ? "on" : "off", cpu / wall, wall, page.renders - renders0);
}

}  // namespace

int main(int argc, char** argv) {
  const bool pinned = bench::pinToTwoCores();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  TypeScale::registerApplicationFont();
  std::printf("forest scene frames, %s, %d painting worker(s)\n", pinned ? "pinned to two cores" : "not pinned",
              PaintingPool::instance().maxThreads());
  frames(1);
  frames(2);
  idle(true);
  idle(false);
  return 0;
}
