// The rows of a service list: one bad row costs only itself.
#include "cloud/service_rows.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace sylvarin {
namespace {

const QString uuid = QStringLiteral("6f1c2a34-0b7e-4d1a-9c3e-5a6b7c8d9e0f");


QStringList ids(const QList<CloudRecord>& rows) {
  QStringList out;
  for (const CloudRecord& row : rows) out << row.id();
  return out;
}

// Each hostile row sits between two good ones: the good ones are kept, in
// order, whatever the row in the middle holds.
TEST(ServiceRows, AHostileRowCostsOnlyItself) {
  const struct {
    const char* name;
    QJsonValue row;
    RowId rule;
    bool kept;
  } rows[] = {
      {"a number", 7, RowId::present, false},
      {"a string", "a", RowId::present, false},
      {"null", QJsonValue::Null, RowId::present, false},
      {"an array", QJsonArray{QJsonObject{{"id", "b"}}}, RowId::present, false},
      {"an object without an id", QJsonObject{{"name", "n"}}, RowId::present, false},
      {"an empty id", QJsonObject{{"id", ""}}, RowId::present, false},
      {"a numeric id", QJsonObject{{"id", 12}}, RowId::present, false},
      {"an object id", QJsonObject{{"id", QJsonObject{{"id", "b"}}}}, RowId::present, false},
      {"a lone surrogate id", QJsonObject{{"id", QStringLiteral("b") + QChar(0xd83d)}}, RowId::present, false},
      {"a paired surrogate id", QJsonObject{{"id", QStringLiteral("b\U0001F600")}}, RowId::present, true},
      {"a wrong-typed field", QJsonObject{{"id", "b"}, {"name", 3}, {"revision", "x"}}, RowId::present, true},
      {"any: a row without an id", QJsonObject{{"name", "n"}}, RowId::any, true},
      {"any: still no number", 7, RowId::any, false},
      {"uuid: a name", QJsonObject{{"id", "legacy-7"}}, RowId::uuid, false},
      {"uuid: upper case", QJsonObject{{"id", uuid.toUpper()}}, RowId::uuid, false},
      {"uuid: braces", QJsonObject{{"id", "{" + uuid + "}"}}, RowId::uuid, false},
      {"uuid: a UUID", QJsonObject{{"id", uuid}}, RowId::uuid, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const QJsonObject first{{"id", "11111111-1111-4111-8111-111111111111"}};
    const QJsonObject last{{"id", "22222222-2222-4222-8222-222222222222"}};
    const std::optional<ServiceRows> read = serviceRows(QJsonArray{first, row.row, last}, row.rule);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->listed, 3);
    ASSERT_EQ(read->rows.size(), row.kept ? 3 : 2);
    EXPECT_EQ(read->rows.front(), CloudRecord(first));
    EXPECT_EQ(read->rows.back(), CloudRecord(last));
  }
}

TEST(ServiceRows, OnlyAnArrayIsAList) {
  for (const QJsonValue& value : {QJsonValue(QJsonValue::Undefined), QJsonValue(QJsonValue::Null), QJsonValue(1),
                                  QJsonValue("[]"), QJsonValue(QJsonObject{{"0", QJsonObject{{"id", "a"}}}})})
    EXPECT_FALSE(serviceRows(value, RowId::any));
  const std::optional<ServiceRows> empty = serviceRows(QJsonArray(), RowId::present);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->listed, 0);
  EXPECT_TRUE(empty->rows.isEmpty());
}

// The reply's reading makes texts readable and leaves ids as they came
// (Cloud::replyJson, tested with the client): a row kept with a broken id
// (one only read) and the ids inside a kept row become readable here.
TEST(ServiceRows, TheIdsOfAKeptRowBecomeReadable) {
  const QString lone = QStringLiteral("a") + QChar(0xd83d);
  const QString replaced = QStringLiteral("a") + QChar(0xfffd);
  const QJsonObject row{{"id", lone},
                        {"name", "n"},
                        {"smile", QStringLiteral("\U0001F600")},
                        {"items", QJsonArray{QJsonObject{{"id", lone}, {"size", 3}}, "x"}},
                        {"thread", QJsonObject{{"id", lone}, {"ids", QJsonArray{"p"}}}}};
  const std::optional<ServiceRows> read = serviceRows(QJsonArray{row}, RowId::any);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->rows.size(), 1);
  EXPECT_EQ(read->rows.front().fields,
            (QJsonObject{{"id", replaced},
                         {"name", "n"},
                         {"smile", QStringLiteral("\U0001F600")},
                         {"items", QJsonArray{QJsonObject{{"id", replaced}, {"size", 3}}, "x"}},
                         {"thread", QJsonObject{{"id", replaced}, {"ids", QJsonArray{"p"}}}}}));
  // A row whose ids are whole is kept as it came.
  const QJsonObject whole{{"id", "b"}, {"items", QJsonArray{QJsonObject{{"id", "c"}}}}};
  const std::optional<ServiceRows> kept = serviceRows(QJsonArray{whole}, RowId::present);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->rows.size(), 1);
  EXPECT_EQ(kept->rows.front().fields, whole);
  EXPECT_EQ(ids(kept->rows), QStringList{"b"});
}

}  // namespace
}  // namespace sylvarin
