#include "chat/chat_sidebar_model.h"

#include <QJsonDocument>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace sylvarin {
namespace {

CloudRecord row(const char* json) { return CloudRecord(QJsonDocument::fromJson(json).object()); }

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
  const QDate spring(2026, 3, 30);  // the Monday after Sofia's change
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
  const QList<CloudRecord> rows{row(R"({"id":"s","created_at":"1773136800","pinned":"true"})"),
                                row(R"({"id":"m","created_at":1773136800})"),
                                row(R"({"id":"z","created_at":1773136800})"),
                                row(R"({"id":"p2","created_at":5,"pinned":true})"),
                                row(R"({"id":"p1","created_at":7,"pinned":true})"),
                                row(R"({"id":"same","created_at":3,"n":1})"),
                                row(R"({"id":"same","created_at":3,"n":2})")};
  const auto sections = ChatSidebarModel::sections(rows, now, QTimeZone::utc());
  EXPECT_EQ(layout(sections), (QStringList{"Pinned:p1,p2", "Today:z,m", "Earlier:same,same,s"}));
  EXPECT_EQ(sections[2].rows[0].fields.value("n").toInt(), 1);  // equal rows keep their order
  EXPECT_TRUE(ChatSidebarModel::sections({}, now, QTimeZone::utc()).isEmpty());
}

TEST(ChatSidebarModel, MergeKeepsNewerRevisionsOfPinAndTitle) {
  struct Case {
    const char* name;
    const char* fetched;
    const char* current;
    const char* expected;
  };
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

}  // namespace
}  // namespace sylvarin
