// The workspace graph on AppState: loading the workspace with its arrangement
// and merging unsaved edits, the shown cards, the debounced and serialised
// arrangement saves with their conflicts, undo and redo, the automatic
// arrangements, the scene's callbacks that change the arrangement, and the card
// logos, fetched by one worker four at a time.
//
// Everything here runs on the main thread but the logos' decoding, which runs
// on a worker of its own; the arrangement document's file work runs on the
// record loader's worker thread.
#include "state/app_state.h"

#include "cloud/background_call.h"
#include "cloud/cloud_records.h"
#include "cloud/json_integer.h"
#include "cloud/passing_retry.h"
#include "cloud/query_path.h"
#include "cloud/sylvarin_error.h"
#include "graph/column_layouts.h"
#include "graph/compact_layout.h"
#include "graph/graph_view_filter.h"
#include "graph/layout_merge.h"
#include "graph/layout_positions.h"
#include "platform/spawn.h"
#include "platform/user_defaults.h"
#include "scene/card_logo.h"

#include <QJsonArray>

#include <algorithm>
#include <cmath>

namespace sylvarin {

namespace {

constexpr auto saveDebounce = std::chrono::milliseconds(450);
constexpr qsizetype logoBatch = 4;
// A logo the service failed to give is asked again at once, twice, through
// the shared retry; one that still failed is asked again this long after,
// while its card is in view, at most logoLaterRounds times.
const RetryBound logoRound = RetryBound::times(3);
constexpr auto logoLater = std::chrono::seconds(30);
constexpr int logoLaterRounds = 5;

const QString viewKey = QStringLiteral("view");

QJsonObject viewOf(const Camera& camera) {
  return QJsonObject{{QStringLiteral("x"), camera.x}, {QStringLiteral("y"), camera.y}, {QStringLiteral("z"), camera.zoom}};
}

// Not a coroutine: GCC 12 miscompiles captures of lambdas made inside one.
QCoro::Task<std::optional<QImage>> decodeInBackground(
    std::function<std::optional<QImage>(const QByteArray&, QSize)> decoder, QByteArray body, QSize box) {
  return callInBackground([decoder = std::move(decoder), body = std::move(body), box] {
    return decoder ? decoder(body, box) : decodeCardLogo(body, box);
  });
}

}  // namespace

std::shared_ptr<Cloud> AppState::recordsCloud() const {
  if (scopedCloud_) return scopedCloud_;
  return Cloud::scoped(cloud_, Cloud::SessionBinding{sessionToken(), account_});
}

// Reload and filter.

QCoro::Task<> AppState::reload() {
  QPointer<AppState> self(this);
  commitPendingCamera();
  const QUuid id = identity_;
  const quint64 sequence = ++reloadsBegun_;
  const quint64 savesBefore = savedLayoutRenewals_;
  CloudRecords records(recordsCloud());
  WorkspaceSnapshot snapshot = co_await records.loadWorkspace();
  if (!self || identity_ != id || sequence < reloadApplied_) co_return;
  reloadApplied_ = sequence;
  // Whichever road loaded it, the workspace is here: nothing is left to say
  // about it or to read again.
  if (workspaceRead_->notice().kind != ReadNotice::Kind::none || workspaceRead_->laterRoundArmed())
    workspaceRead_->stop();
  // A pan or zoom made while the load ran is newer than any view it read: it
  // goes into the unsaved layout now, so the merge below keeps it as the
  // view shown and the one the queued save writes.
  commitPendingCamera();

  // The arrangement document was read while the load was under way. A save
  // of ours that landed meanwhile at a later revision (or the re-read after a
  // refused one) holds a newer document than was read: that is what the file
  // holds now, so it is what this reload merges against and keeps, at its
  // revision. Without such a landing the document read stands, whatever its
  // revision (a file removed outside starts again at 0).
  if (workspace_ && savedLayoutRenewals_ != savesBefore && snapshot.layoutRevision < workspace_->layoutRevision) {
    snapshot.layout = savedLayout_;
    snapshot.layoutRevision = workspace_->layoutRevision;
  }
  const QJsonObject stored = snapshot.layout;
  if (workspace_ && !LayoutMerge::equal(QJsonValue(workspace_->layout), QJsonValue(savedLayout_))) {
    const LayoutMerge::Result merged = LayoutMerge::merge(savedLayout_, workspace_->layout, stored);
    snapshot.layout = merged.layout;
    if (!merged.conflicts.isEmpty()) {
      conflictingRemote_ = stored;
      setLayoutConflict(true);
    }
  }
  savedLayout_ = stored;

  LogoBook book = LogoBook::of(snapshot.entities, snapshot.vezivud, snapshot.rootLogo);
  for (const QString& changed : LogoBook::changed(logoVersions_, book.versions)) {
    loadedLogos_.remove(changed);
    logoLaterRounds_.remove(changed);
    scene_.removeLogo(changed);
  }
  logoVersions_ = std::move(book.versions);
  logoPaths_ = std::move(book.paths);

  // Without a saved view the arrangement's first load frames its first
  // view; a later one keeps what is shown (the first view, or the owner's
  // camera before its save lands, or a drag's), rather than framing again
  // around cards that moved.
  const bool shownBefore = bool(workspace_);
  const Camera shown = scene_.camera();
  setWorkspace(std::move(snapshot));
  const QJsonObject view = workspace_->layout.value(viewKey).toObject();
  auto number = [&view](const char* key, double fallback) {
    const QString name = QString::fromLatin1(key);
    return WorkspaceSnapshot::coordinate(view.contains(name) ? std::optional(view.value(name)) : std::nullopt)
        .value_or(fallback);
  };
  const Camera camera = view.isEmpty() && shownBefore
                            ? shown
                            : Camera{number("x", 0), number("y", 20), number("z", 0.86)};
  scene_.replace(workspace_->graphItems(), camera);
  setZoom(camera.zoom);
  applyFilter();
  if (view.isEmpty() && !shownBefore) {
    scene_.showFirstView();
    setZoom(scene_.camera().zoom);
  }
  co_await refreshChats();
}

void AppState::retryWorkspace() {
  if (!authenticated_ || workspace_) return;
  readWorkspaceAgain(nullptr);
}

void AppState::readWorkspaceAgain(std::exception_ptr firstFault) {
  spawn(workspaceReadRoad(QPointer<AppState>(this), identity_, std::move(firstFault)));
}

namespace {

QCoro::Task<> reloadOf(QPointer<AppState> state) {
  if (!state) throw SylvarinError::message(QStringLiteral("Your account changed. Reload the workspace."));
  co_await state->reload();
}

}  // namespace

QCoro::Task<> AppState::workspaceReadRoad(QPointer<AppState> self, QUuid identity, std::exception_ptr firstFault) {
  if (!self || self->identity_ != identity) co_return;
  auto wanted = [self, identity] { return self && self->identity_ == identity && !self->workspace_; };
  auto again = [self, identity] {
    if (self && self->identity_ == identity && !self->workspace_) self->readWorkspaceAgain(nullptr);
  };
  try {
    QCoro::Task<> reading =
        self->workspaceRead_->read([self] { return reloadOf(self); }, again, wanted, std::move(firstFault));
    co_await std::move(reading);
  } catch (...) {
    // Said in workspaceNotice, or the session went.
    co_return;
  }
  if (!self || self->identity_ != identity || !self->connectAfterWorkspace_) co_return;
  self->connectAfterWorkspace_ = false;
  co_await self->connectAgent(self->sessionToken());
}

namespace {

// The same lists, not merely equal ones: each edit of a list the kept copy
// shares gives the workspace a list of its own.
bool sameList(const QList<CloudRecord>& a, const QList<CloudRecord>& b) {
  return a.size() == b.size() && a.constData() == b.constData();
}

// Whether the graph's items, the shown ones and their groups made from `a`
// are those made from `b`.
bool sameGraphRecords(const WorkspaceSnapshot& a, const WorkspaceSnapshot& b) {
  return sameList(a.vezivud, b.vezivud) && sameList(a.entities, b.entities) && sameList(a.groups, b.groups) &&
         sameList(a.connections, b.connections) && a.businessName == b.businessName && a.rootLogo == b.rootLogo;
}

bool sameGraphInputs(const WorkspaceSnapshot& a, const WorkspaceSnapshot& b) {
  return sameGraphRecords(a, b) && a.layout == b.layout;
}

// `items` each at its place in `positions`, as the items made of a layout
// holding those places are; nothing when some item has none there (its
// place would come from its varrow's) or one that a layout does not keep.
std::optional<QList<GraphItem>> placedAt(QList<GraphItem> items, const QHash<QString, Point>& positions) {
  for (GraphItem& item : items) {
    const auto at = positions.constFind(item.id);
    if (at == positions.constEnd() || !std::isfinite(at->x) || !std::isfinite(at->y)) return std::nullopt;
    item.frame = Rect(*at, Size{item.frame.width, item.frame.height});
  }
  return items;
}

}  // namespace

AppState::ShownGraph AppState::graphOf(QList<GraphItem> items) const {
  ShownGraph made{*workspace_, search_, searchVarrow_, std::move(items), {}, {}};
  made.shown = GraphViewFilter::shown(made.items, GraphViewFilter::collapsed(workspace_->layout), search_, searchVarrow_);
  made.groups = workspace_->graphGroups(made.shown);
  return made;
}

void AppState::showGraph(ShownGraph made) {
  if (shownGraph_) earlierGraphs_.prepend(std::move(*shownGraph_));
  // Those of records since edited can serve no more; as many are kept as
  // steps can be undone, and the one redone.
  earlierGraphs_.removeIf([this](const ShownGraph& graph) { return !sameGraphRecords(graph.from, *workspace_); });
  while (earlierGraphs_.size() > undoDepth + 1) earlierGraphs_.removeLast();
  shownGraph_ = std::move(made);
}

void AppState::applyFilter() {
  record(QStringLiteral("applyFilter"));
  if (!workspace_) return;
  // At 3,600 entities making the items and groups again costs about 20 ms.
  auto madeOfThis = [this](const ShownGraph& graph) {
    return graph.search == search_ && graph.searchVarrow == searchVarrow_ && sameGraphInputs(graph.from, *workspace_);
  };
  if (!shownGraph_ || !madeOfThis(*shownGraph_)) {
    // Undo and Redo step back to an arrangement shown a moment ago: what
    // was made of it then serves again.
    const auto earlier = std::find_if(earlierGraphs_.begin(), earlierGraphs_.end(), madeOfThis);
    if (earlier != earlierGraphs_.end()) {
      ShownGraph again = std::move(*earlier);
      earlierGraphs_.erase(earlier);
      showGraph(std::move(again));
    } else {
      showGraph(graphOf(workspace_->graphItems()));
    }
  }
  const QList<GraphItem>& shown = shownGraph_->shown;
  scene_.allItems = shownGraph_->items;
  scene_.setForest(forest_);
  scene_.motion = motion_ && !systemReducesMotion();
  if (!scene_.motion) scene_.settleCameraMotion();
  scene_.dirty = true;
  scene_.groups = shownGraph_->groups;
  scene_.admitted = Rect::null();
  scene_.replace(shown, scene_.camera());
  defaults_->set(QStringLiteral("forest"), forest_);
  defaults_->set(QStringLiteral("motion"), motion_);
  syncAudio();
}

void AppState::commitPendingCamera() {
  if (!pendingCamera_) return;
  const Camera camera = *pendingCamera_;
  pendingCamera_.reset();
  if (!workspace_) return;
  mutateWorkspace([&camera](WorkspaceSnapshot& w) {
    QJsonObject view = w.layout.value(viewKey).toObject();
    view.insert(QStringLiteral("x"), camera.x);
    view.insert(QStringLiteral("y"), camera.y);
    view.insert(QStringLiteral("z"), camera.zoom);
    w.layout.insert(viewKey, view);
  });
}

void AppState::restoreCamera(const QJsonObject& layout) {
  const QJsonValue value = layout.value(viewKey);
  if (!value.isObject()) return;
  const QJsonObject view = value.toObject();
  const QJsonValue x = view.value(QStringLiteral("x")), y = view.value(QStringLiteral("y")),
                   z = view.value(QStringLiteral("z"));
  if (!x.isDouble() || !y.isDouble() || !z.isDouble()) return;
  scene_.setCamera({x.toDouble(), y.toDouble(), z.toDouble()});
  scene_.dirty = true;
  setZoom(z.toDouble());
  syncAudio();
}

// Saving, undo and conflicts.

void AppState::remember() {
  commitPendingCamera();
  if (!workspace_) return;
  undo_.append(workspace_->layout);
  while (undo_.size() > undoDepth) undo_.removeFirst();
  redo_.clear();
}

void AppState::queueLayoutSave() {
  if (layoutSave_.isValid()) layoutSave_.cancel();
  layoutSave_ = SharedTask<void>::start(&AppState::debouncedSave, QPointer<AppState>(this), identity_);
}

QCoro::Task<> AppState::debouncedSave(CancellationToken token, QPointer<AppState> self, QUuid identity) {
  if (!self) co_return;
  co_await self->arrangementClock().sleepFor(saveDebounce, token);
  if (token.isCancelled() || !self || self->identity_ != identity) co_return;
  co_await self->flushLayout();
}

QCoro::Task<> AppState::flushLayout() {
  QPointer<AppState> self(this);
  const QUuid id = identity_;
  if (layoutSaving_) {
    layoutPending_ = true;
    Promise<void> drained;
    layoutDrains_[id].append(drained);
    co_await drained.wait();
    co_return;
  }
  if (layoutConflict_) co_return;
  commitPendingCamera();
  if (!workspace_) co_return;
  // Saved whether or not it differs from the stored one.
  const QJsonObject layout = workspace_->layout;
  const qint64 revision = workspace_->layoutRevision;
  layoutSaving_ = true;

  std::optional<qint64> saved;
  std::exception_ptr failure;
  try {
    CloudRecords records(recordsCloud());
    saved = co_await records.saveLayout(layout, revision);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;

  bool refused = false;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const SylvarinError& e) {
      refused = e.isHttp(409);
    } catch (...) {
    }
  }
  if (identity_ == id && saved) {
    if (workspace_) mutateWorkspace([&saved](WorkspaceSnapshot& w) { w.layoutRevision = *saved; });
    savedLayout_ = layout;
    ++savedLayoutRenewals_;
  } else if (identity_ == id && refused) {
    // Another writer saved meanwhile: merge with what it stored.
    std::optional<QJsonObject> document;
    std::exception_ptr loadFailure;
    try {
      CloudRecords records(recordsCloud());
      document = co_await records.loadLayout();
    } catch (...) {
      loadFailure = std::current_exception();
    }
    if (!self) co_return;
    if (identity_ == id) {
      const std::optional<qint64> storedRevision =
          document ? jsonInteger(document->value(QStringLiteral("revision"))) : std::nullopt;
      if (loadFailure) {
        raiseNotice(NoticeOwner::onPage(sylvarin::Page::Graph), describe(loadFailure));
        layoutPending_ = false;
      } else if (document->value(QStringLiteral("layout")).isObject() && storedRevision && workspace_) {
        const QJsonObject stored = document->value(QStringLiteral("layout")).toObject();
        const LayoutMerge::Result merged = LayoutMerge::merge(savedLayout_, workspace_->layout, stored);
        mutateWorkspace([&](WorkspaceSnapshot& w) {
          w.layout = merged.layout;
          w.layoutRevision = *storedRevision;
        });
        savedLayout_ = stored;
        ++savedLayoutRenewals_;
        if (!merged.conflicts.isEmpty()) {
          conflictingRemote_ = stored;
          setLayoutConflict(true);
          layoutPending_ = false;
        } else {
          layoutPending_ = true;  // the merge is saved next, at once
        }
        applyFilter();
      } else {
        raiseNotice(NoticeOwner::onPage(sylvarin::Page::Graph), QStringLiteral("Could not reload the arrangement."));
        layoutPending_ = false;
      }
    }
  } else if (identity_ == id) {
    raiseNotice(NoticeOwner::onPage(sylvarin::Page::Graph), describe(failure));
    layoutPending_ = false;
  }

  if (identity_ == id) {
    layoutSaving_ = false;
    if (layoutPending_) {
      layoutPending_ = false;
      co_await flushLayout();
      if (!self) co_return;
    }
  }
  if (identity_ == id && !layoutSaving_) {
    const QList<Promise<void>> waiting = layoutDrains_.take(id);
    for (Promise<void> drained : waiting) drained.resolve();
  }
}

QCoro::Task<> AppState::persistArrangement() {
  record(QStringLiteral("persistArrangement"));
  QPointer<AppState> self(this);
  layoutClosing_ = true;
  const QUuid id = identity_;
  if (layoutSave_.isValid()) {
    const SharedTask<void> debounce = layoutSave_;
    debounce.cancel();
    try {
      co_await debounce.wait();
    } catch (...) {
    }
    if (!self) co_return;
  }
  if (identity_ == id) co_await flushLayout();
}

void AppState::stepArrangement(QList<QJsonObject>& source, QList<QJsonObject>& target) {
  if (layoutClosing_) return;
  commitPendingCamera();
  if (source.isEmpty()) return;
  const QJsonObject taken = source.takeLast();
  if (!workspace_) return;
  target.append(workspace_->layout);
  mutateWorkspace([&taken](WorkspaceSnapshot& w) { w.layout = taken; });
  restoreCamera(taken);
  applyFilter();
  queueLayoutSave();
}

void AppState::undoArrangement() {
  record(QStringLiteral("undoArrangement"));
  stepArrangement(undo_, redo_);
}

void AppState::redoArrangement() {
  record(QStringLiteral("redoArrangement"));
  stepArrangement(redo_, undo_);
}

void AppState::foldAll(bool collapse) {
  record(collapse ? QStringLiteral("foldAll:true") : QStringLiteral("foldAll:false"));
  if (layoutClosing_ || !workspace_) return;
  remember();
  QJsonArray folded;
  if (collapse)
    for (const CloudRecord& varrow : workspace_->vezivud) folded.append(varrow.id());
  mutateWorkspace([&folded](WorkspaceSnapshot& w) { w.layout.insert(QStringLiteral("collapsed"), folded); });
  applyFilter();
  queueLayoutSave();
}

void AppState::arrangeGraph() {
  record(QStringLiteral("arrangeGraph"));
  if (!workspace_) return;
  const QJsonValue groupBy = workspace_->layout.value(QStringLiteral("group_by"));
  const QString mode = groupBy.isString() ? groupBy.toString() : QStringLiteral("none");
  // Those the last filter made, when made of this workspace.
  const QList<GraphItem> items = shownGraph_ && sameGraphInputs(shownGraph_->from, *workspace_)
                                     ? shownGraph_->items
                                     : workspace_->graphItems();
  const QJsonValue overrides = workspace_->layout.value(QStringLiteral("group_overrides"));
  const bool useGroups = mode == u"groups" || mode == u"country" ||
                         (mode == u"none" && overrides.isObject() && !overrides.toObject().isEmpty());
  const Size size{scene_.size().width(), scene_.size().height()};

  QHash<QString, Point> positions;
  Camera camera;
  if (mode == u"stage") {
    const ColumnLayouts::Result result = ColumnLayouts::stages(items, size, {});
    positions = result.positions;
    camera = result.camera;
  } else if (mode == u"connections") {
    const ColumnLayouts::Result result =
        ColumnLayouts::related(items, workspace_->entities, workspace_->connections, size);
    positions = result.positions;
    camera = result.camera;
  } else {
    std::optional<QList<GraphGroup>> groups;
    if (useGroups) groups = workspace_->graphGroups(items);
    const CompactLayout::Result result = CompactLayout::organize(items, size, groups);
    positions = result.positions;
    camera = result.camera;
  }

  if (!layoutClosing_ && workspace_) {
    remember();
    QList<std::pair<QString, Point>> moved;
    moved.reserve(positions.size());
    for (auto it = positions.begin(); it != positions.end(); ++it) moved.append({it.key(), it.value()});
    mutateWorkspace([&](WorkspaceSnapshot& w) {
      LayoutPositions::write(w.layout, moved);
      w.layout.insert(viewKey, viewOf(camera));
    });
    // With every card given a place, the new layout's items are those just
    // arranged, each where it was put (making them again from the records
    // and the layout costs about 15 ms at 3,600 entities).
    if (shownGraph_ && sameGraphRecords(shownGraph_->from, *workspace_) && shownGraph_->search == search_ &&
        shownGraph_->searchVarrow == searchVarrow_) {
      if (std::optional<QList<GraphItem>> placed = placedAt(items, positions)) {
        showGraph(graphOf(std::move(*placed)));
      }
    }
    applyFilter();
    queueLayoutSave();
  }
  scene_.setCamera(camera);
  scene_.dirty = true;
  setZoom(camera.zoom);
}

void AppState::resolveLayoutConflict(bool keepLocal) {
  if (!conflictingRemote_) return;
  if (keepLocal) {
    conflictingRemote_.reset();
    setLayoutConflict(false);
    queueLayoutSave();
    return;
  }
  pendingCamera_.reset();
  const QJsonObject remote = *conflictingRemote_;
  if (workspace_) mutateWorkspace([&remote](WorkspaceSnapshot& w) { w.layout = remote; });
  undo_.clear();
  redo_.clear();
  restoreCamera(remote);
  applyFilter();
  conflictingRemote_.reset();
  setLayoutConflict(false);
}

// Scene callbacks.

void AppState::openRecord(const QString& id) {
  if (!workspace_) return;
  for (const CloudRecord& entity : workspace_->entities)
    if (entity.id() == id) return setSelectedEntity(entity);
  for (const CloudRecord& varrow : workspace_->vezivud)
    if (varrow.id() == id) return setSelectedVarrow(varrow);
  if (id == WorkspaceSnapshot::rootId) {
    setSelectedVarrow(CloudRecord(
        QJsonObject{{QStringLiteral("id"), WorkspaceSnapshot::rootId}, {QStringLiteral("name"), workspace_->businessName}}));
  }
}

void AppState::savePositions(const QList<GraphItem>& items, const Camera& camera) {
  if (layoutClosing_ || !workspace_) return;
  remember();
  pendingCamera_.reset();
  QList<std::pair<QString, Point>> moved;
  moved.reserve(items.size());
  for (const GraphItem& item : items) moved.append({item.id, Point{item.frame.minX(), item.frame.minY()}});
  mutateWorkspace([&](WorkspaceSnapshot& w) {
    LayoutPositions::write(w.layout, moved);
    w.layout.insert(viewKey, viewOf(camera));
  });
  queueLayoutSave();
}

void AppState::syncAudio(std::optional<bool> active) {
  const bool isActive = active.value_or(applicationActive());
  const bool on = sound_ && forest_ && authenticated_ && page_ == sylvarin::Page::Graph && isActive;
  audio_->set(on, zoom_);
}

// Logos.

void AppState::loadLogos(const QList<QString>& ids) {
  // What the scene reports is every card in view: the logos asked again
  // later are those of cards still among them.
  logosInView_ = ids;
  queueLogos(ids);
}

void AppState::queueLogos(const QList<QString>& ids) {
  QList<QString> wanted;
  for (const QString& id : ids) {
    if (loadedLogos_.contains(id) || queuedLogos_.contains(id) || !logoPaths_.contains(id)) continue;
    queuedLogos_.insert(id);
    wanted.append(id);
  }
  if (wanted.isEmpty()) return;
  logoPending_.append(wanted);
  if (logoTask_ && !logoTask_->isFinished()) return;  // the running worker takes them
  logoTask_ = SharedTask<void>::start(&AppState::logoWorker, QPointer<AppState>(this), identity_, account_);
}

QCoro::Task<> AppState::logoWorker(CancellationToken token, QPointer<AppState> self, QUuid identity,
                                   QString account) {
  while (true) {
    if (!self) co_return;
    if (self->logoPending_.isEmpty() || self->identity_ != identity || token.isCancelled()) {
      if (self->identity_ == identity) self->logoTask_.reset();
      co_return;
    }
    const QList<QString> batch = self->logoPending_.mid(0, logoBatch);
    self->logoPending_.remove(0, batch.size());
    const QHash<QString, QString> versions = self->logoVersions_;
    self->logoBatchFaults_ = 0;
    QList<SharedTask<void>> fetches;
    for (const QString& id : batch) {
      const auto version = versions.constFind(id);
      fetches.append(SharedTask<void>::start(
          &AppState::fetchLogo, self, identity, id, self->logoPaths_.value(id),
          version == versions.constEnd() ? std::optional<QString>() : std::optional<QString>(*version), account,
          token));
    }
    // The next batch starts only after every request of this one ended.
    for (const SharedTask<void>& fetch : fetches) {
      try {
        co_await fetch.wait();
      } catch (...) {
      }
    }
    if (!self || self->identity_ != identity) co_return;
    // A whole batch the service did not answer, even asked again: it is not
    // answering now, and the logos still waiting wait for the later round
    // rather than meet it thousands at a time.
    if (self->logoBatchFaults_ == batch.size()) {
      const QList<QString> waiting = std::exchange(self->logoPending_, {});
      for (const QString& id : waiting) {
        self->queuedLogos_.remove(id);
        self->askLogoLater(id, false);
      }
    }
  }
}

namespace {

QCoro::Task<CloudReply> requestLogo(QPointer<Cloud> cloud, QString target) {
  if (!cloud) throw SylvarinError::message(QStringLiteral("Your account changed. Try again."));
  QCoro::Task<CloudReply> asking = cloud->request(target, QStringLiteral("GET"), std::nullopt,
                                                  QStringLiteral("application/json"), {}, std::nullopt, {},
                                                  std::nullopt, CardLogoBounds::maximumBytes);
  co_return co_await std::move(asking);
}

}  // namespace

QCoro::Task<> AppState::fetchLogo(CancellationToken, QPointer<AppState> self, QUuid identity, QString id,
                                  QString path, std::optional<QString> version, QString account,
                                  CancellationToken worker) {
  std::optional<QByteArray> body;
  bool faulted = false;
  try {
    QMap<QString, QString> query{{QStringLiteral("account"), account}, {QStringLiteral("v"), version.value_or(QString())}};
    if (path.startsWith(u"/api/clients/")) query.insert(QStringLiteral("size"), QStringLiteral("192"));
    if (!self || path.isEmpty()) co_return;
    QPointer<Cloud> cloud(self->cloud_);
    if (!cloud) co_return;
    const QString target = encodedQueryPath(path, query);
    RetryRoad road;
    road.token = worker;
    // Asked again only while the card still wants this version.
    road.wanted = [self, identity, id, version] {
      if (!self || self->identity_ != identity) return false;
      const auto current = self->logoVersions_.constFind(id);
      return (current == self->logoVersions_.constEnd() ? std::optional<QString>() : std::optional<QString>(*current)) ==
             version;
    };
    QCoro::Task<CloudReply> asking =
        retryPassingFaults([cloud, target] { return requestLogo(cloud, target); }, &self->arrangementClock(),
                           logoRound, std::move(road));
    CloudReply reply = co_await std::move(asking);
    body = std::move(reply.body);
  } catch (...) {
    // No image. A refusal waits for the card to be shown again; a service
    // that did not answer is asked again later while the card is in view.
    faulted = isPassingFault(std::current_exception());
  }
  if (!self || self->identity_ != identity) co_return;
  if (!body || !self->logoStillCurrent(id, version)) {
    self->queuedLogos_.remove(id);
    if (faulted && !worker.isCancelled() && self->logoStillCurrent(id, version)) {
      ++self->logoBatchFaults_;
      self->askLogoLater(id, true);
    }
    co_return;
  }
  self->logoLaterRounds_.remove(id);
  // Decoding a picture takes long enough to stall frames: it runs on a worker,
  // and what it gives back is taken only while the card still wants that
  // version (a reload may have brought another meanwhile).
  std::optional<QImage> image;
  try {
    image = co_await decodeInBackground(self->makers_.decodeLogo, std::move(*body), self->scene_.logoPixels(id));
  } catch (...) {
  }
  if (!self || self->identity_ != identity) co_return;
  self->takeLogo(id, version, image);
}

// `id` is asked for again after logoLater while its card is in view; a
// logo that failed counts one of its later rounds (one that only waited
// behind a silent service does not).
void AppState::askLogoLater(const QString& id, bool failed) {
  int& rounds = logoLaterRounds_[id];
  if (failed && rounds >= logoLaterRounds) return;
  if (failed) ++rounds;
  logosAskedLater_.insert(id);
  if (logoLaterArmed_) return;
  logoLaterArmed_ = true;
  logoLaterWait_ = CancellationSource();
  spawn(logoLaterRound(QPointer<AppState>(this), identity_, logoLaterWait_.token()));
}

QCoro::Task<> AppState::logoLaterRound(QPointer<AppState> self, QUuid identity, CancellationToken token) {
  if (!self) co_return;
  co_await self->arrangementClock().sleepFor(logoLater, token);
  if (!self || token.isCancelled() || self->identity_ != identity) co_return;
  self->logoLaterArmed_ = false;
  const QSet<QString> asked = std::exchange(self->logosAskedLater_, {});
  // In the order the scene last reported them; those no longer in view are
  // asked for when they are shown again.
  QList<QString> again;
  for (const QString& id : self->logosInView_)
    if (asked.contains(id)) again.append(id);
  self->queueLogos(again);
}

// Whether the fetched `version` is still the card's; when not, the scene is
// asked to report the card again, so that the new version is fetched.
bool AppState::logoStillCurrent(const QString& id, const std::optional<QString>& version) {
  const auto current = logoVersions_.constFind(id);
  const std::optional<QString> now =
      current == logoVersions_.constEnd() ? std::nullopt : std::optional<QString>(*current);
  if (now == version) return true;
  scene_.admitted = Rect::null();
  scene_.dirty = true;
  return false;
}

void AppState::takeLogo(const QString& id, const std::optional<QString>& version, const std::optional<QImage>& image) {
  queuedLogos_.remove(id);
  if (!logoStillCurrent(id, version) || !image) return;
  loadedLogos_.insert(id);
  scene_.logo(*image, id);
}

// This subsystem's share of clearing the account's state; the identity has
// been renewed already, so work still running drops its results.
void AppState::clearArrangementState() {
  shownGraph_.reset();
  earlierGraphs_.clear();
  workspaceRead_->stop();
  connectAfterWorkspace_ = false;
  if (logoTask_) logoTask_->cancel();
  logoTask_.reset();
  logoPending_.clear();
  queuedLogos_.clear();
  logoLaterWait_.cancel();
  logoLaterArmed_ = false;
  logosAskedLater_.clear();
  logoLaterRounds_.clear();
  logosInView_.clear();
  loadedLogos_.clear();
  logoVersions_.clear();
  logoPaths_.clear();
  if (layoutSave_.isValid()) layoutSave_.cancel();
  layoutSave_ = SharedTask<void>();
  const QHash<QUuid, QList<Promise<void>>> drains = std::exchange(layoutDrains_, {});
  for (const QList<Promise<void>>& waiting : drains)
    for (Promise<void> drained : waiting) drained.resolve();
  layoutClosing_ = false;
  layoutSaving_ = false;
  layoutPending_ = false;
  undo_.clear();
  redo_.clear();
  pendingCamera_.reset();
  savedLayout_ = {};
  conflictingRemote_.reset();
  setLayoutConflict(false);
}

}  // namespace sylvarin
