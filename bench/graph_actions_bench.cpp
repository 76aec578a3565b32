// The graph's actions on a book of 3,600 entities against the same on a
// book of the demo's size (36), in the same run: the scene's part of Auto
// arrange, Undo arrangement and Expand all (the new items handed to the
// scene, its next update and the frame drawn), and of Fit. Pinned to two
// cores; each prints the median and the ratio to the small book.
// Run: build/bin/graph_actions_bench
#include "ui/type_scale.h"
#include "scene_bench_support.h"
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
#include <vector>

using namespace sylvarin;

namespace {

QList<GraphItem> book(int entities) {
  QList<GraphItem> items;
  for (const GraphItem& item : bench::largeBook())
    if (item.kind != GraphItem::Kind::entity || items.size() < 5 + entities) items.append(item);
  return items;
}

// Every entity moved, as an arrangement does.
QList<GraphItem> moved(QList<GraphItem> items, double by) {
  for (GraphItem& item : items)
    if (item.kind == GraphItem::Kind::entity) item.frame.x += by;
  return items;
}

struct Timings {
  std::vector<double> replace;
  std::vector<double> replaceUpdate;
  std::vector<double> replaceFrame;
  std::vector<double> fit;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

Timings run(int entities, int rounds) {
  double t = 1000;
  GraphScene scene(QSizeF(1100, 800));
  scene.cameraClock = [&t] { return t; };
  scene.motion = false;
  const QList<GraphItem> first = book(entities);
  const QList<GraphItem> second = moved(first, 20);
  scene.replace(first, Camera{0, 0, 0.5});
  RasterSceneRenderer renderer;
  QImage target(QSize(1100, 800), QImage::Format_ARGB32_Premultiplied);
  auto frame = [&] {
    t += 1.0 / 60;
    scene.update(t);
    QPainter p(&target);
    renderer.render(p, scene.tree(), 1);
  };
  for (int i = 0; i < 5; ++i) frame();
  QCoreApplication::sendPostedEvents();
  Timings out;
  for (int round = 0; round < rounds; ++round) {
    QElapsedTimer timer;
    timer.start();
    scene.dirty = true;
    scene.replace(round % 2 ? first : second, scene.camera());
    const double replaced = timer.nsecsElapsed() / 1e6;
    t += 1.0 / 60;
    scene.update(t);
    const double updated = timer.nsecsElapsed() / 1e6;
    {
      QPainter p(&target);
      renderer.render(p, scene.tree(), 1);
    }
    out.replace.push_back(replaced);
    out.replaceUpdate.push_back(updated - replaced);
    out.replaceFrame.push_back(timer.nsecsElapsed() / 1e6);
    QCoreApplication::sendPostedEvents();
    for (int i = 0; i < 3; ++i) frame();
    QCoreApplication::sendPostedEvents();
    timer.start();
    scene.fit(false);
    frame();
    out.fit.push_back(timer.nsecsElapsed() / 1e6);
    scene.setCamera(Camera{0, 0, 0.5});
    for (int i = 0; i < 3; ++i) frame();
    QCoreApplication::sendPostedEvents();
  }
  return out;
}

void report(const char* name, const std::vector<double>& large, const std::vector<double>& demo) {
  const double a = median(large), b = median(demo);
  std::printf("%-34s 3,600: %7.2f ms   36: %6.2f ms   ratio %5.2f\n", name, a, b, b > 0 ? a / b : 0);
}

}  // namespace

int main(int argc, char** argv) {
  const bool pinned = bench::pinToTwoCores();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  TypeScale::registerApplicationFont();
  std::printf("graph actions, %s\n", pinned ? "pinned to two cores" : "not pinned");
  const Timings demo = run(36, 9);
  const Timings large = run(3600, 9);
  report("new items: replace", large.replace, demo.replace);
  report("new items: next update", large.replaceUpdate, demo.replaceUpdate);
  report("new items: replace, update, frame", large.replaceFrame, demo.replaceFrame);
  report("fit: fit and frame", large.fit, demo.fit);
  return 0;
}
