// The entity editor against the stand-in service over TLS.
#include "records_fixture.h"

#include <QTest>

#include "records/entity_editor.h"

#include <QBuffer>
#include <QImage>
#include <QUuid>

namespace sylvarin::testing {
namespace {

// The checksum a PNG chunk ends with, computed bit by bit without a table. The register starts
// with all bits set and is inverted at the end, so empty input gives 0.
quint32 crc32(const QByteArray& bytes) {
  quint32 c = 0xffffffffu;
  for (const char ch : bytes) {
    // The cast matters where char is signed: a byte above 0x7f would otherwise be sign extended
    // and disturb the upper 24 bits.
    c ^= static_cast<quint8>(ch);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xffffffffu;
}

// Encodes a small picture in memory. Its size of 24 by 12 is what the upload test expects of the
// preview after the logo has come back from the service.
QByteArray pictureBytes(const char* format) {
  QImage image(24, 12, QImage::Format_RGB32);
  image.fill(QColor(168, 23, 85));
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return buffer.data();
}

// A PNG of exactly `size` bytes: a small picture with an ancillary text
// chunk of padding after its header.
QByteArray paddedPng(qsizetype size) {
  const QByteArray png = pictureBytes("PNG");
  // A chunk costs 12 bytes besides its data: 4 for the length, 4 for the type and 4 for the
  // checksum. The size asked for must leave at least 8 bytes of data for "Comment" and its zero
  // byte, or the padding count goes negative.
  const qsizetype data = size - png.size() - 12;
  QByteArray chunkBody = "tEXt" + QByteArray("Comment") + '\0' + QByteArray(data - 8, 'x');
  QByteArray chunk;
  // The length field counts the data alone, without type or checksum: 7 for "Comment", 1 for the
  // zero byte and data - 8 of padding. It is written high byte first, as PNG requires.
  const quint32 length = static_cast<quint32>(data);
  for (int shift : {24, 16, 8, 0}) chunk.append(static_cast<char>((length >> shift) & 0xff));
  chunk += chunkBody;
  // The checksum covers the type and the data but not the length, so it is taken before the two
  // are joined.
  const quint32 crc = crc32(chunkBody);
  for (int shift : {24, 16, 8, 0}) chunk.append(static_cast<char>((crc >> shift) & 0xff));
  // The first 33 bytes are the 8 byte signature and the header chunk of 4 + 4 + 13 + 4. The header
  // chunk has to stay first, so the padding goes right behind it.
  QByteArray out = png.left(33) + chunk + png.mid(33);
  return out;
}

// Builds editors that ask the fixture whether their sheet is still current. A test can turn that
// answer to false while a request is under way and watch what the editor does with the late reply.
class EntityEditorTest : public RecordsFixture {
 protected:
  // The callback reads the flag each time it is called, not once at construction. It holds a plain
  // pointer to the fixture, so an editor must not call it after the test has ended.
  std::shared_ptr<EntityEditor> editor(std::optional<CloudRecord> record, const QString& varrow = QString()) {
    return std::make_shared<EntityEditor>(scoped, std::move(record), varrow, [this] { return current; });
  }
  // Clears the log after building the editor, so that the requests a test counts are those it
  // caused itself.
  std::shared_ptr<EntityEditor> existing(const QString& id) {
    auto e = editor(CloudRecord(client(id)));
    service.clearLog();
    return e;
  }
  bool current = true;
};

TEST_F(EntityEditorTest, NewEntityLoadsTheBlankFormWithoutARequest) {
  auto e = editor(std::nullopt, QStringLiteral("varrow-7"));
  EXPECT_TRUE(e->loading());
  // A save before the load is refused, and the empty log checked after the load shows that it sent
  // nothing either.
  EXPECT_FALSE(runSync(e->save()));  // not loaded yet
  runSync(e->load());
  EXPECT_TRUE(service.log().isEmpty());
  EXPECT_FALSE(e->loading());
  QJsonObject expected = EntityEditor::blankEntity(e->identity(), QStringLiteral("varrow-7"));
  EXPECT_EQ(e->fields(), expected);
  EXPECT_EQ(e->fields().size(), 17);
  EXPECT_EQ(e->fields().value("stage").toString(), QStringLiteral("prospect"));
  EXPECT_EQ(e->fields().value("pursuing"), QJsonValue(true));
  // 32 hex digits and 4 hyphens make 36, so there are no braces; the next checks add lowercase and
  // a value that parses as a UUID.
  EXPECT_EQ(e->identity().size(), 36);
  EXPECT_EQ(e->identity(), e->identity().toLower());
  EXPECT_FALSE(QUuid::fromString(e->identity()).isNull());
}

TEST_F(EntityEditorTest, CreateSendsTheExactBodyAndIsConfirmedByTheSameId) {
  auto e = editor(std::nullopt, QStringLiteral("varrow-7"));
  runSync(e->load());
  e->setText("name", QStringLiteral("  Quarry & Sons \n"));
  e->setText("country", QStringLiteral("BG"));
  QJsonObject fields = e->fields();
  EXPECT_TRUE(runSync(e->save()));
  const QJsonArray posts = requests("POST", "/api/clients");
  ASSERT_EQ(posts.size(), 1);
  const QJsonObject body = bodyOf(posts[0]);
  EXPECT_EQ(body.size(), 18);
  EXPECT_EQ(body.value("id").toString(), e->identity());
  EXPECT_EQ(body.value("revision"), QJsonValue(0));
  EXPECT_EQ(body.value("pursuing"), QJsonValue(true));
  // The name was typed with spaces in front and a space and newline behind; the body carries it
  // trimmed.
  EXPECT_EQ(body.value("name").toString(), QStringLiteral("Quarry & Sons"));
  EXPECT_EQ(body.value("stage").toString(), QStringLiteral("prospect"));
  EXPECT_EQ(body.value("varrow").toString(), QStringLiteral("varrow-7"));
  for (const QString& key : EntityEditor::textKeys()) EXPECT_TRUE(body.value(key).isString()) << key.toStdString();
  ASSERT_TRUE(e->saved());
  EXPECT_EQ(e->saved()->id(), e->identity());
  EXPECT_EQ(client(e->identity()).value("name").toString(), QStringLiteral("Quarry & Sons"));
  // Later saves update.
  service.clearLog();
  e->setText("contact", QStringLiteral("hello@quarry.example"));
  // The editor now holds a saved record, so the same call sends a PATCH to the path of its
  // identity instead of a second POST.
  EXPECT_TRUE(runSync(e->save()));
  EXPECT_EQ(requests("PATCH", "/api/clients/" + e->identity()).size(), 1);
}

TEST_F(EntityEditorTest, UpdateTrimsTextsAndSendsOtherTypesAsEmpty) {
  auto e = existing(first);
  runSync(e->load());
  ASSERT_FALSE(e->loading());
  QJsonObject fields = e->fields();
  fields.insert("name", QStringLiteral("\n Alder & Finch  "));
  fields.insert("contact", 42);
  fields.insert("goal", QJsonValue());
  fields.insert("logo_version", QStringLiteral("ignored"));
  e->replaceSaved(CloudRecord(e->saved()->fields));
  // Only texts can go in through setText, so the number and the null are skipped here.
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (it.value().isString()) e->setText(it.key(), it.value().toString());
  }
  // Types other than text go in through the record, as the service may send them.
  QJsonObject withTypes = e->fields();
  withTypes.insert("contact", 42);
  withTypes.insert("goal", QJsonValue());
  CloudRecord saved = *e->saved();
  e->replaceSaved(saved);
  e->setText("name", QStringLiteral("\n Alder & Finch  "));
  const QJsonObject body = e->saveBody();
  EXPECT_EQ(body.value("name").toString(), QStringLiteral("Alder & Finch"));
  // Trimming happens in the body alone: the form keeps the text as typed, so the field does not
  // change under the user's hands.
  EXPECT_EQ(e->fields().value("name").toString(), QStringLiteral("\n Alder & Finch  "));

  // Now through the wire with a number and a null in the form.
  saved.fields.insert("contact", 42);
  saved.fields.insert("goal", QJsonValue());
  // Replacing the saved record is how the number and the null get into the form, as setText takes
  // only text.
  e->replaceSaved(saved);
  EXPECT_TRUE(runSync(e->save()));
  const QJsonArray patches = requests("PATCH", "/api/clients/" + first);
  ASSERT_EQ(patches.size(), 1);
  const QJsonObject sent = bodyOf(patches[0]);
  EXPECT_EQ(sent.size(), 18);
  EXPECT_EQ(sent.value("contact").toString(), QString());
  EXPECT_EQ(sent.value("goal").toString(), QString());
  EXPECT_TRUE(sent.contains("stage"));
  EXPECT_FALSE(sent.contains("logo_version"));
  // The revision sent is the one the editor last saw, which lets the service notice a change made
  // in between.
  EXPECT_EQ(sent.value("revision"), QJsonValue(1));
}

TEST_F(EntityEditorTest, UnconfirmedSavesLeaveTheRecord) {
  auto e = existing(first);
  runSync(e->load());
  // A copy, so that each row can be compared with the record as it was before any of the failed
  // saves.
  const CloudRecord before = *e->saved();
  struct Row {
    const char* name;
    QJsonObject reply;
  };
  // Each reply comes with status 200, so only its content can give it away. To confirm a save it
  // must hold a client with the same id and a revision that is a number above 0; each row breaks
  // one of these.
  const Row rows[] = {{"other id", {{"client", QJsonObject{{"id", QUuid::createUuid().toString(QUuid::WithoutBraces)}, {"revision", 2}}}}},
                      {"revision 0", {{"client", QJsonObject{{"id", first}, {"revision", 0}}}}},
                      {"revision as text", {{"client", QJsonObject{{"id", first}, {"revision", "2"}}}}},
                      {"no client", {{"ok", true}}}};
  for (const Row& row : rows) {
    fault("PATCH", "/api/clients/" + first, {{"status", 200}, {"body", row.reply}});
    EXPECT_FALSE(runSync(e->save())) << row.name;
    EXPECT_EQ(e->error(), EntityEditor::unconfirmedSave) << row.name;
    EXPECT_EQ(*e->saved(), before) << row.name;
    EXPECT_FALSE(e->busy());
  }
}

TEST_F(EntityEditorTest, AStaleRevisionShowsTheServiceText) {
  auto e = existing(first);
  runSync(e->load());
  // Someone else saves first.
  QJsonObject other = client(first);
  // Saves past the editor, which raises the stored revision from 1 to 2 while the editor still
  // holds 1. Its own save is then refused.
  runSync(scoped->json("/api/clients/" + first, "PATCH", QJsonObject{{"revision", other.value("revision")}, {"goal", "x"}}));
  EXPECT_FALSE(runSync(e->save()));
  EXPECT_EQ(e->error(), QStringLiteral("This entity changed. Reload it."));
}

TEST_F(EntityEditorTest, LogoUploadBodyAndRevisionHeader) {
  auto e = existing(first);
  runSync(e->load());
  const QByteArray logo = pictureBytes("PNG");
  e->chooseLogo(logo);
  ASSERT_TRUE(e->preview());
  EXPECT_TRUE(runSync(e->save()));
  // The chosen logo is dropped once its upload is confirmed, so a later save does not send it
  // again.
  EXPECT_FALSE(e->logo());
  const QJsonObject uploads = service.control("GET", "/__control/records");
  const QJsonArray logos = uploads.value("logo_uploads").toArray();
  ASSERT_EQ(logos.size(), 1);
  const QJsonObject upload = logos[0].toObject();
  // The revision the save confirmed.
  EXPECT_EQ(upload.value("revision_header").toString(), QStringLiteral("2"));
  const QString boundary = upload.value("boundary").toString();
  // 12 characters of "SylvarinLogo" and the 36 of an uppercase UUID.
  ASSERT_EQ(boundary.size(), 48);
  EXPECT_TRUE(boundary.startsWith("SylvarinLogo"));
  EXPECT_EQ(boundary.mid(12), boundary.mid(12).toUpper());
  EXPECT_FALSE(QUuid::fromString(boundary.mid(12)).isNull());
  const QByteArray expected = "--" + boundary.toUtf8() +
                              "\r\nContent-Disposition: form-data; name=\"logo\"; filename=\"logo\"\r\n"
                              "Content-Type: application/octet-stream\r\n\r\n" +
                              logo + "\r\n--" + boundary.toUtf8() + "--\r\n";
  // The body holds raw picture bytes, so the service reports it as Base64 and it is compared byte
  // for byte, line ends and closing boundary included.
  EXPECT_EQ(QByteArray::fromBase64(upload.value("body_base64").toString().toLatin1()), expected);
  EXPECT_EQ(e->saved()->fields.value("logo"), QJsonValue(true));
  // The saved logo is served back for the next load.
  service.clearLog();
  runSync(e->load());
  const QJsonArray gets = requests("GET", "/api/clients/" + first + "/logo?version=");
  ASSERT_EQ(gets.size(), 1);
  EXPECT_TRUE(gets[0].toObject().value("path").toString().endsWith(e->saved()->fields.value("logo_version").toString()));
  ASSERT_TRUE(e->preview());
  EXPECT_EQ(e->preview()->size(), QSize(24, 12));
}

TEST_F(EntityEditorTest, AFailedLogoUploadKeepsTheLogoAndTheNextSaveRepeatsBoth) {
  auto e = existing(first);
  runSync(e->load());
  e->chooseLogo(pictureBytes("JPEG"));
  fault("POST", "/api/clients/" + first + "/logo", {{"status", 500}, {"body", QJsonObject{{"error", "The logo store is down."}}}});
  EXPECT_FALSE(runSync(e->save()));
  EXPECT_EQ(e->error(), QStringLiteral("The logo store is down."));
  EXPECT_TRUE(e->logo());
  // The save failed as a whole, yet its first half went through: the PATCH raised the revision
  // from 1 to 2 and the editor keeps that result.
  EXPECT_EQ(e->saved()->fields.value("revision"), QJsonValue(2));
  service.clearLog();
  EXPECT_TRUE(runSync(e->save()));
  // The next save sends the fields again before the logo. That PATCH takes the revision from 2 to
  // 3, and 3 is what the upload must carry; the old 2 would be stale.
  EXPECT_EQ(requests("PATCH", "/api/clients/" + first).size(), 1);
  const QJsonArray logos = requests("POST", "/api/clients/" + first + "/logo");
  ASSERT_EQ(logos.size(), 1);
  EXPECT_EQ(logos[0].toObject().value("headers").toObject().value("x-vezivud-logo-revision").toString(), QStringLiteral("3"));
  EXPECT_FALSE(e->logo());
  EXPECT_EQ(e->error(), QString());
}

TEST_F(EntityEditorTest, UnconfirmedLogoUploadTexts) {
  auto e = existing(first);
  runSync(e->load());
  e->chooseLogo(pictureBytes("PNG"));
  fault("POST", "/api/clients/" + first + "/logo", {{"status", 200}, {"body", QJsonObject{{"client", QJsonObject{{"id", "other"}}}}}});
  EXPECT_FALSE(runSync(e->save()));
  EXPECT_EQ(e->error(), EntityEditor::unconfirmedLogo);
  EXPECT_TRUE(e->logo());
  // This reply breaks off inside its JSON. It is reported with a text of its own, unlike the well
  // formed reply for another id above, and the logo is kept in both cases.
  fault("POST", "/api/clients/" + first + "/logo", {{"status", 200}, {"body", "{\"client\": "}});
  EXPECT_FALSE(runSync(e->save()));
  EXPECT_FALSE(e->error().isEmpty());
  EXPECT_NE(e->error(), EntityEditor::unconfirmedLogo);
  EXPECT_TRUE(e->logo());
}

// Offers pictures one after another to the same editor. PNG and JPEG are taken up to and including
// 2 * 1024 * 1024 = 2097152 bytes; other formats, empty input and larger files are refused by an
// exception.
TEST_F(EntityEditorTest, LogoChoiceTable) {
  auto e = existing(first);
  const QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><rect width=\"10\" height=\"10\"/></svg>";
  struct Row {
    const char* name;
    QByteArray bytes;
    bool accepted;
  };
  const Row rows[] = {{"PNG of exactly 2 MiB", paddedPng(2'097'152), true},
                      {"PNG one byte over", paddedPng(2'097'153), false},
                      {"empty", QByteArray(), false},
                      {"JPEG", pictureBytes("JPEG"), true},
                      {"BMP", pictureBytes("BMP"), false},
                      {"SVG", svg, false},
                      {"not a picture", QByteArray("hello"), false}};
  for (const Row& row : rows) {
    // Checks the padding helper itself, since the bound is only tested if the picture has exactly
    // that size. For the other rows both sides are 0.
    EXPECT_EQ(row.name == std::string("PNG of exactly 2 MiB") ? row.bytes.size() : 0,
              row.name == std::string("PNG of exactly 2 MiB") ? 2'097'152 : 0);
    // A refused choice must leave the previous one in place: after the one byte too large PNG, the
    // editor still holds the one of exactly 2 MiB.
    std::optional<QByteArray> before = e->logo();
    QString refusal;
    try {
      e->chooseLogo(row.bytes);
    } catch (const SylvarinError& error) {
      refusal = error.description();
    }
    if (row.accepted) {
      EXPECT_EQ(refusal, QString()) << row.name;
      EXPECT_EQ(e->logo(), row.bytes) << row.name;
    } else {
      EXPECT_EQ(refusal, EntityEditor::logoRefusal) << row.name;
      EXPECT_EQ(e->logo(), before) << row.name;
    }
  }
}

TEST_F(EntityEditorTest, AnUnfilledExistingEntityIsNeverSaved) {
  auto e = existing(first);
  fault("GET", "/api/clients/" + first, {{"status", 503}, {"body", QJsonObject{{"error", "Try later."}}}});
  runSync(e->load());
  EXPECT_EQ(e->error(), QStringLiteral("Try later."));
  EXPECT_FALSE(e->loading());
  // The load is over but brought no record, so the form does not show what is stored. Saving it
  // could overwrite the entity with fields that were never filled in.
  EXPECT_FALSE(e->canSave());
  service.clearLog();
  EXPECT_FALSE(runSync(e->save()));
  EXPECT_TRUE(service.log().isEmpty());
  // A reply without "client" leaves it unfilled as well.
  fault("GET", "/api/clients/" + first, {{"status", 200}, {"body", QJsonObject{{"ok", true}}}});
  runSync(e->load());
  EXPECT_FALSE(e->canSave());
  // A fault answers one request only, so this load reaches the real record and saving becomes
  // possible.
  runSync(e->load());
  EXPECT_TRUE(e->canSave());
}

TEST_F(EntityEditorTest, StaleResultsOnlyClearTheFlags) {
  auto e = existing(first);
  runSync(e->load());
  const QJsonObject before = e->fields();
  e->setText("name", QStringLiteral("Renamed"));
  fault("PATCH", "/api/clients/" + first, {{"hold", true}});
  // The task is kept rather than run to its end, so that the test can act while the request is
  // under way.
  auto save = e->save();
  // The reply is held until the sheet went stale.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !(requests("PATCH", "/api/clients/" + first).isEmpty()); }, 10000));
  // Set only once the request is in the log. Set earlier, the editor could stop before sending and
  // the late reply would never be tested.
  current = false;
  service.control("POST", "/__control/release");
  EXPECT_FALSE(runSync(std::move(save)));
  EXPECT_FALSE(e->busy());
  EXPECT_EQ(e->error(), QString());
  // The late reply is not taken over: the editor keeps revision 1 and shows no error for a sheet
  // that is gone.
  EXPECT_EQ(e->saved()->fields.value("revision"), QJsonValue(1));
  // A stale editor neither loads nor removes.
  service.clearLog();
  runSync(e->load());
  EXPECT_FALSE(runSync(e->remove()));
  EXPECT_TRUE(service.log().isEmpty());
}

TEST_F(EntityEditorTest, RemoveNeedsASavedRecordAndAnswersTheCheck) {
  auto fresh = editor(std::nullopt);
  runSync(fresh->load());
  // A new entity that was never saved has nothing to delete, so the call answers false without a
  // request.
  EXPECT_FALSE(runSync(fresh->remove()));
  EXPECT_TRUE(service.log().isEmpty());
  auto e = existing(first);
  runSync(e->load());
  fault("DELETE", "/api/clients/" + first, {{"hold", true}});
  auto removal = e->remove();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !(requests("DELETE", "/api/clients/" + first).isEmpty()); }, 10000));
  current = false;
  service.control("POST", "/__control/release");
  // False here means that the result no longer concerns this sheet, not that the deletion failed.
  EXPECT_FALSE(runSync(std::move(removal)));
  EXPECT_EQ(e->error(), QString());
  // The service removed it all the same: restorable, left out of the list.
  const QJsonObject removed = runSync(scoped->json("/api/clients?deleted=1"));
  bool listed = false;
  // The result is gathered with |= so that a match is not undone by the entries after it.
  for (const QJsonValue& c : removed.value("clients").toArray()) listed |= c.toObject().value("id").toString() == first;
  EXPECT_TRUE(listed);
}

TEST_F(EntityEditorTest, ARepeatedCreateAnswersTheStoredEntityOrRefuses) {
  const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  QJsonObject body = EntityEditor::blankEntity(id, QString());
  body.remove("stage");
  body.insert("stage", "prospect");
  body.insert("revision", 0);
  body.insert("name", "Twice");
  const QJsonObject one = runSync(scoped->json("/api/clients", "POST", body));
  // The same body under the same id answers with the stored entity, so a client that missed the
  // first reply can repeat the create without making a second one.
  const QJsonObject two = runSync(scoped->json("/api/clients", "POST", body));
  EXPECT_EQ(one.value("client"), two.value("client"));
  body.insert("name", "Other");
  try {
    runSync(scoped->json("/api/clients", "POST", body));
    // Reached only if the call did not throw; without it, an accepted request would let the test
    // pass unnoticed.
    ADD_FAILURE() << "a different body under a known id was accepted";
  } catch (const SylvarinError& error) {
    EXPECT_EQ(error.description(), QStringLiteral("This entity already exists. Reload it."));
  }
}

}  // namespace
}  // namespace sylvarin::testing
