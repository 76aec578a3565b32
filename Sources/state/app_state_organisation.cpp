// The workspace organisation on AppState: the graph's card and group-label
// menus, collapsing and focusing varrows, choosing the entity group a varrow
// shows, selecting group members, and changing an entity's varrow or a
// group's members on the service.
//
// Main thread only. Every menu action and every operation that waits for the
// service compares the session token with the one it began under and drops
// its outcome once it changed.
#include "state/app_state.h"

#include "cloud/cloud_records.h"
#include "cloud/json_integer.h"
#include "cloud/query_path.h"
#include "cloud/revised_write.h"
#include "cloud/sylvarin_error.h"
#include "graph/compact_layout.h"
#include "graph/graph_view_filter.h"
#include "platform/plain_name_order.h"
#include "platform/spawn.h"

#include <QJsonArray>

namespace sylvarin {

// The three details are set before the manager is switched on, so whatever reacts to the switch
// finds them filled. An empty varrow comes from the root card's menu; an editing id comes from
// "Edit group".
void AppState::showGroups(const QString& varrow, std::optional<QString> editing, bool fromSelection) {
  setGroupVarrow(varrow);
  setGroupEditorID(std::move(editing));
  setNewGroupFromSelection(fromSelection);
  setManagingGroups(true);
}

namespace {

// Graph group ids that stand for a stored group are this prefix plus the record's id.
// graphGroupMenu and addToGroup rebuild the id this way to find the record.
const QString criterionPrefix = QStringLiteral("criterion:");
const QString collapsedKey = QStringLiteral("collapsed");
const QString positionsKey = QStringLiteral("positions");

// Gives -1 when the id is not held, and the first match if it occurs twice. An index does not
// outlive a wait or a change of the list, which is why callers look it up again inside
// mutateWorkspace.
qsizetype indexOfRecord(const QList<CloudRecord>& records, const QString& id) {
  for (qsizetype i = 0; i < records.size(); ++i)
    if (records[i].id() == id) return i;
  return -1;
}

// QSet has no fixed iteration order; sorting keeps the written array from being reshuffled between
// saves.
QJsonArray sortedArray(const QSet<QString>& ids) {
  QStringList list(ids.begin(), ids.end());
  std::sort(list.begin(), list.end(), plainNameLess);
  return QJsonArray::fromStringList(list);
}

// Sets the card origin of `id`, replacing its entry.
void writePosition(QJsonObject& layout, const QString& id, Point at) {
  // A missing or malformed entry is treated as empty, while the positions of other cards are kept.
  // QJsonObject hands out copies, so the changed object has to be inserted back.
  const QJsonValue stored = layout.value(positionsKey);
  QJsonObject positions = stored.isObject() ? stored.toObject() : QJsonObject();
  positions.insert(id, QJsonObject{{QStringLiteral("x"), at.x}, {QStringLiteral("y"), at.y}});
  layout.insert(positionsKey, positions);
}

// The graph's writes of an entity are asked again only while the session
// they began under lasts. Made outside any coroutine (GCC 12 miscompiles
// captures of lambdas made inside one).
RetryRoad sessionRoad(QPointer<AppState> self, QUuid session) {
  RetryRoad road;
  road.wanted = [self, session] { return self && self->sessionToken() == session; };
  return road;
}

// Someone else's change of the entity, as the service holds it, takes the
// place of the record the owner's write was based on: the graph shows where
// the entity is, and the owner's next change goes under its revision. False
// when the failure carried no record or the entity is no longer held.
bool takeConflict(AppState& state, const QString& entity, const std::exception_ptr& failure) {
  // The exception is rethrown only to reach its type: a WriteConflict supplies the record, and any
  // other failure leaves this empty and ends in false.
  std::optional<QJsonObject> current;
  try {
    std::rethrow_exception(failure);
  } catch (const WriteConflict& conflict) {
    current = conflict.current();
  } catch (...) {
  }
  if (!current || !state.workspace() || indexOfRecord(state.workspace()->entities, entity) < 0) return false;
  state.mutateWorkspace([&](WorkspaceSnapshot& w) {
    const qsizetype at = indexOfRecord(w.entities, entity);
    if (at >= 0) w.entities[at] = CloudRecord(*current);
  });
  return true;
}

}  // namespace

// An action that does nothing once the state is gone or the session changed
// since the menu was built.
static std::function<void()> guarded(QPointer<AppState> self, QUuid session, std::function<void(AppState&)> action) {
  // The QPointer turns null when the state is destroyed, so it is tested before the session token
  // is read through it.
  return [self, session, action = std::move(action)] {
    if (!self || self->sessionToken() != session) return;
    action(*self);
  };
}

// Builds the menu of one card: an entity gets its own short menu, and any other card gets the
// varrow menu. The result is empty without a workspace or when the id is not on the graph. Actions
// capture copies of ids and values, because the menu outlives the local item list that card points
// into.
ActionMenu AppState::graphMenu(const QString& id) {
  ActionMenu menu;
  const QUuid session = sessionToken();
  if (!workspace_) return menu;
  const QList<GraphItem> items = workspace_->graphItems();
  const GraphItem* card = nullptr;
  for (const GraphItem& item : items)
    if (item.id == id) {
      card = &item;
      break;
    }
  if (!card) return menu;
  QPointer<AppState> self(this);
  const bool root = card->kind == GraphItem::Kind::root;

  if (card->kind == GraphItem::Kind::entity) {
    // Taken while the menu is built, so detaching leaves the card at the place it had then.
    const Point origin = card->frame.origin();
    menu.append({QStringLiteral("Open entity"), guarded(self, session, [id](AppState& s) { s.openRecord(id); })});
    menu.append({QStringLiteral("Organize a meeting"), guarded(self, session, [id](AppState& s) {
                   std::optional<CloudRecord> entity;
                   // Looked up when the action runs, not when the menu is built, so the meeting
                   // gets the record as it is held at that moment, or none if the entity has gone.
                   if (s.workspace_) {
                     const qsizetype at = indexOfRecord(s.workspace_->entities, id);
                     if (at >= 0) entity = s.workspace_->entities[at];
                   }
                   s.setMeetingEntity(entity);
                 })});
    menu.append({QStringLiteral("Detach from varrow"), guarded(self, session, [id, origin, session](AppState& s) {
                   // An empty varrow is how attachEntity is told to detach.
                   spawn(s.attachEntity(id, QString(), QPointF(origin.x, origin.y), session));
                 })});
    ActionMenu targets;
    for (const CloudRecord& varrow : workspace_->vezivud) {
      // The varrow that already holds the entity is no target for a move.
      if (varrow.id() == card->parent) continue;
      const CloudRecord chosen = varrow;
      targets.append({workspace_->varrowPath(varrow.id()), guarded(self, session, [id, chosen, session](AppState& s) {
                        spawn(s.moveEntity(id, chosen.id(), session));
                      })});
    }
    menu.append(ActionMenuItem::submenuItem(QStringLiteral("Move to varrow"), targets));
    return menu;
  }

  // The state is captured along with the label, so "Expand" still expands even if the varrow was
  // toggled after the menu was built.
  const bool collapsed = GraphViewFilter::collapsed(workspace_->layout).contains(id);
  menu.append({QStringLiteral("Edit varrow"), guarded(self, session, [id](AppState& s) { s.openRecord(id); })});
  menu.append({QStringLiteral("Focus varrow"), guarded(self, session, [id](AppState& s) { s.focusVarrow(id); })});
  menu.append(ActionMenuItem::separatorItem());
  menu.append({QStringLiteral("Add entity"), guarded(self, session, [id, root](AppState& s) {
                 // The root card stands for no varrow here, so it passes an empty id; "Groups"
                 // below does the same. "Add varrow" passes the root's own id as the parent.
                 s.setNewEntityVarrow(root ? QString() : id);
                 s.setNewEntity(true);
               })});
  menu.append({QStringLiteral("Add varrow"), guarded(self, session, [id](AppState& s) {
                 s.setNewVarrowParent(id);
                 s.setNewVarrow(true);
               })});
  menu.append({QStringLiteral("Find entities"), guarded(self, session, [id](AppState& s) {
                 s.setFindVarrow(id);
                 s.setFindingEntities(true);
               })});
  menu.append({collapsed ? QStringLiteral("Expand") : QStringLiteral("Collapse"),
               guarded(self, session, [id, collapsed](AppState& s) { s.toggleCollapsed(id, collapsed); })});
  menu.append(ActionMenuItem::separatorItem());
  menu.append({QStringLiteral("Groups"), guarded(self, session, [id, root](AppState& s) {
                 s.showGroups(root ? QString() : id, std::nullopt, false);
               })});
  ActionMenu grouping;
  // Default passes no group, which setVarrowGrouping stores as an explicit null for this varrow.
  grouping.append({QStringLiteral("Default"),
                   guarded(self, session, [id](AppState& s) { s.setVarrowGrouping(id, std::nullopt); })});
  QList<CloudRecord> groups;
  for (const CloudRecord& group : workspace_->groups)
    if (group[QStringLiteral("varrow_id")] == id) groups.append(group);
  sortByPlainName(groups, [](const CloudRecord& r) { return r.name(); });
  for (const CloudRecord& group : groups) {
    const QString groupID = group.id();
    grouping.append(
        {group.name(), guarded(self, session, [id, groupID](AppState& s) { s.setVarrowGrouping(id, groupID); })});
  }
  menu.append(ActionMenuItem::submenuItem(QStringLiteral("Group by"), grouping));
  return menu;
}

// Each group label can select its members. Editing is offered only when the label's id has the
// criterion prefix and its record is still in the workspace.
ActionMenu AppState::graphGroupMenu(const GraphGroup& group) {
  ActionMenu menu;
  const QUuid session = sessionToken();
  QPointer<AppState> self(this);
  menu.append({QStringLiteral("Select members"), guarded(self, session, [group](AppState& s) { s.scene_.selectGroup(group); })});
  if (!group.id.startsWith(criterionPrefix) || !workspace_) return menu;
  for (const CloudRecord& record : workspace_->groups) {
    if (criterionPrefix + record.id() != group.id) continue;
    const QString varrow = record[QStringLiteral("varrow_id")];
    const QString id = record.id();
    menu.append({QStringLiteral("Edit group"), guarded(self, session, [varrow, id](AppState& s) {
                   s.showGroups(varrow, id, false);
                 })});
    break;
  }
  return menu;
}

// wasCollapsed is the state the menu displayed, not the present one, so a repeated action settles
// on the same result instead of flipping back.
void AppState::toggleCollapsed(const QString& id, bool wasCollapsed) {
  if (layoutClosing_ || !workspace_) return;
  // Called before the layout changes, so it sees the old one. The workspace is tested again
  // afterwards, so the dereference below does not depend on what the call did.
  remember();
  if (!workspace_) return;
  QSet<QString> collapsed = GraphViewFilter::collapsed(workspace_->layout);
  if (wasCollapsed)
    collapsed.remove(id);
  else
    collapsed.insert(id);
  const QJsonArray written = sortedArray(collapsed);
  mutateWorkspace([&written](WorkspaceSnapshot& w) { w.layout.insert(collapsedKey, written); });
  applyFilter();
  queueLayoutSave();
}

void AppState::focusVarrow(const QString& id) {
  if (!workspace_) return;
  const QList<GraphItem> items = workspace_->graphItems();
  QSet<QString> branch{id};
  // Repeats until a pass adds nothing, because items may list a child ahead of its parent. With C
  // under B under A, listed C, B, A, focusing A adds B in the first pass, C in the second, and
  // stops after the third. An id is added once, so even a loop of parents ends.
  for (bool added = true; added;) {
    added = false;
    for (const GraphItem& item : items)
      if (branch.contains(item.parent) && !branch.contains(item.id)) {
        branch.insert(item.id);
        added = true;
      }
  }
  scene_.focus(branch, id);
}

// Grouping.

void AppState::setVarrowGrouping(const QString& varrow, std::optional<QString> group) {
  applyGrouping(varrow, [varrow, group](QJsonObject& layout) {
    const QJsonValue storedOverrides = layout.value(QStringLiteral("group_overrides"));
    QJsonObject overrides = storedOverrides.isObject() ? storedOverrides.toObject() : QJsonObject();
    // A null entry differs from a missing one: it records that this varrow was set to Default.
    overrides.insert(varrow, group ? QJsonValue(*group) : QJsonValue(QJsonValue::Null));
    layout.insert(QStringLiteral("group_overrides"), overrides);
    // Default changes the override only; the group remembered in group_defaults stays as it was.
    if (!group) return;
    const QJsonValue storedDefaults = layout.value(QStringLiteral("group_defaults"));
    QJsonObject defaults;
    if (storedDefaults.isObject()) {
      const QJsonObject object = storedDefaults.toObject();
      // Only string entries are carried over, so malformed ones drop out of group_defaults on this
      // write.
      for (auto it = object.begin(); it != object.end(); ++it)
        if (it.value().isString()) defaults.insert(it.key(), it.value());
    }
    defaults.insert(varrow, *group);
    layout.insert(QStringLiteral("group_defaults"), defaults);
  });
}

// Tries the change on a copy to work out where the cards go, then applies the same change to the
// live layout together with the new positions. The change therefore runs twice and must give the
// same result both times. With a varrow only the entities directly in it are moved; without one,
// all entities are.
void AppState::applyGrouping(const std::optional<QString>& varrow, const std::function<void(QJsonObject&)>& change) {
  if (!workspace_) return;
  // The arrangement must see the new grouping, but the live layout may not change before
  // remember() has run.
  WorkspaceSnapshot copy = *workspace_;
  change(copy.layout);
  const QList<GraphItem> items = copy.graphItems();
  const QList<GraphGroup> groups = copy.graphGroups(items);
  const Size size{scene_.size().width(), scene_.size().height()};
  // The headers stay where the owner put them: only the entities are packed
  // around them, as a full arrangement would place them.
  const CompactLayout::Result arranged =
      CompactLayout::arrange(items, size, groups.isEmpty() ? std::nullopt : std::optional(groups));
  if (layoutClosing_ || !workspace_) return;
  remember();
  if (!workspace_) return;
  QList<std::pair<QString, Point>> moved;
  for (const GraphItem& item : items) {
    // Varrow cards and entities of other varrows keep their stored positions, even though the
    // arrangement covered the whole graph.
    if (item.kind != GraphItem::Kind::entity || (varrow && item.parent != *varrow)) continue;
    const auto at = arranged.positions.constFind(item.id);
    if (at != arranged.positions.constEnd()) moved.append({item.id, *at});
  }
  // Grouping and positions are written in one mutation, so the graph is never shown with the new
  // groups over the old places.
  mutateWorkspace([&](WorkspaceSnapshot& w) {
    change(w.layout);
    for (const auto& [id, at] : moved) writePosition(w.layout, id, at);
    // Leaves a positions object in the layout even when no card was moved.
    if (!w.layout.value(positionsKey).isObject()) w.layout.insert(positionsKey, QJsonObject());
  });
  applyFilter();
  queueLayoutSave();
}

// Selects the given entities and brings them into view: the search is cleared and every collapsed
// varrow above them is opened. Ids that are no entity of the workspace are dropped, and if none
// remain nothing changes.
void AppState::selectGroupMembers(const QSet<QString>& ids) {
  if (!workspace_) return;
  QSet<QString> entities;
  for (const CloudRecord& entity : workspace_->entities) entities.insert(entity.id());
  QSet<QString> kept;
  for (const QString& id : ids)
    if (entities.contains(id)) kept.insert(id);
  if (kept.isEmpty()) return;
  // Cleared so that a search in progress cannot keep the members hidden. The workspace is tested
  // again after these setters before it is used.
  setSearch(QString());
  setSearchVarrow(QString());
  if (!workspace_) return;
  QHash<QString, QString> parents;
  for (const GraphItem& item : workspace_->graphItems()) parents.insert(item.id, item.parent);
  const QSet<QString> before = GraphViewFilter::collapsed(workspace_->layout);
  QSet<QString> collapsed = before;
  QSet<QString> visited;
  for (const QString& id : kept) {
    // Climbs from the entity to the top, opening each varrow on the way. The visited set is shared
    // by all members: a climb stops where an earlier one passed, since everything above is already
    // open, and a loop of parents cannot run forever.
    for (QString at = parents.value(id); !at.isEmpty() && !visited.contains(at); at = parents.value(at)) {
      visited.insert(at);
      collapsed.remove(at);
    }
  }
  // When no varrow had to be opened the layout is unchanged, so there is nothing to remember or
  // save.
  if (collapsed == before) {
    applyFilter();
  } else if (!layoutClosing_ && workspace_) {
    remember();
    const QJsonArray written = sortedArray(collapsed);
    mutateWorkspace([&written](WorkspaceSnapshot& w) { w.layout.insert(collapsedKey, written); });
    applyFilter();
    queueLayoutSave();
  }
  // Set after the filter has been applied, so that filtering with the old selection cannot undo
  // it.
  scene_.selected = kept;
  scene_.admitted = Rect::null();
  scene_.dirty = true;
  scene_.focus(kept, std::nullopt);
}

// Moving and attaching.

Point AppState::freeEntitySlot(const Rect& target, const QList<GraphItem>& items) {
  // Starts centred below the target: 85 is half of a 170-wide slot, and the 194 and 164 below are
  // that slot's 170 by 140 plus a gap of 24. A target with midX 200 and maxY 100 gives x 115 and y
  // 140.
  const double x = target.midX() - 85;
  double y = target.maxY() + 40;
  for (bool pushed = true; pushed;) {
    pushed = false;
    for (const GraphItem& item : items) {
      const Rect& r = item.frame;
      // True when the slot and the card come closer than the gap in both directions. From x 115, y
      // 140, a card spanning x 150 to 320 and y 200 to 340 is too near and pushes y to 364.
      if (r.maxX() + 24 > x && r.minX() < x + 194 && y < r.maxY() + 24 && r.minY() < y + 164) {
        y = r.maxY() + 24;
        // The scan starts over, because the lower place may touch a card that was already passed.
        // It ends because y only grows, and a card that has pushed once lies above the slot for
        // good.
        pushed = true;
        break;
      }
    }
  }
  return {x, y};
}

// Puts an entity into a varrow, or into none when varrow is empty, and places its card at the
// given point. The service is asked first; the workspace and the position change only after it has
// accepted.
QCoro::Task<> AppState::attachEntity(QString entity, QString varrow, QPointF point, QUuid expectedSession) {
  QPointer<AppState> self(this);
  if (sessionToken() != expectedSession) co_return;
  // Only this card waits for the service, and shows it; every other gesture
  // works meanwhile (the drop that started this held them until now).
  scene_.interactionPending = false;
  // A change of this card already on its way settles first.
  if (scene_.busyIDs().contains(entity)) co_return;
  const qsizetype at = workspace_ ? indexOfRecord(workspace_->entities, entity) : -1;
  // The entity went away in the meantime; refiltering redraws the graph without the dropped card.
  if (at < 0) {
    applyFilter();
    co_return;
  }
  CloudRecord held = workspace_->entities[at];
  // If the varrow stays the same no request is made, and this copy is what is kept while only the
  // position changes.
  CloudRecord saved = held;
  std::exception_ptr failure;
  if (held[QStringLiteral("varrow")] != varrow) {
    scene_.setBusy(entity, true);
    try {
      CloudRecords records(recordsCloud());
      const QJsonObject changes{{QStringLiteral("varrow"), varrow}};
      QCoro::Task<CloudRecord> changing = records.changeEntity(held, changes, clock_, sessionRoad(self, expectedSession));
      saved = co_await std::move(changing);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return;
    // Cleared before the session is checked, so the card does not stay busy when the outcome is
    // dropped.
    scene_.setBusy(entity, false);
  }
  if (sessionToken() != expectedSession) co_return;
  if (failure) {
    // The returned value is not needed: the graph is refiltered either way, which puts the card
    // back where the held record has it.
    takeConflict(*this, entity, failure);
    raiseNotice(NoticeOwner::onPage(page_), describe(failure));
    applyFilter();
  } else if (workspace_ && indexOfRecord(workspace_->entities, entity) >= 0) {
    mutateWorkspace([&](WorkspaceSnapshot& w) {
      const qsizetype now = indexOfRecord(w.entities, entity);
      if (now >= 0) w.entities[now] = saved;
    });
    if (!layoutClosing_ && workspace_) {
      // Runs after the saved record is in place, so only the change of position comes after it.
      remember();
      const Point origin{point.x(), point.y()};
      mutateWorkspace([&](WorkspaceSnapshot& w) { writePosition(w.layout, entity, origin); });
      applyFilter();
      queueLayoutSave();
    }
  }
}

// Moves an entity from the menu: a free place is found below the target varrow, the service makes
// the change, the workspace is reloaded, and only then is the position written. Without an
// expected session the current one is used for the later checks.
QCoro::Task<> AppState::moveEntity(QString entity, QString varrow, std::optional<QUuid> expectedSession) {
  QPointer<AppState> self(this);
  if (expectedSession && *expectedSession != sessionToken()) co_return;
  if (!workspace_) co_return;
  const qsizetype at = indexOfRecord(workspace_->entities, entity);
  if (at < 0) co_return;
  const QList<GraphItem> items = workspace_->graphItems();
  const GraphItem* target = nullptr;
  for (const GraphItem& item : items)
    if (item.id == varrow) {
      target = &item;
      break;
    }
  if (!target) co_return;
  const QUuid session = sessionToken();
  // Chosen before the wait, from the graph the user was looking at.
  const Point slot = freeEntitySlot(target->frame, items);
  const CloudRecord held = workspace_->entities[at];
  std::exception_ptr failure;
  try {
    CloudRecords records(recordsCloud());
    const QJsonObject changes{{QStringLiteral("varrow"), varrow}};
    QCoro::Task<CloudRecord> changing = records.changeEntity(held, changes, clock_, sessionRoad(self, session));
    // The returned record is not used, because the reload below brings the workspace up to date.
    co_await std::move(changing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (!failure) {
    // The reload must not start for a session that did not ask for it.
    if (sessionToken() != session) co_return;
    try {
      co_await reload();
    } catch (...) {
      // A failed reload is reported like a failed write, and the position is then not stored.
      failure = std::current_exception();
    }
    if (!self) co_return;
  }
  if (sessionToken() != session) co_return;
  if (failure) {
    // The card was never moved on screen; it is redrawn only when someone
    // else's change put the entity elsewhere.
    if (takeConflict(*this, entity, failure)) applyFilter();
    raiseNotice(NoticeOwner::onPage(page_), describe(failure));
    co_return;
  }
  if (!layoutClosing_ && workspace_) {
    remember();
    // Written after the reload, so it goes onto the workspace the reload left.
    mutateWorkspace([&](WorkspaceSnapshot& w) { writePosition(w.layout, entity, slot); });
    applyFilter();
    queueLayoutSave();
  }
  // Not under a pointer still pressed (a drag begun while the move ran):
  // the camera would jump away beneath it.
  if (!scene_.pointerIsDown) scene_.focus(QSet<QString>{entity, varrow}, std::nullopt);
}

// Group drops.

QCoro::Task<> AppState::addToGroup(QString group, QSet<QString> members, QUuid expectedSession) {
  // Adds the dropped entities to a stored group. The group argument carries the criterion prefix,
  // and one entity from another varrow cancels the whole drop, since a group belongs to a single
  // varrow.
  QPointer<AppState> self(this);
  if (sessionToken() != expectedSession || !workspace_) co_return;
  std::optional<CloudRecord> target;
  for (const CloudRecord& record : workspace_->groups)
    if (criterionPrefix + record.id() == group) {
      target = record;
      break;
    }
  if (!target || members.isEmpty()) co_return;
  const QString varrow = (*target)[QStringLiteral("varrow_id")];
  for (const CloudRecord& entity : workspace_->entities)
    if (members.contains(entity.id()) && entity[QStringLiteral("varrow")] != varrow) co_return;

  // Holds graph gestures while the request runs; it is released at the end, after success and
  // failure alike.
  scene_.interactionPending = true;
  // The request sends the complete member list, so the stored members have to be included.
  // Dropping b and c on a group of a and b sends a, b and c, the set removing the duplicate.
  QSet<QString> joined = members;
  for (const QJsonValue& member : target->fields.value(QStringLiteral("members")).toArray())
    if (member.isString()) joined.insert(member.toString());
  const QString id = target->id();
  std::optional<QJsonObject> reply;
  std::exception_ptr failure;
  try {
    // The id comes from the service: it goes into the path as one segment.
    const std::optional<QString> segment = pathSegment(id);
    if (!segment) throw SylvarinError::message(QStringLiteral("Invalid entity group."));
    // The revision tells the service which state of the group this write is based on; one that
    // cannot be read as an integer goes out as 0.
    const QJsonObject body{
        {QStringLiteral("revision"), jsonInteger(target->fields.value(QStringLiteral("revision"))).value_or(0)},
        {QStringLiteral("name"), target->name()},
        {QStringLiteral("members"), sortedArray(joined)}};
    const std::shared_ptr<Cloud> cloud = recordsCloud();
    const QString path = QStringLiteral("/api/entity-groups/") + *segment;
    const QString method = QStringLiteral("PATCH");
    reply = co_await cloud->json(path, method, body);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || sessionToken() != expectedSession) co_return;
  if (failure) {
    // The reply is read only in the branch below, where no failure means it has been filled.
    raiseNotice(NoticeOwner::onPage(page_), describe(failure));
  } else if (reply->value(QStringLiteral("group")).isObject() && workspace_ &&
             indexOfRecord(workspace_->groups, id) >= 0) {
    // The service's record replaces the held one, so the next change goes out with the revision it
    // returned.
    const CloudRecord saved(reply->value(QStringLiteral("group")).toObject());
    mutateWorkspace([&](WorkspaceSnapshot& w) {
      const qsizetype now = indexOfRecord(w.groups, id);
      if (now >= 0) w.groups[now] = saved;
    });
    applyFilter();
  }
  scene_.interactionPending = false;
}

}  // namespace sylvarin
