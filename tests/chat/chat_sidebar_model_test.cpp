/*
 * Checks how chat records are grouped into titled sections, how a fetched record is merged with
 * the one already held, and how sections kept across updates match a fresh sort. The time and zone
 * are passed in, so the results don't hang on the machine's clock. In the last test the stateless
 * sections() is the reference: a Sections object is updated from one list to another and must
 * equal what sections() gives for the second.
 */
#include "chat/chat_sidebar_model.h"

#include <QJsonDocument>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <functional>

namespace sylvarin {
namespace {

CloudRecord row(const char* json) { return CloudRecord(QJsonDocument::fromJson(json).object()); }

// Flattens sections to strings such as "Today:z,m", so one comparison covers the titles, their
// order and the order of the rows.
QStringList layout(const QList<ChatSidebarModel::Section>& sections) {
  QStringList out;
  for (const auto& section : sections) {
    QStringList ids;
    for (const CloudRecord& r : section.rows) ids.append(r.id());
    out.append(section.title + QLatin1Char(':') + ids.join(QLatin1Char(',')));
  }
  return out;
}

double at(const QTimeZone& zone, QDate date, QTime time) { return QDateTime(date, time, zone).toSecsSinceEpoch(); }

TEST(ChatSidebarModel, SectionsFollowTheDayBoundariesOfTheGivenZone) {
  // Sofia moves its clocks forward at 03:00 on the last Sunday of March; Sao
  // Paulo's 2018 change skipped local midnight, so that day began at 01:00.
  const QTimeZone sofia("Europe/Sofia");
  const QTimeZone saoPaulo("America/Sao_Paulo");
  ASSERT_TRUE(sofia.isValid());
  ASSERT_TRUE(saoPaulo.isValid());
  struct Case {
    const char* name;
    QTimeZone zone;
    QDateTime now;
    double todayStart;
    double yesterdayStart;
  };
  // 29 March had 23 hours in Sofia. Going back 24 hours from midnight on the 30th would reach
  // 23:00 on the 28th, so yesterday's start has to come from the calendar date.
  const QDate spring(2026, 3, 30);  // the Monday after Sofia's change
  // The cases give 01:00 outright for this day instead of asking at() for a midnight that did not
  // exist.
  const QDate brazil(2018, 11, 4);  // Sao Paulo's day without a midnight
  const Case cases[] = {
      {"Sofia after the change", sofia, QDateTime(spring, QTime(10, 0), sofia), at(sofia, spring, QTime(0, 0)),
       at(sofia, spring.addDays(-1), QTime(0, 0))},
      {"Sao Paulo, day starting at 01:00", saoPaulo, QDateTime(brazil, QTime(10, 0), saoPaulo),
       double(QDateTime(brazil, QTime(1, 0), saoPaulo).toSecsSinceEpoch()), at(saoPaulo, brazil.addDays(-1), QTime(0, 0))},
      {"Sao Paulo, the day after", saoPaulo, QDateTime(brazil.addDays(1), QTime(10, 0), saoPaulo),
       at(saoPaulo, brazil.addDays(1), QTime(0, 0)), double(QDateTime(brazil, QTime(1, 0), saoPaulo).toSecsSinceEpoch())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = [](const char* id, double created) {
      return CloudRecord(QJsonObject{{QStringLiteral("id"), QString::fromLatin1(id)}, {QStringLiteral("created_at"), created}});
    };
    // A day includes its first second: a row exactly at the start belongs to it, one a second
    // earlier to the day before. The last row lies three days ahead and still counts as Today,
    // where it leads because rows run newest first.
    const QList<CloudRecord> rows{r("a-today-start", c.todayStart),
                                  r("b-before-today", c.todayStart - 1),
                                  r("c-yesterday-start", c.yesterdayStart),
                                  r("d-before-yesterday", c.yesterdayStart - 1),
                                  r("e-future", double(c.now.toSecsSinceEpoch()) + 86400 * 3)};
    EXPECT_EQ(layout(ChatSidebarModel::sections(rows, c.now, c.zone)),
              (QStringList{"Today:e-future,a-today-start", "Yesterday:b-before-today,c-yesterday-start",
                           "Earlier:d-before-yesterday"}));
  }
  // The same instant, one zone further east, is already the next day there.
  const QDateTime now(QDate(2026, 3, 10), QTime(23, 30), QTimeZone::utc());
  const QList<CloudRecord> rows{
      CloudRecord(QJsonObject{{"id", "x"}, {"created_at", double(now.toSecsSinceEpoch() - 7200)}})};
  EXPECT_EQ(layout(ChatSidebarModel::sections(rows, now, QTimeZone::utc())), QStringList{"Today:x"});
  EXPECT_EQ(layout(ChatSidebarModel::sections(rows, now, sofia)), QStringList{"Yesterday:x"});
}

TEST(ChatSidebarModel, OrderAndTypeRules) {
  const QDateTime now(QDate(2026, 3, 10), QTime(10, 0), QTimeZone::utc());
  // 1773136800 is now itself, 10:00 UTC on 10 March 2026. Row s gives its time and its pin as text
  // and neither counts: it is not pinned, and it sorts as older than a row created at 3.
  const QList<CloudRecord> rows{row(R"({"id":"s","created_at":"1773136800","pinned":"true"})"),
                                row(R"({"id":"m","created_at":1773136800})"),
                                row(R"({"id":"z","created_at":1773136800})"),
                                row(R"({"id":"p2","created_at":5,"pinned":true})"),
                                row(R"({"id":"p1","created_at":7,"pinned":true})"),
                                row(R"({"id":"same","created_at":3,"n":1})"),
                                row(R"({"id":"same","created_at":3,"n":2})")};
  const auto sections = ChatSidebarModel::sections(rows, now, QTimeZone::utc());
  // Newest first, then by id from high to low, which puts z before m at the same time. In Pinned
  // the times 7 and 5 decide.
  EXPECT_EQ(layout(sections), (QStringList{"Pinned:p1,p2", "Today:z,m", "Earlier:same,same,s"}));
  EXPECT_EQ(sections[2].rows[0].fields.value("n").toInt(), 1);  // equal rows keep their order
  EXPECT_TRUE(ChatSidebarModel::sections({}, now, QTimeZone::utc()).isEmpty());
}

// Title and pin are compared by separate revisions, and the current record's value wins only with
// a higher one. Other fields, such as state, come from the fetched record.
TEST(ChatSidebarModel, MergeKeepsNewerRevisionsOfPinAndTitle) {
  struct Case {
    const char* name;
    const char* fetched;
    const char* current;
    const char* expected;
  };
  // In the "newer title only" row 4 beats 3, so the title is C, while the pin has no newer
  // revision and stays false as fetched. In the "newer pin" row the fetched revision is the text
  // "9", which does not count as a number, so the current 1 wins and is kept with its pin.
  const Case cases[] = {
      {"no current row", R"({"id":"a","title":"F"})", nullptr, R"({"id":"a","title":"F"})"},
      {"equal revisions take the fetched values",
       R"({"id":"a","title":"F","title_revision":2,"pinned":false,"navigation_revision":1})",
       R"({"id":"a","title":"C","title_revision":2,"pinned":true,"navigation_revision":1})",
       R"({"id":"a","title":"F","title_revision":2,"pinned":false,"navigation_revision":1})"},
      {"newer title only", R"({"id":"a","title":"F","title_revision":3,"pinned":false,"state":"done"})",
       R"({"id":"a","title":"C","title_revision":4,"pinned":true,"state":"queued"})",
       R"({"id":"a","title":"C","title_revision":4,"pinned":false,"state":"done"})"},
      {"newer pin", R"({"id":"a","pinned":false,"navigation_revision":"9","title":"F"})",
       R"({"id":"a","pinned":true,"navigation_revision":1})",
       R"({"id":"a","pinned":true,"navigation_revision":1,"title":"F"})"},
      {"newer title without a title removes it", R"({"id":"a","title":"F","title_revision":1})",
       R"({"id":"a","title_revision":2})", R"({"id":"a","title_revision":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<CloudRecord> current = c.current ? std::optional(row(c.current)) : std::nullopt;
    EXPECT_EQ(ChatSidebarModel::merged(row(c.fetched), current), row(c.expected));
  }
}

// The sections kept from one list to the next are those sorted afresh from
// the new list alone, whatever changed between the two; the ids are told
// changed exactly when their sequence did; and a section the change left
// alone keeps its list, shared.
TEST(ChatSidebarModel, KeptSectionsEqualAFreshSortAfterEveryKindOfChange) {
  const QTimeZone zone = QTimeZone::utc();
  const QDateTime now(QDate(2026, 3, 10), QTime(15, 0), zone);
  const double today = double(now.toSecsSinceEpoch()) - 3600;
  const double yesterday = today - 86400;
  const double earlier = today - 10 * 86400;
  using List = QList<CloudRecord>;
  const auto chat = [](const QString& id, double created, QJsonObject more = {}) {
    more.insert(QStringLiteral("id"), id);
    more.insert(QStringLiteral("created_at"), created);
    more.insert(QStringLiteral("title"), QStringLiteral("Chat ") + id);
    return CloudRecord(more);
  };
  List base{chat("p1", earlier, {{"pinned", true}}), chat("t1", today), chat("t2", today - 60), chat("y1", yesterday)};
  // Each is a second older than the one before, and e000 stands at index 4 of the list.
  for (int i = 0; i < 150; ++i) base.append(chat(QStringLiteral("e%1").arg(i, 3, 10, QLatin1Char('0')), earlier - i));
  // The first row with the id, or -1. The edits index with the result directly, so they must name
  // an id in the list; for a repeated id they reach the earlier copy.
  const auto at = [](const List& list, const char* id) {
    for (qsizetype i = 0; i < list.size(); ++i)
      if (list[i].id() == QLatin1String(id)) return i;
    return qsizetype(-1);
  };
  const auto edit = [&](const char* id, const char* key, const QJsonValue& value) {
    // Captures by copy because the returned function runs later, when edit()'s own parameters are
    // gone.
    return [=](List list) {
      list[at(list, id)].fields.insert(QLatin1String(key), value);
      return list;
    };
  };
  const auto same = [](List list) { return list; };
  // A second copy of a conversation, equal in all the sections order by.
  CloudRecord copy = base[at(base, "e005")];
  copy.fields.insert(QStringLiteral("title"), QStringLiteral("The other copy"));
  const List twice = base + List{copy};

  struct Case {
    const char* name;
    List from;
    std::function<List(List)> change;
    // The time of the second update. A day later t1 belongs in Yesterday and y1 in Earlier
    // although no record changed, so equal records alone are no ground for keeping a section.
    QDateTime then;
    bool earlierKept;  // the change leaves "Earlier" alone
  };
  const Case cases[] = {
      {"the same list", base, same, now, true},
      {"a re-read: equal records, not shared", base,
       [](List list) {
         // Parsing gives equal values in objects of their own, so unchanged rows have to be
         // recognised by value.
         for (CloudRecord& r : list) r = CloudRecord(QJsonDocument::fromJson(QJsonDocument(r.fields).toJson()).object());
         return list;
       },
       now, true},
      {"a new conversation first in the list", base, [&](List list) { return List{chat("t0", today + 5)} + list; }, now,
       true},
      {"a new conversation last in the list", base, [&](List list) { return list + List{chat("t9", today + 5)}; }, now,
       true},
      {"a new old conversation in the middle", base,
       [&](List list) {
         // Index 40 is where e036 stood, but the time falls between e040 and e041: the sorted
         // place follows the time, not the position in the list.
         list.insert(40, chat("e0405", earlier - 40.5));
         return list;
       },
       now, false},
      {"one removed", base,
       [&](List list) {
         list.removeAt(at(list, "e010"));
         return list;
       },
       now, false},
      {"the last one removed", base,
       [](List list) {
         list.removeLast();
         return list;
       },
       now, false},
      {"renamed", base, edit("e020", "title", "Renamed"), now, false},
      {"pinned: into Pinned", base, edit("e030", "pinned", true), now, false},
      {"unpinned: out of Pinned", base, edit("p1", "pinned", false), now, false},
      {"a new time: from Today to Yesterday", base, edit("t1", "created_at", yesterday - 5), now, true},
      {"a new time within its section, past others", base, edit("e100", "created_at", earlier + 1), now, false},
      {"equal times: ordered by id", base, edit("t2", "created_at", today), now, true},
      {"a time that is not a number", base, edit("t1", "created_at", "soon"), now, false},
      {"two swapped in the list", base,
       [&](List list) {
         // The times decide the order, so the sorted sections come out as before. The sequence of
         // ids did change, so update returns true, and "Earlier" is expected to be a new list.
         list.swapItemsAt(at(list, "t1"), at(list, "e050"));
         return list;
       },
       now, false},
      {"the list reversed", base,
       [](List list) {
         std::reverse(list.begin(), list.end());
         return list;
       },
       now, false},
      {"a conversation listed twice", base, [&](List list) { return list + List{copy}; }, now, false},
      {"a second copy listed before the first", base, [&](List list) { return List{copy} + list; }, now, false},
      {"the second copy goes", twice,
       [](List list) {
         list.removeLast();
         return list;
       },
       now, false},
      {"the first copy goes", twice,
       [&](List list) {
         list.removeAt(at(list, "e005"));
         return list;
       },
       now, false},
      {"the copies swap", twice,
       [&](List list) {
         // Both copies have the id e005, so the sequence of ids is unchanged and update returns
         // false, yet the two titles trade places in "Earlier".
         list.swapItemsAt(at(list, "e005"), list.size() - 1);
         return list;
       },
       now, false},
      {"an id made another's", base, edit("e060", "id", "e061"), now, false},
      {"many renamed at once", base,
       [](List list) {
         for (qsizetype i = 4; i < 120; ++i) list[i].fields.insert(QStringLiteral("title"), QStringLiteral("New"));
         return list;
       },
       now, false},
      {"the next day, the same list", base, same, now.addDays(1), false},
      {"emptied", base, [](List) { return List{}; }, now, false},
      {"from nothing", {}, [&](List) { return base; }, now, false},
  };
  const auto sorted = [](const ChatSidebarModel::Sections& kept) {
    QList<ChatSidebarModel::Section> out;
    for (const auto& group : kept.groups()) {
      ChatSidebarModel::Section section{group.title, {}};
      for (const ChatSidebarModel::Row& row : group.rows) section.rows.append(row.record);
      out.append(section);
    }
    return out;
  };
  const auto ids = [](const List& list) {
    QStringList out;
    for (const CloudRecord& r : list) out.append(r.id());
    return out;
  };
  const auto earlierOf = [](const ChatSidebarModel::Sections& kept) {
    for (const auto& group : kept.groups())
      if (group.title == QStringLiteral("Earlier")) return group.rows;
    return QList<ChatSidebarModel::Row>{};
  };
  // Also one list after another through the same sections.
  ChatSidebarModel::Sections chain;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const List to = c.change(c.from);
    ChatSidebarModel::Sections kept;
    EXPECT_EQ(kept.update(c.from, now, zone), !c.from.isEmpty());
    // This handle shares the rows of "Earlier" and keeps their memory alive. Changing the kept
    // list would detach it to another address, and a new list cannot land on the old one, so the
    // pointer comparison below can be relied on.
    const QList<ChatSidebarModel::Row> earlierBefore = earlierOf(kept);
    // The return value speaks of the ids, not the contents: a rename gives false here, while the
    // sections still have to match the fresh sort.
    EXPECT_EQ(kept.update(to, c.then, zone), ids(c.from) != ids(to));
    const QList<ChatSidebarModel::Section> fresh = ChatSidebarModel::sections(to, c.then, zone);
    EXPECT_EQ(sorted(kept), fresh);
    EXPECT_EQ(kept.titles().size(), fresh.size());
    EXPECT_EQ(earlierOf(kept).constData() == earlierBefore.constData(), c.earlierKept);
    for (const CloudRecord& r : to) {
      QString first;
      for (const auto& section : fresh)
        if (first.isEmpty() && std::any_of(section.rows.cbegin(), section.rows.cend(),
                                           [&](const CloudRecord& s) { return s.id() == r.id(); }))
          first = section.title;
      EXPECT_EQ(kept.sectionOf(r.id()), first) << r.id().toStdString();
    }
    for (const CloudRecord& r : c.from)
      if (!ids(to).contains(r.id())) {
        // An id that left the list must be forgotten, not still lead to its old section.
        EXPECT_TRUE(kept.sectionOf(r.id()).isEmpty()) << r.id().toStdString();
      }

    // chain still holds the last list of the previous case, so this update crosses between
    // unrelated lists, and once from a later day back to an earlier one.
    chain.update(c.from, c.then, zone);
    EXPECT_EQ(sorted(chain), ChatSidebarModel::sections(c.from, c.then, zone));
    chain.update(to, c.then, zone);
    EXPECT_EQ(sorted(chain), fresh);
  }
}

}  // namespace
}  // namespace sylvarin
