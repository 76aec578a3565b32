// The workspace graph on AppState against the stand-in service over TLS, with
// the real arrangement document in a private home and the save debounce on a
// manual clock: reloads and their merges, saves, refusals and conflicts, undo,
// folding and arranging, and the logo worker's batches.
#include "app_state_test_support.h"
#include "cloud/account_directory.h"
#include "graph/column_layouts.h"
#include "graph/compact_layout.h"
#include "graph/graph_camera.h"
#include "graph/graph_view_filter.h"
#include "graph/local_graph_layout.h"
#include "memory_credential_store.h"
#include "platform/run_sync.h"
#include "stand_in_service.h"
#include "support/setup_writes.h"
#include "support/notice_text.h"

#include <QBuffer>
#include <QImageReader>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSemaphore>
#include <QThread>

#include <atomic>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

namespace sylvarin {
namespace {

using namespace std::chrono_literals;
using testing::MemoryCredentialStore;
using testing::SetupWrites;
using testing::StandInService;
using testing::StateUnderTest;
using testing::waitUntil;

QJsonObject json(const char* text) { return QJsonDocument::fromJson(QByteArray(text)).object(); }

// Tells when the arrangement document was read: a watch on the account
// directory for the document's file closed without a write.
class DocumentReads {
 public:
  explicit DocumentReads(const QString& directory) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, QFile::encodeName(directory).constData(), IN_CLOSE_NOWRITE), 0);
  }
  ~DocumentReads() { ::close(fd_); }
  DocumentReads(const DocumentReads&) = delete;
  DocumentReads& operator=(const DocumentReads&) = delete;

  // Whether the document was read to its end since the last call.
  bool read() {
    alignas(inotify_event) char buffer[4096];
    bool seen = false;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return seen;
      for (const char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0 && std::strcmp(event->name, "graph-layout.json") == 0) seen = true;
        at += sizeof(inotify_event) + event->len;
      }
    }
  }

 private:
  int fd_;
};

class Arrangement : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.started());
    cloud = service.makeCloud(keyring.store());
    s = std::make_unique<StateUnderTest>(cloud.get(), QString(), &clock);
    runSync((*s)->signIn(StandInService::demoEmail, StandInService::demoPassword));
    ASSERT_TRUE(state().authenticated()) << testing::noticesText(state().notices()).toStdString();
    ASSERT_TRUE(state().workspace());
    directory = AgentRuntime::accountDirectory(state().account());
    // Every test starts from an account without an arrangement document
    // (the home, and so the account directory, is the test program's).
    if (QFile::exists(directory + "/graph-layout.json")) {
      ASSERT_TRUE(QFile::remove(directory + "/graph-layout.json"));
      runSync(state().reload());
    }
    ASSERT_EQ(state().workspace()->layoutRevision, 0);
  }

  // Cancelled debounce sleeps resume from the event loop: let them, while
  // the state and the clock they belong to still exist.
  void TearDown() override {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    s.reset();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  AppState& state() { return *s->state; }
  QJsonObject stored() { return LocalGraphLayout::load(directory); }
  qint64 storedRevision() { return stored().value("revision").toInteger(); }
  QJsonObject storedLayout() { return stored().value("layout").toObject(); }
  // Another writer (a second instance) saving at the stored revision.
  void saveElsewhere(const QJsonObject& layout) {
    SetupWrites::around([&] { LocalGraphLayout::save(layout, storedRevision(), directory); });
  }

  // Moves the first entity card to `at` as the scene reports a drag.
  void moveFirstEntity(Point at) {
    for (GraphItem item : state().workspace()->graphItems()) {
      if (item.kind != GraphItem::Kind::entity) continue;
      item.frame.x = at.x;
      item.frame.y = at.y;
      state().scene().moved({item}, Camera{1, 2, 0.5});
      return;
    }
  }
  QString firstEntity() { return state().workspace()->entities.first().id(); }
  QJsonValue positionOf(const QJsonObject& layout, const QString& id) {
    return layout.value("positions").toObject().value(id);
  }

  // Lets the debounce run out and waits for the save it starts.
  void settleSaves(qint64 expectedRevision) {
    clock.advance(450ms);
    ASSERT_TRUE(waitUntil([&] { return state().workspace()->layoutRevision == expectedRevision; }))
        << state().workspace()->layoutRevision << " " << testing::noticesText(state().notices()).toStdString();
  }

  QJsonObject logoDesk() { return service.control("GET", "/__control/logos"); }

  // Logo requests in the service's log since it was cleared: those of
  // `path` (without the query), or every logo's.
  int logoAsks(const QString& path = QString()) {
    int count = 0;
    for (const QJsonValue& entry : service.log()) {
      const QString asked = entry.toObject().value("path").toString().section(QLatin1Char('?'), 0, 0);
      if (path.isEmpty() ? asked.endsWith("/logo") : asked == path) ++count;
    }
    return count;
  }

  // Moves the clock 100 ms at a time for `span` while the replies under way
  // land (the clock moves only with something asleep on it, else the test
  // waits for the network), stopping early once `done` holds. With nothing
  // asleep and nothing landing, the rest of the span passes at once.
  bool runClock(Clock::Duration span, const std::function<bool()>& done) {
    using namespace std::chrono_literals;
    for (Clock::Duration gone{}; gone < span; gone += 100ms) {
      if (done()) return true;
      if (clock.sleeperCount() == 0 && !waitUntil([&] { return done() || clock.sleeperCount() > 0; }, 2000)) {
        clock.advance(span - gone);
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
        break;
      }
      for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
      clock.advance(100ms);
    }
    return done();
  }

  void raiseGroupingConflict() {
    state().remember();
    state().mutateWorkspace([](WorkspaceSnapshot& w) { w.layout.insert("group_by", "country"); });
    state().redoArrangement();  // nothing to redo: changes nothing
    saveElsewhere(json(R"({"group_by":"stage","view":{"x":5,"y":6,"z":0.5}})"));
    runSync(state().reload());
    ASSERT_TRUE(state().layoutConflict());
  }

  StandInService service;
  MemoryCredentialStore keyring;
  ManualClock clock;
  std::shared_ptr<Cloud> cloud;
  std::unique_ptr<StateUnderTest> s;
  QString directory;
};

TEST_F(Arrangement, FirstReloadFitsAndKnowsTheLogos) {
  // No arrangement document yet: the scene shows its first view of the cards.
  const GraphScene& scene = state().scene();
  const auto expected = GraphCamera::firstView(scene.items(), {scene.size().width(), scene.size().height() - 168});
  ASSERT_TRUE(expected);
  EXPECT_NEAR(scene.camera().zoom, expected->zoom, 1e-12);
  EXPECT_NEAR(scene.camera().y, expected->y + 84, 1e-9);
  EXPECT_EQ(state().zoom(), scene.camera().zoom);
  EXPECT_EQ(scene.items().size(), state().workspace()->graphItems().size());
  EXPECT_EQ(scene.allItems.size(), scene.items().size());
  EXPECT_TRUE(scene.admitted.isNull());
  EXPECT_TRUE(state().savedLayout().isEmpty());

  // Every third demo entity has a logo, two varrows and the root have one.
  const CloudRecord& logoEntity = state().workspace()->entities[0];
  EXPECT_EQ(state().logoPaths().value(logoEntity.id()), "/api/clients/" + logoEntity.id() + "/logo");
  EXPECT_EQ(state().logoVersions().value(logoEntity.id()), "v0");
  const CloudRecord& byRevision = state().workspace()->entities[3];
  EXPECT_EQ(state().logoVersions().value(byRevision.id()), "1");
  EXPECT_FALSE(state().logoPaths().contains(state().workspace()->entities[1].id()));
  EXPECT_EQ(state().logoPaths().value("wendrel"), "/api/vezivud/wendrel/logo");
  EXPECT_EQ(state().logoPaths().size(), 12 + 2 + 1);
}

TEST_F(Arrangement, AStoredViewIsTakenAsItIsWithoutAFit) {
  saveElsewhere(json(R"({"view":{"x":10}})"));
  runSync(state().reload());
  EXPECT_EQ(state().scene().camera(), (Camera{10, 20, 0.86}));
  EXPECT_EQ(state().zoom(), 0.86);
  EXPECT_EQ(state().workspace()->layoutRevision, 1);
}

TEST_F(Arrangement, UnsavedEditsSurviveAReloadAndMergeWithOtherWriters) {
  moveFirstEntity({123, 456});
  saveElsewhere(json(R"({"group_by":"stage"})"));
  runSync(state().reload());
  const QJsonObject layout = state().workspace()->layout;
  EXPECT_EQ(positionOf(layout, firstEntity()), QJsonValue(json(R"({"x":123,"y":456})")));
  EXPECT_EQ(layout.value("group_by"), "stage");
  EXPECT_FALSE(state().layoutConflict());
  EXPECT_EQ(state().savedLayout(), json(R"({"group_by":"stage"})"));
  // The shown groups follow the merged grouping.
  EXPECT_FALSE(state().scene().groups.isEmpty());
  EXPECT_TRUE(state().scene().groups.first().id.startsWith("stage:"));
}

TEST_F(Arrangement, BothSidesChangingTheGroupingRaiseTheConflict) {
  state().remember();
  state().mutateWorkspace([](WorkspaceSnapshot& w) { w.layout.insert("group_by", "country"); });
  saveElsewhere(json(R"({"group_by":"stage"})"));
  runSync(state().reload());
  EXPECT_TRUE(state().layoutConflict());
  EXPECT_EQ(state().workspace()->layout.value("group_by"), "country");
  EXPECT_EQ(state().conflictingRemote(), std::optional(json(R"({"group_by":"stage"})")));

  // No save while the question waits; quitting then saves nothing either.
  state().queueLayoutSave();
  clock.advance(450ms);
  runSync(state().flushLayout());
  runSync(state().persistArrangement());
  EXPECT_EQ(storedRevision(), 1);
  EXPECT_EQ(storedLayout(), json(R"({"group_by":"stage"})"));
}

TEST_F(Arrangement, KeepingMyConflictingChangesSavesThem) {
  raiseGroupingConflict();
  state().resolveLayoutConflict(true);
  EXPECT_FALSE(state().layoutConflict());
  EXPECT_FALSE(state().conflictingRemote());
  EXPECT_EQ(state().workspace()->layout.value("group_by"), "country");
  clock.advance(450ms);
  ASSERT_TRUE(waitUntil([&] { return storedRevision() == 2; }));
  EXPECT_EQ(storedLayout().value("group_by"), "country");
  EXPECT_EQ(storedLayout().value("view"), QJsonValue(json(R"({"x":5,"y":6,"z":0.5})")));
}

TEST_F(Arrangement, UsingTheSavedArrangementDropsMineAndSavesNothing) {
  raiseGroupingConflict();
  state().resolveLayoutConflict(false);
  EXPECT_FALSE(state().layoutConflict());
  EXPECT_EQ(state().workspace()->layout, storedLayout());
  EXPECT_TRUE(state().undoLayouts().isEmpty());
  EXPECT_TRUE(state().redoLayouts().isEmpty());
  EXPECT_EQ(state().scene().camera(), (Camera{5, 6, 0.5}));
  clock.advance(1s);
  QCoreApplication::processEvents();
  EXPECT_EQ(storedRevision(), 1);
}

TEST_F(Arrangement, ARefusedSaveIsMergedAndSavedAtTheStoredRevisionPlusOne) {
  moveFirstEntity({10, 20});
  saveElsewhere(json(R"({"group_by":"stage","extra":{"kept":true}})"));  // revision 1
  runSync(state().flushLayout());
  EXPECT_EQ(storedRevision(), 2);
  EXPECT_EQ(state().workspace()->layoutRevision, 2);
  const QJsonObject layout = storedLayout();
  EXPECT_EQ(positionOf(layout, firstEntity()), QJsonValue(json(R"({"x":10,"y":20})")));
  EXPECT_EQ(layout.value("group_by"), "stage");
  EXPECT_EQ(layout.value("extra"), QJsonValue(json(R"({"kept":true})")));
  EXPECT_FALSE(state().layoutConflict());
  EXPECT_EQ(testing::noticesText(state().notices()), QString());
  EXPECT_EQ(state().savedLayout(), layout);
}

TEST_F(Arrangement, ASaveLandingDuringAReloadIsKeptWithItsRevision) {
  moveFirstEntity({10, 20});
  settleSaves(1);
  DocumentReads reads(directory);
  // The reload reads the document at revision 1, then waits for the held
  // connections while the next move is saved.
  service.setFaults(QJsonArray{QJsonObject{
      {"method", "GET"}, {"path", "/api/entity-connections"}, {"action", QJsonObject{{"hold", true}}}}});
  QCoro::Task<> reload = state().reload();
  ASSERT_TRUE(waitUntil([&] { return reads.read(); }));
  moveFirstEntity({300, 400});
  settleSaves(2);
  service.control("POST", "/__control/release");
  runSync(std::move(reload));
  EXPECT_EQ(positionOf(state().workspace()->layout, firstEntity()), QJsonValue(json(R"({"x":300,"y":400})")));
  EXPECT_EQ(state().workspace()->layoutRevision, 2);
  EXPECT_EQ(state().savedLayout(), storedLayout());
  // The next save goes through at once: no refusal, no question.
  moveFirstEntity({500, 600});
  settleSaves(3);
  EXPECT_FALSE(state().layoutConflict());
  EXPECT_EQ(testing::noticesText(state().notices()), QString());
  EXPECT_EQ(positionOf(storedLayout(), firstEntity()), QJsonValue(json(R"({"x":500,"y":600})")));
}

TEST_F(Arrangement, EveryFlushWritesEvenAnUnchangedLayout) {
  runSync(state().flushLayout());
  runSync(state().flushLayout());
  EXPECT_EQ(storedRevision(), 2);
  runSync(state().persistArrangement());
  EXPECT_EQ(storedRevision(), 3);
}

TEST_F(Arrangement, SixChangesFiveUndosAndRedo) {
  QList<QJsonObject> before;
  for (int i = 0; i < 6; ++i) {
    before.append(state().workspace()->layout);
    moveFirstEntity({double(i), double(i)});
  }
  const QJsonObject last = state().workspace()->layout;
  EXPECT_EQ(state().undoLayouts(), before.mid(1));
  for (int i = 0; i < 5; ++i) state().undoArrangement();
  EXPECT_EQ(state().workspace()->layout, before[1]);
  state().undoArrangement();  // nothing left
  EXPECT_EQ(state().workspace()->layout, before[1]);
  EXPECT_EQ(state().redoLayouts().size(), 5);
  state().redoArrangement();
  EXPECT_EQ(state().workspace()->layout, before[2]);
  // The undone layout brings its camera back.
  EXPECT_EQ(state().scene().camera(), (Camera{1, 2, 0.5}));
  moveFirstEntity({99, 99});
  EXPECT_TRUE(state().redoLayouts().isEmpty());
  EXPECT_NE(state().workspace()->layout, last);
}

TEST_F(Arrangement, MovesCloseTogetherGiveOneSave450MillisecondsAfterTheLast) {
  for (int i = 0; i < 5; ++i) {
    moveFirstEntity({double(10 * i), 0});
    clock.advance(100ms);
  }
  QCoreApplication::processEvents();
  EXPECT_EQ(storedRevision(), 0);
  clock.advance(349ms);
  QCoreApplication::processEvents();
  EXPECT_EQ(storedRevision(), 0);
  clock.advance(1ms);
  ASSERT_TRUE(waitUntil([&] { return storedRevision() == 1; }));
  EXPECT_EQ(positionOf(storedLayout(), firstEntity()), QJsonValue(json(R"({"x":40,"y":0})")));
  clock.advance(10s);
  QCoreApplication::processEvents();
  EXPECT_EQ(storedRevision(), 1);
}

TEST_F(Arrangement, AChangeDuringASaveGivesExactlyOneMoreAndAWaitingFlushReturnsAfterIt) {
  moveFirstEntity({1, 1});
  QCoro::Task<> first = state().flushLayout();  // now saving revision 1
  moveFirstEntity({2, 2});
  runSync(state().flushLayout());  // waits for the running save and the one after it
  EXPECT_EQ(storedRevision(), 2);
  EXPECT_EQ(positionOf(storedLayout(), firstEntity()), QJsonValue(json(R"({"x":2,"y":2})")));
  runSync(std::move(first));
  EXPECT_EQ(storedRevision(), 2);
}

TEST_F(Arrangement, OnceClosingMovesFoldsAndUndoChangeNothing) {
  moveFirstEntity({5, 5});
  runSync(state().persistArrangement());
  EXPECT_EQ(storedRevision(), 1);
  const QJsonObject layout = state().workspace()->layout;
  moveFirstEntity({6, 6});
  state().foldAll(true);
  state().undoArrangement();
  state().scene().changedCamera(Camera{3, 3, 0.3});
  EXPECT_EQ(state().workspace()->layout, layout);
  EXPECT_FALSE(state().pendingCamera());
  // Arranging still moves the camera, not the layout.
  state().arrangeGraph();
  EXPECT_EQ(state().workspace()->layout, layout);
  EXPECT_EQ(state().zoom(), state().scene().camera().zoom);
  clock.advance(1s);
  QCoreApplication::processEvents();
  EXPECT_EQ(storedRevision(), 1);
}

TEST_F(Arrangement, ArrangingByEachGrouping) {
  const QSizeF size = state().scene().size();
  struct Row {
    const char* groupBy;
    const char* overrides;
  };
  for (const Row row : {Row{"none", "{}"}, Row{"none", R"({"x":null})"}, Row{"stage", "{}"}, Row{"connections", "{}"},
                        Row{"groups", "{}"}, Row{"country", "{}"}}) {
    SCOPED_TRACE(std::string(row.groupBy) + " " + row.overrides);
    state().mutateWorkspace([&](WorkspaceSnapshot& w) {
      w.layout.insert("group_by", row.groupBy);
      w.layout.insert("group_overrides", json(row.overrides));
    });
    const WorkspaceSnapshot w = *state().workspace();
    const QList<GraphItem> items = w.graphItems();
    const Size view{size.width(), size.height()};
    QHash<QString, Point> positions;
    Camera camera;
    const QString mode = row.groupBy;
    if (mode == "stage") {
      const auto r = ColumnLayouts::stages(items, view, {});
      positions = r.positions, camera = r.camera;
    } else if (mode == "connections") {
      const auto r = ColumnLayouts::related(items, w.entities, w.connections, view);
      positions = r.positions, camera = r.camera;
    } else {
      const bool grouped = mode != "none" || QString(row.overrides) != "{}";
      const auto r = CompactLayout::organize(items, view, grouped ? std::optional(w.graphGroups(items)) : std::nullopt);
      positions = r.positions, camera = r.camera;
    }
    const qsizetype undoBefore = state().undoLayouts().size();
    state().arrangeGraph();
    const QJsonObject layout = state().workspace()->layout;
    EXPECT_EQ(state().undoLayouts().size(), std::min<qsizetype>(undoBefore + 1, 5));
    EXPECT_EQ(layout.value("view").toObject(),
              (QJsonObject{{"x", camera.x}, {"y", camera.y}, {"z", camera.zoom}}));
    EXPECT_EQ(state().scene().camera(), camera);
    ASSERT_FALSE(positions.isEmpty());
    for (auto it = positions.begin(); it != positions.end(); ++it) {
      const QJsonObject entry = positionOf(layout, it.key()).toObject();
      EXPECT_EQ(entry.value("x").toDouble(), it.value().x) << it.key().toStdString();
      EXPECT_EQ(entry.value("y").toDouble(), it.value().y) << it.key().toStdString();
    }
  }
  // Stage bands fold nothing.
  EXPECT_FALSE(state().workspace()->layout.contains("collapsed"));
}

TEST_F(Arrangement, FoldingAllHidesEveryVarrowsCards) {
  state().foldAll(true);
  QJsonArray expected;
  for (const CloudRecord& v : state().workspace()->vezivud) expected.append(v.id());
  EXPECT_EQ(expected.size(), 4);
  EXPECT_EQ(state().workspace()->layout.value("collapsed").toArray(), expected);
  // Only the root and the top varrows remain: the sub-varrow and all
  // entities hang below a folded varrow.
  for (const GraphItem& item : state().scene().items()) EXPECT_NE(item.kind, GraphItem::Kind::entity);
  EXPECT_EQ(state().scene().items().size(), 1 + 3);
  state().foldAll(false);
  EXPECT_EQ(state().workspace()->layout.value("collapsed").toArray(), QJsonArray());
  EXPECT_EQ(state().scene().items().size(), state().workspace()->graphItems().size());
}

TEST_F(Arrangement, OpeningCardsAndTheRoot) {
  state().openRecord("wendrel");
  ASSERT_TRUE(state().selectedVarrow());
  EXPECT_EQ(state().selectedVarrow()->fields,
            (QJsonObject{{"id", "wendrel"}, {"name", state().workspace()->businessName}}));
  state().setSelectedVarrow(std::nullopt);
  state().openRecord("no such card");
  EXPECT_FALSE(state().selectedVarrow());
  EXPECT_FALSE(state().selectedEntity());
  state().openRecord(firstEntity());
  EXPECT_EQ(state().selectedEntity()->id(), firstEntity());
}

TEST_F(Arrangement, LogosComeInBatchesOfFourInTheirQueryOrder) {
  QList<QString> ids;
  for (const CloudRecord& e : state().workspace()->entities)
    if (state().logoPaths().contains(e.id()) && ids.size() < 9) ids.append(e.id());
  ids.append("wendrel");
  ASSERT_EQ(ids.size(), 10);
  service.control("DELETE", "/__control/logos");
  service.control("PUT", "/__control/logos", QJsonObject{{"hold", true}});
  state().loadLogos(ids);
  state().loadLogos(ids);  // already queued: nothing more
  auto served = [&] { return logoDesk().value("served").toArray().size(); };
  ASSERT_TRUE(waitUntil([&] { return logoDesk().value("held").toInt() == 4; }));
  // Three of the four end: the fifth still waits for the fourth.
  service.control("POST", "/__control/logos/release", QJsonObject{{"count", 3}});
  ASSERT_TRUE(waitUntil([&] { return logoDesk().value("in_flight").toInt() == 1; }));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(served(), 4);
  service.control("POST", "/__control/logos/release", QJsonObject{{"count", 1}});
  ASSERT_TRUE(waitUntil([&] { return logoDesk().value("held").toInt() == 4; }));
  EXPECT_EQ(served(), 8);
  service.control("PUT", "/__control/logos", QJsonObject{{"hold", false}});
  ASSERT_TRUE(waitUntil([&] { return state().loadedLogos().size() == 10; }));
  const QJsonObject desk = logoDesk();
  EXPECT_EQ(desk.value("max_in_flight").toInt(), 4);
  ASSERT_EQ(desk.value("served").toArray().size(), 10);
  EXPECT_EQ(state().scene().logos().size(), 10);

  const QString account = QString::fromUtf8(QUrl::toPercentEncoding(state().account()));
  QStringList entries;
  for (const QJsonValue& v : desk.value("served").toArray()) entries.append(v.toString());
  const QString first = ids.first();
  EXPECT_TRUE(entries.contains("/api/clients/" + first + "/logo?account=" + account + "&size=192&v=v0"))
      << entries.join(' ').toStdString();
  EXPECT_TRUE(entries.contains("/api/vezivud/wendrel/logo?account=" + account + "&v=1"));
  // Loaded logos are not asked for again; an evicted one is.
  state().loadLogos(ids);
  state().scene().logoEvicted(first);
  state().loadLogos(ids);
  ASSERT_TRUE(waitUntil([&] { return logoDesk().value("served").toArray().size() == 11; }));
}

TEST_F(Arrangement, ALogoWhoseVersionChangedWhileFetchedIsFetchedAgain) {
  const CloudRecord entity = state().workspace()->entities[0];
  service.control("PUT", "/__control/logos", QJsonObject{{"hold", true}});
  state().loadLogos({entity.id()});
  ASSERT_TRUE(waitUntil([&] { return logoDesk().value("held").toInt() == 1; }));
  // The service's logo changes; a reload learns the new version.
  const qint64 revision = entity.fields.value("revision").toInteger();
  runSync(cloud->json("/api/clients/" + entity.id(), "PATCH",
                      QJsonObject{{"revision", revision}, {"logo_version", "v0b"}}));
  runSync(state().reload());
  EXPECT_EQ(state().logoVersions().value(entity.id()), "v0b");
  state().scene().admitted = Rect(0, 0, 1, 1);
  service.control("PUT", "/__control/logos", QJsonObject{{"hold", false}});
  ASSERT_TRUE(waitUntil([&] { return state().scene().admitted.isNull(); }));
  EXPECT_FALSE(state().loadedLogos().contains(entity.id()));
  ASSERT_TRUE(waitUntil([&] { return logoDesk().value("in_flight").toInt() == 0; }));
  // Reported visible again, it is fetched with the new version.
  state().loadLogos({entity.id()});
  ASSERT_TRUE(waitUntil([&] { return state().loadedLogos().contains(entity.id()); }));
  const QJsonArray served = logoDesk().value("served").toArray();
  EXPECT_TRUE(served.last().toString().endsWith("&v=v0b")) << served.last().toString().toStdString();
}

// A card logo the service failed to give (a 500) is asked again through the
// shared retry; one that still failed is asked again 30 s later while its
// card stays in view, and not once it has gone from view.
TEST_F(Arrangement, ALogoAnswered500IsAskedAgainWhileItsCardIsInView) {
  using namespace std::chrono_literals;
  const QString id = state().workspace()->entities[0].id();
  ASSERT_TRUE(state().logoPaths().contains(id));
  const QString path = "/api/clients/" + id + "/logo";
  struct Row {
    const char* name;
    int faults;       // 500s served before the logo
    bool staysInView;
    Clock::Duration wait;  // how long the clock runs
    bool loaded;
  };
  const Row rows[] = {
      {"one 500: asked again a second later", 1, true, 2s, true},
      {"a round of 500s: asked again 30 s later", 3, true, 40s, true},
      {"a round of 500s with the card gone from view", 3, false, 40s, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service.setFaults(QJsonArray{QJsonObject{
        {"method", "GET"}, {"path", path}, {"times", row.faults}, {"action", QJsonObject{{"status", 500}}}}});
    service.clearLog();
    state().scene().removeLogo(id);
    state().scene().logoEvicted(id);
    state().scene().visible({id});
    ASSERT_TRUE(waitUntil([&] { return logoAsks(path) == 1; }));
    if (!row.staysInView) {
      ASSERT_TRUE(runClock(5s, [&] { return logoAsks(path) == 3; }));
      state().scene().visible({});
    }
    runClock(row.wait, [&] { return state().loadedLogos().contains(id); });
    EXPECT_EQ(state().loadedLogos().contains(id), row.loaded);
    EXPECT_EQ(logoAsks(path), row.loaded ? row.faults + 1 : row.faults);
  }
}

// With the service not answering, thousands of cards in view do not make
// thousands of requests at once: after one batch that failed, even asked
// again, the logos still waiting wait for the later round; each failed logo
// has a bounded number of later rounds.
TEST_F(Arrangement, ASilentServiceIsNotAskedForEveryLogoAtOnce) {
  using namespace std::chrono_literals;
  service.setFaults(QJsonArray{
      QJsonObject{{"method", "GET"}, {"path", "/api/clients/*"}, {"times", 0}, {"action", QJsonObject{{"status", 503}}}},
      QJsonObject{{"method", "GET"}, {"path", "/api/vezivud/*"}, {"times", 0}, {"action", QJsonObject{{"status", 503}}}}});
  service.clearLog();
  const QList<QString> ids = state().logoPaths().keys();
  ASSERT_EQ(ids.size(), 15);
  state().scene().visible(ids);
  // One batch of four, each asked three times.
  ASSERT_TRUE(runClock(5s, [&] { return logoAsks() == 12; }));
  runClock(20s, [] { return false; });
  EXPECT_EQ(logoAsks(), 12) << "the other eleven wait";
  EXPECT_TRUE(state().loadedLogos().isEmpty());
  ASSERT_TRUE(runClock(15s, [&] { return logoAsks() == 24; })) << logoAsks();
  // The service is back: the next later round gives every card its logo.
  service.setFaults(QJsonArray{});
  ASSERT_TRUE(runClock(40s, [&] { return state().loadedLogos().size() == 15; })) << state().loadedLogos().size();
  // Bounded: a logo that never comes is asked for a few rounds, then no more.
  service.setFaults(QJsonArray{QJsonObject{
      {"method", "GET"}, {"path", "/api/clients/*"}, {"times", 0}, {"action", QJsonObject{{"status", 503}}}}});
  const QString first = state().workspace()->entities[0].id();
  state().scene().removeLogo(first);
  state().scene().logoEvicted(first);
  service.clearLog();
  state().scene().visible({});
  state().scene().visible(ids);
  runClock(10min, [] { return false; });
  const int asked = logoAsks("/api/clients/" + first + "/logo");
  EXPECT_EQ(asked, 3 + 5 * 3) << "its round, then five later rounds of three";
  runClock(5min, [] { return false; });
  EXPECT_EQ(logoAsks("/api/clients/" + first + "/logo"), asked) << "no more rounds";
}

// A logo is decoded on a worker, never on the main thread; a reload that
// brings another version while it decodes makes the decoded picture stale:
// it is dropped, and the card is fetched again with the new version.
TEST_F(Arrangement, LogosDecodeOffTheMainThreadAndAStaleDecodeIsDropped) {
  const CloudRecord entity = state().workspace()->entities[0];
  QSemaphore started, release;
  std::atomic<bool> onMainThread{false};
  std::atomic<int> decodes{0};
  QThread* const main = QThread::currentThread();
  s->recorder->decodeLogo = [&](const QByteArray& body, QSize box) {
    const bool here = QThread::currentThread() == main;
    onMainThread = onMainThread || here;
    if (decodes++ == 0) {
      started.release();
      if (!here) release.acquire();  // held on a worker; a main-thread one would hang the test
    }
    return decodeCardLogo(body, box);
  };
  state().loadLogos({entity.id()});
  ASSERT_TRUE(waitUntil([&] { return started.available() == 1; }));
  // The window keeps answering while the decode is held: a reload runs whole.
  const qint64 revision = entity.fields.value("revision").toInteger();
  runSync(cloud->json("/api/clients/" + entity.id(), "PATCH",
                      QJsonObject{{"revision", revision}, {"logo_version", "v0c"}}));
  runSync(state().reload());
  EXPECT_EQ(state().logoVersions().value(entity.id()), "v0c");
  state().scene().admitted = Rect(0, 0, 1, 1);
  release.release();
  ASSERT_TRUE(waitUntil([&] { return state().scene().admitted.isNull(); }));
  EXPECT_FALSE(state().loadedLogos().contains(entity.id()));
  EXPECT_FALSE(state().scene().logos().contains(entity.id()));
  state().loadLogos({entity.id()});
  ASSERT_TRUE(waitUntil([&] { return state().loadedLogos().contains(entity.id()); }));
  EXPECT_TRUE(logoDesk().value("served").toArray().last().toString().endsWith("&v=v0c"));
  EXPECT_EQ(decodes.load(), 2);
  EXPECT_FALSE(onMainThread.load());
  // What the scene keeps is already at the card's box.
  const QImage kept = state().scene().logos().value(entity.id());
  const QSize box = state().scene().logoPixels(entity.id());
  EXPECT_LE(kept.width(), box.width());
  EXPECT_LE(kept.height(), box.height());
  EXPECT_EQ(kept.format(), QImage::Format_ARGB32_Premultiplied);
}

// A logo reply beyond the bound is not read to its end, whether it declares
// its length or not; the card goes without its logo, and the next logo comes.
TEST_F(Arrangement, AnOversizedLogoReplyIsNotReadPastTheBound) {
  struct Row {
    const char* name;
    bool declare;
  };
  constexpr qint64 flood = 64 * 1024 * 1024;
  QList<QString> ids;
  for (const CloudRecord& e : state().workspace()->entities)
    if (state().logoPaths().contains(e.id()) && ids.size() < 3) ids.append(e.id());
  ASSERT_EQ(ids.size(), 3);
  int next = 0;
  for (const Row& row : {Row{"declared length", true}, Row{"chunked", false}}) {
    SCOPED_TRACE(row.name);
    const QString id = ids[next++];
    service.control("DELETE", "/__control/logos");
    service.control("PUT", "/__control/logos",
                    QJsonObject{{"flood", QJsonObject{{"bytes", flood}, {"declare", row.declare}}}});
    state().loadLogos({id});
    ASSERT_TRUE(waitUntil([&] {
      const QJsonObject desk = logoDesk();
      return desk.value("served").toArray().size() == 1 && desk.value("flood_done").toBool() &&
             desk.value("in_flight").toInt() == 0;
    }, 60000));
    // What the service got written is what the client read and the sockets'
    // buffers held when it stopped, far from the whole reply.
    EXPECT_LT(logoDesk().value("flood_sent").toInteger(), CardLogoBounds::maximumBytes + 24 * 1024 * 1024);
    EXPECT_FALSE(state().loadedLogos().contains(id));
  }
  service.control("PUT", "/__control/logos", QJsonObject{{"flood", QJsonValue()}});
  state().loadLogos({ids[next]});
  ASSERT_TRUE(waitUntil([&] { return state().loadedLogos().contains(ids[next]); }));
}

// The decoder's own bounds: bytes, sides and allocation, whatever the format.
TEST(CardLogo, DecodesToTheBoxWithinItsBounds) {
  auto png = [](QSize size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
  };
  const QSize box(120, 80);
  // The reader's allocation limit is one value for the whole process: a logo
  // decoded on a worker must not lower it under a photo's preview.
  const int limit = QImageReader::allocationLimit();
  const std::optional<QImage> wide = decodeCardLogo(png(QSize(1200, 400)), box);
  EXPECT_EQ(QImageReader::allocationLimit(), limit);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->size(), QSize(120, 40));
  EXPECT_EQ(wide->format(), QImage::Format_ARGB32_Premultiplied);
  const std::optional<QImage> small = decodeCardLogo(png(QSize(30, 20)), box);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->size(), QSize(30, 20));  // never drawn larger than it is
  EXPECT_FALSE(decodeCardLogo(png(QSize(4097, 10)), box));
  EXPECT_FALSE(decodeCardLogo(QByteArray("not a picture"), box));
  EXPECT_FALSE(decodeCardLogo(QByteArray(), box));
  EXPECT_FALSE(decodeCardLogo(QByteArray(CardLogoBounds::maximumBytes + 1, 'x'), box));
}

// Only PNG, JPEG and WebP are decoded; the platform's other decoders are
// never given a logo's bytes, whatever they hold.
TEST(CardLogo, DecodesOnlyPngJpegAndWebp) {
  QImage picture(QSize(40, 30), QImage::Format_RGB32);
  picture.fill(Qt::blue);
  auto encoded = [&](const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(picture.save(&buffer, format)) << format;
    return bytes;
  };
  const QByteArray svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30"/></svg>)";
  struct Row {
    const char* name;
    QByteArray bytes;
    bool decoded;
  };
  const Row rows[] = {
      {"png", encoded("PNG"), true},     {"jpeg", encoded("JPEG"), true}, {"webp", encoded("WEBP"), true},
      {"svg", svg, false},               {"tiff", encoded("TIFF"), false}, {"bmp", encoded("BMP"), false},
      {"ico", encoded("ICO"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each is a picture the platform itself can read.
    QBuffer buffer;
    buffer.setData(row.bytes);
    buffer.open(QIODevice::ReadOnly);
    EXPECT_FALSE(QImageReader(&buffer).read().isNull());
    const std::optional<QImage> logo = decodeCardLogo(row.bytes, QSize(120, 80));
    EXPECT_EQ(logo.has_value(), row.decoded);
    if (logo) {
      EXPECT_EQ(logo->size(), QSize(40, 30));
    }
  }
}

// A pan or zoom while a reload is under way is newer than the view the
// reload brings: it stays on screen, and it is the view saved.
TEST_F(Arrangement, ACameraChangedDuringAReloadStaysShownAndIsSaved) {
  const Camera before{30, 40, 0.5};
  state().scene().setCamera(before);
  state().scene().changedCamera(before);
  settleSaves(1);
  service.setFaults(QJsonArray{QJsonObject{{"method", "GET"}, {"path", "/api/clients"}, {"action", QJsonObject{{"hold", true}}}}});
  service.clearLog();
  QCoro::Task<> reload = state().reload();
  ASSERT_TRUE(waitUntil([&] {
    for (const QJsonValue& e : service.log())
      if (e.toObject().value("path").toString() == "/api/clients") return true;
    return false;
  }));
  const Camera panned{-250, 120, 0.7};
  state().scene().setCamera(panned);
  state().scene().changedCamera(panned);
  service.control("POST", "/__control/release");
  runSync(std::move(reload));
  EXPECT_EQ(state().scene().camera(), panned);
  EXPECT_EQ(state().zoom(), panned.zoom);
  settleSaves(2);
  EXPECT_EQ(storedLayout().value("view").toObject(), json(R"({"x":-250,"y":120,"z":0.7})"));
  EXPECT_EQ(state().scene().camera(), panned);
}

TEST_F(Arrangement, ReloadsFinishingOutOfOrderKeepTheNewerWorkspace) {
  const CloudRecord entity = state().workspace()->entities[1];
  // The older reload's entity list is worked out now, then held.
  service.setFaults(QJsonArray{QJsonObject{{"method", "GET"}, {"path", "/api/clients"}, {"action", QJsonObject{{"hold", true}}}}});
  service.clearLog();
  QCoro::Task<> older = state().reload();
  ASSERT_TRUE(waitUntil([&] {
    for (const QJsonValue& e : service.log())
      if (e.toObject().value("path").toString() == "/api/clients") return true;
    return false;
  }));
  const qint64 revision = entity.fields.value("revision").toInteger();
  runSync(cloud->json("/api/clients/" + entity.id(), "PATCH", QJsonObject{{"revision", revision}, {"name", "Renamed"}}));
  runSync(state().reload());
  auto nameNow = [&] {
    for (const CloudRecord& e : state().workspace()->entities)
      if (e.id() == entity.id()) return e.name();
    return QString();
  };
  EXPECT_EQ(nameNow(), "Renamed");
  service.control("POST", "/__control/release");
  runSync(std::move(older));
  EXPECT_EQ(nameNow(), "Renamed");
}

TEST_F(Arrangement, TheFilterFeedsSearchResultsMotionAndTheSwitchesToTheScene) {
  const CloudRecord entity = state().workspace()->entities[2];
  state().setSearch("  " + entity.name().toUpper() + " ");
  state().applyFilter();
  QStringList shown;
  for (const GraphItem& item : state().scene().items()) shown.append(item.id);
  EXPECT_TRUE(shown.contains(entity.id()));
  EXPECT_TRUE(shown.contains("wendrel"));
  EXPECT_TRUE(shown.contains(entity["varrow"]));
  EXPECT_LT(shown.size(), state().workspace()->graphItems().size());
  EXPECT_EQ(state().scene().allItems.size(), state().workspace()->graphItems().size());

  // Reduce motion turns the scene's motion off and settles its camera.
  const int settled = state().scene().settledMotions();
  state().systemReducesMotion = [] { return true; };
  state().setForest(true);
  state().applyFilter();
  EXPECT_FALSE(state().scene().motion);
  EXPECT_TRUE(state().scene().forest());
  EXPECT_EQ(state().scene().settledMotions(), settled + 1);
  EXPECT_EQ(state().defaults().boolValue("forest"), std::optional<bool>(true));
  EXPECT_EQ(state().defaults().boolValue("motion"), std::optional<bool>(true));
  // Sound, forest, signed in, the graph page and an active application: on.
  EXPECT_TRUE(state().audio().enabled());
  state().syncAudio(false);
  EXPECT_FALSE(state().audio().enabled());
}

// A filter that meets the workspace it filtered last takes what it made of
// it then; after any edit of the workspace or the search it makes them again.
TEST_F(Arrangement, EachFilterAfterAnEditShowsTheEditedWorkspace) {
  struct Row {
    const char* name;
    std::function<void(AppState&)> edit;
  };
  const Row rows[] = {
      {"a change of theme alone", [](AppState& s) { s.setForest(!s.forest()); }},
      {"an entity renamed in place",
       [](AppState& s) {
         s.mutateWorkspace([](WorkspaceSnapshot& w) { w.entities[1].fields.insert("name", "Renamed Entity"); });
       }},
      {"an entity moved in the layout",
       [this](AppState& s) {
         const QString id = firstEntity();
         s.mutateWorkspace([&](WorkspaceSnapshot& w) {
           QJsonObject positions = w.layout.value("positions").toObject();
           positions.insert(id, QJsonObject{{"x", 4321.0}, {"y", -765.0}});
           w.layout.insert("positions", positions);
         });
       }},
      {"a varrow folded",
       [](AppState& s) {
         const QString varrow = s.workspace()->vezivud.first().id();
         s.mutateWorkspace([&](WorkspaceSnapshot& w) { w.layout.insert("collapsed", QJsonArray{varrow}); });
       }},
      {"a varrow renamed in place",
       [](AppState& s) {
         s.mutateWorkspace([](WorkspaceSnapshot& w) { w.vezivud[0].fields.insert("name", "Renamed Varrow"); });
       }},
      {"an entity removed", [](AppState& s) { s.mutateWorkspace([](WorkspaceSnapshot& w) { w.entities.removeLast(); }); }},
      {"a search", [](AppState& s) { s.setSearch("renamed"); }},
      {"the search's varrow", [](AppState& s) { s.setSearchVarrow(s.workspace()->vezivud.first().id()); }},
      {"the search cleared", [](AppState& s) { s.setSearch(QString()); }},
      // Undo and Redo take what was made of an arrangement shown before,
      // never one of records edited since.
      {"arranged", [](AppState& s) { s.arrangeGraph(); }},
      {"the arrangement undone", [](AppState& s) { s.undoArrangement(); }},
      {"the arrangement redone", [](AppState& s) { s.redoArrangement(); }},
      {"every varrow folded", [](AppState& s) { s.foldAll(true); }},
      {"the fold undone", [](AppState& s) { s.undoArrangement(); }},
      {"an entity renamed, then the arrangement undone",
       [](AppState& s) {
         s.mutateWorkspace([](WorkspaceSnapshot& w) { w.entities[0].fields.insert("name", "Renamed Before Undo"); });
         s.undoArrangement();
       }},
      {"redone after that", [](AppState& s) { s.redoArrangement(); }},
      {"arranged again and undone twice",
       [](AppState& s) {
         s.arrangeGraph();
         s.undoArrangement();
         s.undoArrangement();
       }},
  };
  state().applyFilter();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.edit(state());
    state().applyFilter();
    const WorkspaceSnapshot w = *state().workspace();
    const QList<GraphItem> items = w.graphItems();
    const QList<GraphItem> shown =
        GraphViewFilter::shown(items, GraphViewFilter::collapsed(w.layout), state().search(), state().searchVarrow());
    EXPECT_EQ(state().scene().allItems, items);
    ASSERT_EQ(state().scene().items().size(), shown.size());
    for (qsizetype i = 0; i < shown.size(); ++i) {
      EXPECT_EQ(state().scene().items()[i].id, shown[i].id);
      EXPECT_EQ(state().scene().items()[i].name, shown[i].name);
      EXPECT_EQ(state().scene().items()[i].frame.minX(), shown[i].frame.minX());
    }
    const QList<GraphGroup> groups = w.graphGroups(shown);
    ASSERT_EQ(state().scene().groups.size(), groups.size());
    for (qsizetype i = 0; i < groups.size(); ++i) {
      EXPECT_EQ(state().scene().groups[i].id, groups[i].id);
      EXPECT_EQ(state().scene().groups[i].members, groups[i].members);
    }
  }
}

TEST_F(Arrangement, AReloadFinishingAfterTheSessionChangedChangesNothing) {
  service.setFaults(QJsonArray{QJsonObject{{"method", "GET"}, {"path", "/api/clients"}, {"action", QJsonObject{{"hold", true}}}}});
  service.clearLog();
  QCoro::Task<> reload = state().reload();
  ASSERT_TRUE(waitUntil([&] { return !service.log().isEmpty(); }));
  runSync(state().signOut(std::nullopt));
  service.control("POST", "/__control/release");
  try {
    runSync(std::move(reload));
  } catch (...) {
  }
  EXPECT_FALSE(state().workspace());
  EXPECT_TRUE(state().logoPaths().isEmpty());
}

TEST_F(Arrangement, SigningOutResumesWaitingSavesAndForgetsTheArrangement) {
  moveFirstEntity({7, 7});
  state().loadLogos({firstEntity()});
  runSync(state().signOut(std::nullopt));
  EXPECT_EQ(storedRevision(), 1);  // the final save
  EXPECT_FALSE(state().workspace());
  EXPECT_TRUE(state().undoLayouts().isEmpty());
  EXPECT_TRUE(state().logoPaths().isEmpty());
  EXPECT_TRUE(state().loadedLogos().isEmpty());
  EXPECT_FALSE(state().layoutClosing());
  EXPECT_TRUE(state().scene().items().isEmpty());
}

}  // namespace
}  // namespace sylvarin
