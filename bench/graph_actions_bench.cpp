// The graph's actions on a book of 3,600 entities against the same on a
// book of the demo's size (36), in the same run, pinned to two cores; each
// prints the median and the ratio to the small book.
//
// `app`: what the owner waits for. The program's window (1200 x 800 points
// at pixel ratio 2 unless QT_SCALE_FACTOR says otherwise) signed in to the
// stand-in service (the demo, and `--seed bench:3600:6000`), on its graph
// page: from the click on Auto arrange, Undo arrangement, Expand all and Fit,
// and from a choice of theme, through the application state, until the graph
// view has painted a frame that shows the result; beside it the longest
// time the window's thread did not turn its event loop meanwhile.
// `scene`: the scene's part alone (the new items handed to the scene, its
// next update and the frame drawn; Fit and its frame), drawn into a picture.
// Run: build/bin/graph_actions_bench [app|scene]
#include "ui/plain_button.h"
#include "ui/type_scale.h"
#include "bench_home.h"
#include "longest_stall.h"
#include "scene_bench_support.h"
#include "shell_bench_support.h"
#include "scene/graph_scene.h"
#include "scene/painting_pool.h"
#include "scene/scene_renderer.h"
#include "scene/views/native_graph_view.h"
#include "shell/application_delegate.h"
#include "shell/graph_page.h"
#include "shell/main_window.h"
#include "platform/run_sync.h"
#include "state/app_state.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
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

// The application's part.

enum class Action { arrange, undo, expand, fit, forest, plain };
constexpr Action actions[] = {Action::arrange, Action::undo, Action::expand, Action::fit, Action::forest, Action::plain};

const char* nameOf(Action action) {
  switch (action) {
    case Action::arrange: return "Auto arrange";
    case Action::undo: return "Undo arrangement";
    case Action::expand: return "Expand all";
    case Action::fit: return "Fit";
    case Action::forest: return "theme: Default to Sylvarin";
    case Action::plain: return "theme: Sylvarin to Default";
  }
  return "";
}

struct Waits {
  std::map<Action, std::vector<double>> shown;
  std::map<Action, std::vector<double>> stall;
};

// Counts the view's paints that began once `done` held; with
// SYLVARIN_BENCH_SPLITS set, notes when each paint began and ended.
class PaintWatch : public QObject {
 public:
  explicit PaintWatch(QWidget* view) : view_(view) { view->installEventFilter(this); }
  std::function<bool()> done;
  bool shown = false;
  const QElapsedTimer* clock = nullptr;
  std::vector<std::pair<double, double>> paints;  // ms from the click: begun, ended

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      if (done && done()) shown = true;
      if (clock) {
        const double begun = clock->nsecsElapsed() / 1e6;
        view_->removeEventFilter(this);
        QCoreApplication::sendEvent(view_, event);
        view_->installEventFilter(this);
        paints.push_back({begun, clock->nsecsElapsed() / 1e6});
        return true;
      }
    }
    return false;
  }

 private:
  QWidget* view_;
};

// Runs the event loop past the layout's debounced save and until the view is
// at rest (or a second and a half has passed: the forest's motion never rests).
void rest(NativeGraphView* view, AppState& state) {
  QElapsedTimer spent;
  spent.start();
  (void)state;
  while (spent.elapsed() < 700 || (spent.elapsed() < 1500 && !view->frameDriver().idle()))
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
}

struct Measured {
  double shown = 0;  // ms from the click to the end of the frame that shows it
  double stall = 0;  // ms of the longest turn of the event loop until the view rests
};

// Times `act` until a paint of `view` begun after `done` held has ended, and
// the longest turn of the event loop from `act` until the view's motion has
// ended (at most a second and a half: the forest's sway never ends).
Measured measure(NativeGraphView* view, PaintWatch& watch, const std::function<void()>& act,
                 std::function<bool()> done) {
  watch.shown = false;
  watch.done = std::move(done);
  static const bool splits = qEnvironmentVariableIsSet("SYLVARIN_BENCH_SPLITS");
  QElapsedTimer clock;
  clock.start();
  watch.paints.clear();
  watch.clock = splits ? &clock : nullptr;
  bench::LoopTurns turns;
  act();
  const double acted = clock.nsecsElapsed() / 1e6;
  while (!watch.shown && turns.elapsed() < 20000)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  const qint64 shown = turns.nsecsElapsed();
  turns.turned();
  watch.done = nullptr;
  if (!watch.shown) std::fprintf(stderr, "no frame showed the action within 20 s\n");
  while (!view->frameDriver().idle() && turns.elapsed() < 1500)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  turns.turned();
  watch.clock = nullptr;
  if (splits) {
    std::fprintf(stderr, "  click %.1f ms; paints (begun-ended):", acted);
    for (const auto& [begun, ended] : watch.paints) std::fprintf(stderr, " %.1f-%.1f", begun, ended);
    std::fprintf(stderr, "\n");
  }
  return {shown / 1e6, turns.longestNsecs() / 1e6};
}

std::optional<Waits> runApp(const QStringList& seed, int rounds) {
  bench::BenchHome home;
  bench::StandInProcess service;
  if (!service.start(seed)) {
    std::fprintf(stderr, "the stand-in cloud service did not start\n");
    return std::nullopt;
  }
  auto keyring = std::make_shared<bench::SharedKeyring>();
  {
    auto cloud = bench::makeCloud(service, keyring);
    runSync(cloud->json(QStringLiteral("/api/login"), QStringLiteral("POST"),
                        QJsonObject{{"email", "owner@sylvarin.test"}, {"password", "sylvarin-demo"}}),
            std::chrono::seconds(60));
  }
  auto delegate = std::make_unique<ApplicationDelegate>(bench::makeCloud(service, keyring), nullptr);
  delegate->terminate = [] {};
  delegate->applicationDidFinishLaunching();
  AppState& state = delegate->state();
  if (!bench::waitUntil([&] { return state.authenticated() && !state.loading() && state.workspace(); })) {
    std::fprintf(stderr, "the session was not restored\n");
    return std::nullopt;
  }
  state.setSound(false);
  MainWindow* window = delegate->window();
  window->resize(1200, 800);
  window->show();
  state.navigate(Page::Graph);
  GraphPage* page = nullptr;
  bench::waitUntil([&] { return (page = window->findChild<GraphPage*>()) && page->isVisible(); });
  if (!page) {
    std::fprintf(stderr, "the graph page is not shown\n");
    return std::nullopt;
  }
  NativeGraphView* view = page->surface();
  if (state.forest()) page->themePicker()->activated(0);
  rest(view, state);
  const Camera first = state.scene().camera();
  PaintWatch watch(view);
  auto click = [page](const char* help) {
    return [page, help] { page->toolButton(QString::fromLatin1(help))->click(); };
  };
  Waits out;
  // SYLVARIN_BENCH_ACTIONS (e.g. "arrange,undo") times those alone.
  const QStringList only = qEnvironmentVariable("SYLVARIN_BENCH_ACTIONS").split(u',', Qt::SkipEmptyParts);
  const char* keys[] = {"arrange", "undo", "expand", "fit", "forest", "plain"};
  for (int round = 0; round < rounds; ++round) {
    for (Action action : actions) {
      if (!only.isEmpty() && !only.contains(QLatin1String(keys[int(action)]))) continue;
      if (qEnvironmentVariableIsSet("SYLVARIN_BENCH_SPLITS")) std::fprintf(stderr, "%s\n", nameOf(action));
      const QJsonObject before = state.workspace()->layout;
      auto layoutChanged = [&state, before] { return state.workspace()->layout != before; };
      Measured m;
      switch (action) {
        case Action::arrange: m = measure(view, watch, click("Auto arrange"), layoutChanged); break;
        case Action::undo: m = measure(view, watch, click("Undo arrangement"), layoutChanged); break;
        case Action::expand:
          page->toolButton(QStringLiteral("Collapse all"))->click();
          rest(view, state);
          m = measure(view, watch, click("Expand all"), [&state] {
            return state.workspace()->layout.value(QStringLiteral("collapsed")).toArray().isEmpty();
          });
          break;
        case Action::fit:
          // From a view zoomed in beside the cards, as after looking closely.
          state.scene().setCamera(Camera{first.x - 300, first.y - 200, first.zoom * 2});
          rest(view, state);
          m = measure(view, watch, click("Fit"),
                      [&state, close = state.scene().camera()] { return !(state.scene().camera() == close); });
          break;
        case Action::forest:
          m = measure(view, watch, [page] { page->themePicker()->activated(1); }, [&state] { return state.forest(); });
          break;
        case Action::plain:
          m = measure(view, watch, [page] { page->themePicker()->activated(0); }, [&state] { return !state.forest(); });
          break;
      }
      out.shown[action].push_back(m.shown);
      out.stall[action].push_back(m.stall);
      rest(view, state);
    }
  }
  delegate.reset();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const bool pinned = bench::pinToTwoCores();
  const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
  bench::BenchHome home;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_SCALE_FACTOR")) qputenv("QT_SCALE_FACTOR", "2");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  TypeScale::registerApplicationFont();
  std::printf("graph actions, %s\n", pinned ? "pinned to two cores" : "not pinned");
  if (only.isEmpty() || only == u"app") {
    std::printf("from the click until the view has painted it, at pixel ratio %s (longest turn of the event loop)\n",
                qgetenv("QT_SCALE_FACTOR").constData());
    // `app large` measures the large book alone (for a profiler).
    const QString book = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    const std::optional<Waits> demo = book == u"large" ? Waits() : runApp({}, 7);
    const std::optional<Waits> large =
        book == u"demo" ? Waits() : runApp({QStringLiteral("--seed"), QStringLiteral("bench:3600:6000")}, 7);
    if (!demo || !large) return 1;
    auto median = [](const std::map<Action, std::vector<double>>& times, Action action) {
      const auto found = times.find(action);
      return found == times.end() ? 0.0 : ::median(found->second);
    };
    for (Action action : actions) {
      const double a = median(large->shown, action), b = median(demo->shown, action);
      std::printf("%-28s 3,600: %7.2f ms (%6.2f)   36: %6.2f ms (%6.2f)   ratio %5.2f\n", nameOf(action), a,
                  median(large->stall, action), b, median(demo->stall, action), b > 0 ? a / b : 0);
    }
  }
  if (only.isEmpty() || only == u"scene") {
    std::printf("the scene's part, drawn at ratio 1\n");
    const Timings demo = run(36, 9);
    const Timings large = run(3600, 9);
    report("new items: replace", large.replace, demo.replace);
    report("new items: next update", large.replaceUpdate, demo.replaceUpdate);
    report("new items: replace, update, frame", large.replaceFrame, demo.replaceFrame);
    report("fit: fit and frame", large.fit, demo.fit);
  }
  return 0;
}
