// The plain rules of the entity pages, the country catalog, the chat file
// preview rules and the acceptance of preview bytes (real Qt PDF in its helper).
#include "hostile_documents.h"
#include "ui/resources.h"
#include "platform/run_sync.h"
#include "platform/sha256.h"
#include "records/chat_file_rules.h"
#include "records/country_catalog.h"
#include "records/pdf_session.h"
#include "records/preview_bytes.h"
#include "records/record_rules.h"
#include "records/verified_download.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace sylvarin {
namespace {

using namespace RecordRules;

CloudRecord record(const QJsonObject& fields) { return CloudRecord(fields); }

using testing::pdfOf;

TEST(SheetSize, FollowsTheWindowWithinItsBounds) {
  struct Row {
    const char* name;
    std::optional<QSizeF> content;
    QSizeF expected;
  };
  const Row rows[] = {{"wide window", QSizeF(1400, 900), QSizeF(1080, 864)},
                      {"small window", QSizeF(900, 560), QSizeF(864, 540)},
                      {"no window", std::nullopt, QSizeF(1080, 784)}};
  for (const Row& row : rows) EXPECT_EQ(sheetSize(row.content), row.expected) << row.name;
}

TEST(WebLink, OnlyHttpAndHttpsWithoutUserParts) {
  struct Row {
    const char* text;
    bool shown;
  };
  const Row rows[] = {{"https://alder.example/about", true},
                      {"http://alder.example", true},
                      {"ftp://alder.example/file", false},
                      {"mailto:owner@alder.example", false},
                      {"https://bank.example@other.example", false},
                      {"https://user:secret@alder.example", false},
                      {"owner@alder.example", false},
                      {"not a url at all", false},
                      {"", false},
                      {"https://", false}};
  for (const Row& row : rows) EXPECT_EQ(webLink(QString::fromUtf8(row.text)).has_value(), row.shown) << row.text;
}

TEST(Followup, StatusTable) {
  const std::pair<QJsonValue, const char*> rows[] = {
      {QJsonValue("paused"), "Paused"},       {QJsonValue("awaiting"), "Awaiting reply"},
      {QJsonValue("replied"), "Replied"},     {QJsonValue("closed"), "Closed"},
      {QJsonValue("final_wait"), "Waiting after follow-up 2"},
      {QJsonValue("unresponsive"), "Unresponsive"},
      {QJsonValue("Paused"), "Not set"},      {QJsonValue(3), "Not set"},
      {QJsonValue(), "Not set"},              {QJsonValue(QJsonValue::Undefined), "Not set"}};
  for (const auto& [status, shown] : rows) EXPECT_EQ(followupStatus(status), QString(shown)) << shown;
}

TEST(Followup, DueLineTable) {
  struct Row {
    const char* name;
    QJsonObject followup;
    std::optional<QString> line;
  };
  const QString day = QStringLiteral("2026-02-03");
  const Row rows[] = {
      {"number 2", {{"due_on", day}, {"number", 2}}, QStringLiteral("Follow-up 2 due 2026-02-03")},
      {"number 1", {{"due_on", day}, {"number", 1}}, QStringLiteral("Follow-up 1 due 2026-02-03")},
      {"number 0", {{"due_on", day}, {"number", 0}}, QStringLiteral("Reply window ends 2026-02-03")},
      {"negative", {{"due_on", day}, {"number", -1}}, QStringLiteral("Reply window ends 2026-02-03")},
      {"fractional", {{"due_on", day}, {"number", 1.5}}, QStringLiteral("Reply window ends 2026-02-03")},
      {"text number", {{"due_on", day}, {"number", "2"}}, QStringLiteral("Reply window ends 2026-02-03")},
      {"absent number", {{"due_on", day}}, QStringLiteral("Reply window ends 2026-02-03")},
      {"empty day", {{"due_on", ""}, {"number", 2}}, std::nullopt},
      {"no day", {{"number", 2}}, std::nullopt}};
  for (const Row& row : rows) EXPECT_EQ(dueLine(row.followup), row.line) << row.name;
}

TEST(Followup, OutreachKeepsOrderAndSkipsEmptyOrOtherTypes) {
  const QJsonObject followup{{"outreach", QJsonObject{{"reply_on", "2026-01-09"}, {"reason", ""}, {"first_on", "2026-01-05"},
                                                     {"second_on", 4}, {"initial_on", "2026-01-01"}}}};
  const QList<std::pair<QString, QString>> expected{{"Initial letter sent", "2026-01-01"},
                                                   {"Follow-up 1 sent", "2026-01-05"},
                                                   {"Reply received", "2026-01-09"}};
  EXPECT_EQ(outreachRows(followup), expected);
  EXPECT_TRUE(outreachRows(QJsonObject{{"outreach", QJsonArray{}}}).isEmpty());
}

TEST(Communication, HeaderCapitalisesTheChannel) {
  EXPECT_EQ(communicationHeader(record({{"happened_on", "2026-01-06"}, {"channel", "email"}})),
            QString::fromUtf8("2026-01-06 \u00b7 Email"));
  EXPECT_EQ(communicationHeader(record({{"happened_on", "2026-01-06"}})), QString::fromUtf8("2026-01-06 \u00b7 "));
  EXPECT_EQ(capitaliseWords(QStringLiteral("video CALL")), QStringLiteral("Video Call"));
}

QList<CloudRecord> entities(const QList<std::pair<const char*, const char*>>& rows) {
  QList<CloudRecord> list;
  for (const auto& [id, name] : rows) list.append(record({{"id", id}, {"name", name}, {"varrow", "v1"}}));
  return list;
}

QStringList ids(const QList<CloudRecord>& list) {
  QStringList out;
  for (const CloudRecord& r : list) out.append(r.id());
  return out;
}

TEST(Candidates, FilterAndOrder) {
  const QList<CloudRecord> varrows{record({{"id", "v1"}, {"name", "Retail Partners"}})};
  const QList<CloudRecord> all = entities({{"self", "Item 5"}, {"i10", "Item 10"}, {"i2", "Item 2"},
                                           {"twinA", "twin"}, {"linked", "Item 3"}, {"twinB", "Twin"},
                                           {"other", "Oak"}});
  const QList<CloudRecord> rows{record({{"id", "c1"}, {"source_id", "linked"}, {"target_id", "self"}})};
  struct Row {
    const char* name;
    const char* query;
    QStringList expected;
  };
  const Row table[] = {
      {"numbers sort by value; equal names keep workspace order; self and linked left out", "",
       {"i2", "i10", "other", "twinA", "twinB"}},
      {"two words in any case, across name and varrow", "ITEM retail", {"i2", "i10"}},
      {"spaces only keep everything", "   ", {"i2", "i10", "other", "twinA", "twinB"}},
      {"a term matching nothing", "item zz", {}},
  };
  for (const Row& row : table) {
    EXPECT_EQ(ids(candidates(all, varrows, rows, QStringLiteral("self"), QString::fromUtf8(row.query))), row.expected)
        << row.name;
  }
}

TEST(Component, FollowsEveryRowAndAncestorsClimbTheTree) {
  const QList<CloudRecord> rows{record({{"source_id", "A"}, {"target_id", "B"}}),
                                record({{"source_id", "C"}, {"target_id", "B"}}),
                                record({{"source_id", "D"}, {"target_id", "E"}})};
  EXPECT_EQ(component(rows, QStringLiteral("A")), (QSet<QString>{"A", "B", "C"}));
  EXPECT_EQ(component(rows, QStringLiteral("Z")), (QSet<QString>{"Z"}));
  const QHash<QString, QString> parents{{"A", "v2"}, {"B", "v1"}, {"C", "gone"}, {"v2", "v1"}, {"v1", "wendrel"},
                                        {"wendrel", ""}};
  EXPECT_EQ(ancestors({"A", "B", "C"}, parents), (QSet<QString>{"v2", "v1", "wendrel", "gone"}));
}

TEST(CountryCatalog, TheGeneratedFileHasEveryCountry) {
  QFile file(QDir(Resources::root()).filePath(QStringLiteral("countries.json")));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
  const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
  EXPECT_EQ(object.size(), 249);
  for (const QJsonValue& value : object) EXPECT_TRUE(value.isString());
  EXPECT_EQ(CountryCatalog::names().size(), 249);
  EXPECT_EQ(CountryCatalog::names().value(QStringLiteral("BG")), QStringLiteral("Bulgaria"));
  const QStringList& codes = CountryCatalog::codes();
  ASSERT_EQ(codes.size(), 249);
  // Code point order: an accented capital sorts after every plain Z.
  EXPECT_EQ(codes.last(), QStringLiteral("AX"));
  EXPECT_LT(codes.indexOf(QStringLiteral("ZW")), codes.indexOf(QStringLiteral("AX")));
}

TEST(CountryCatalog, DefectsGiveAnEmptyCatalog) {
  const char* rows[] = {"", "not json", "[\"BG\"]", "{\"BG\": \"Bulgaria\", \"DE\": 4}", "{\"BG\": null}"};
  for (const char* row : rows) EXPECT_TRUE(CountryCatalog::parse(row).isEmpty()) << row;
  EXPECT_EQ(CountryCatalog::parse("{\"BG\": \"Bulgaria\"}").size(), 1);
}

TEST(CountryCatalog, ComposedAndDecomposedNamesSortAlike) {
  const QHash<QString, QString> names{{"ZW", "Zimbabwe"},
                                      {"AX", QString::fromUtf8("A\u030aland Islands")},  // decomposed
                                      {"AT", "Austria"},
                                      {"ZZ", QString::fromUtf8("\u00c5ngstr\u00f6m")}};  // composed
  EXPECT_EQ(CountryCatalog::sortedCodes(names), (QStringList{"AT", "ZW", "AX", "ZZ"}));
}

TEST(ChatFileRules, ModesByExtensionAndKind) {
  struct Row {
    const char* name;
    QJsonValue kind;
    ChatFileRules::Mode mode;
  };
  using M = ChatFileRules::Mode;
  const Row rows[] = {{"notes.TXT", "file", M::text},       {"data.jsonl", "image", M::text},
                      {"archive.tar.gz", "file", M::none},  {"report.pdf", "file", M::preview},
                      {"report.pdf", QJsonValue(), M::preview}, {"photo.png", "image", M::preview},
                      {"deck.pptx", "office", M::preview},  {"scan", "pdf", M::preview},
                      {"README", QJsonValue(), M::none},    {"script.R", "file", M::text}};
  for (const Row& row : rows) {
    QJsonObject fields{{"name", row.name}};
    if (!row.kind.isNull()) fields.insert("kind", row.kind);
    EXPECT_EQ(ChatFileRules::mode(record(fields)), row.mode) << row.name;
  }
}

TEST(ChatFileRules, TextPrefixKeepsWholeCharacters) {
  const QByteArray exact(131'072, 'a');
  auto whole = ChatFileRules::textPreview(exact);
  EXPECT_FALSE(whole.shortened);
  EXPECT_EQ(whole.text.size(), 131'072);

  // A three-byte character (U+20AC) whose first byte is the 131,072nd.
  QByteArray cut = QByteArray(131'071, 'a') + "\xe2\x82\xac" + "tail";
  auto shortened = ChatFileRules::textPreview(cut);
  EXPECT_TRUE(shortened.shortened);
  EXPECT_EQ(shortened.text, QString(131'071, u'a'));
  // Its first two bytes inside the limit.
  QByteArray two = QByteArray(131'070, 'a') + "\xe2\x82\xac";
  EXPECT_EQ(ChatFileRules::textPreview(two).text, QString(131'070, u'a'));

  // A prefix still broken after three bytes are dropped.
  QByteArray broken = QByteArray(131'068, 'a') + QByteArray(5, '\xff');
  EXPECT_EQ(ChatFileRules::textPreview(broken).text, ChatFileRules::downloadToOpen);
  // A short text in another encoding.
  EXPECT_EQ(ChatFileRules::textPreview("caf\xe9").text, ChatFileRules::downloadToOpen);
  EXPECT_FALSE(ChatFileRules::textPreview("caf\xe9").shortened);
}

TEST(ChatFileRules, IdsMustBeUuids) {
  const QString u = QStringLiteral("0b7e5d8c-55aa-4c2e-9d7f-0a1b2c3d4e5f");
  EXPECT_TRUE(ChatFileRules::fileIds(record({{"id", u}, {"work_id", u.toUpper()}})));
  EXPECT_FALSE(ChatFileRules::fileIds(record({{"id", u}, {"work_id", "x/../../session"}})));
  EXPECT_FALSE(ChatFileRules::fileIds(record({{"id", "{" + u + "}"}, {"work_id", u}})));
  EXPECT_FALSE(ChatFileRules::fileIds(record({{"work_id", u}})));
}

TEST(VerifiedDownload, RecordMatchTable) {
  const QByteArray bytes("the file's bytes");
  const QString digest = sha256Hex(bytes);
  QByteArray flipped = bytes;
  flipped[3] = flipped[3] ^ 1;
  struct Row {
    const char* name;
    QJsonObject record;
    QByteArray received;
    bool matches;
  };
  const Row rows[] = {
      {"exact", {{"size", bytes.size()}, {"sha256", digest}}, bytes, true},
      {"flipped byte", {{"size", bytes.size()}, {"sha256", digest}}, flipped, false},
      {"truncated", {{"size", bytes.size()}, {"sha256", digest}}, bytes.left(5), false},
      {"no digest", {{"size", bytes.size()}}, bytes, false},
      {"upper-case digest", {{"size", bytes.size()}, {"sha256", digest.toUpper()}}, bytes, false},
      {"size as text", {{"size", QString::number(bytes.size())}, {"sha256", digest}}, bytes, false},
      {"fractional size", {{"size", bytes.size() + 0.5}, {"sha256", digest}}, bytes, false},
      {"no size", {{"sha256", digest}}, bytes, false}};
  for (const Row& row : rows) EXPECT_EQ(matchesRecord(record(row.record), row.received), row.matches) << row.name;
}

TEST(VerifiedDownload, AtomicWriteReplacesOrLeavesTheDestination) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("saved.bin"));
  QFile existing(path);
  ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
  existing.write("old");
  existing.close();
  EXPECT_EQ(writeAtomically(path, QByteArray("new bytes")).result(), QString());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("new bytes"));
  EXPECT_FALSE(writeAtomically(dir.filePath(QStringLiteral("missing/saved.bin")), QByteArray("x")).result().isEmpty());
}

TEST(PreviewBytes, AcceptanceTable) {
  struct Row {
    const char* name;
    QJsonValue kind;
    QByteArray bytes;
    bool accepted;
  };
  const QByteArray thousand = pdfOf(1000);
  const Row rows[] = {{"image kind with any bytes", "image", QByteArray("not a picture"), true},
                      {"pdf of no pages", "pdf", pdfOf(0), true},
                      {"pdf of 1000 pages", "pdf", thousand, true},
                      {"pdf of 1001 pages", "office", pdfOf(1001), false},
                      {"not a pdf", "pdf", QByteArray("plain text"), false},
                      {"a tree claiming 999999 pages", "pdf", testing::inflatedCount(), false},
                      {"a page tree that lists itself", "pdf", testing::selfListingPages(), false},
                      {"empty", "pdf", QByteArray(), false},
                      {"no kind", QJsonValue(QJsonValue::Undefined), pdfOf(1), true},
                      {"kind in capitals", "Image", QByteArray("not a picture"), false}};
  for (const Row& row : rows) EXPECT_EQ(runSync(PreviewBytes::accept(row.kind, row.bytes)), row.accepted) << row.name;
  EXPECT_EQ(runSync(PreviewBytes::pdfPageCount(thousand)), 1000);
}

TEST(PreviewBytes, ViewChoice) {
  QImage image(8, 8, QImage::Format_RGB32);
  image.fill(Qt::red);
  EXPECT_EQ(PreviewBytes::choose("image", image), PreviewBytes::View::image);
  EXPECT_EQ(PreviewBytes::choose("image", std::nullopt), PreviewBytes::View::pdf);
  EXPECT_EQ(PreviewBytes::choose("pdf", image), PreviewBytes::View::pdf);
}

// The bytes of a PNG file that holds only its header: a picture of the given
// size, which no decoder can read further.
QByteArray pngHeaderOnly(quint32 width, quint32 height) {
  const auto big = [](quint32 value) {
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    return QByteArray(bytes, 4);
  };
  QByteArray chunk = "IHDR" + big(width) + big(height) + QByteArray("\x08\x06\x00\x00\x00", 5);
  quint32 crc = 0xffffffffu;
  for (const char byte : chunk) {
    crc ^= quint8(byte);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return QByteArray("\x89PNG\r\n\x1a\n", 8) + big(13) + chunk + big(~crc);
}

// A black PNG of 16 bits a channel, made without holding its pixels: its
// rows are all zeros, which a deflate stream of fixed codes writes as one
// literal and runs of 258 bytes.
QByteArray deepBlackPng(quint32 width, quint32 height) {
  const auto big = [](quint32 value) {
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    return QByteArray(bytes, 4);
  };
  const auto chunk = [&big](const QByteArray& type, const QByteArray& data) {
    const QByteArray body = type + data;
    quint32 crc = 0xffffffffu;
    for (const char byte : body) {
      crc ^= quint8(byte);
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return big(quint32(data.size())) + body + big(~crc);
  };
  const quint64 total = quint64(height) * (1 + quint64(width) * 6);  // a filter byte, then RGB at 16 bits
  QByteArray deflated;
  quint32 bits = 0;
  int count = 0;
  const auto put = [&](quint32 value, int length) {  // data elements: least significant bit first
    for (int i = 0; i < length; ++i) {
      bits |= ((value >> i) & 1u) << count;
      if (++count == 8) {
        deflated.append(char(bits));
        bits = 0;
        count = 0;
      }
    }
  };
  const auto code = [&](quint32 value, int length) {  // Huffman codes: most significant bit first
    for (int i = length - 1; i >= 0; --i) put((value >> i) & 1u, 1);
  };
  put(1, 1);           // the last block
  put(1, 2);           // fixed codes
  code(0x30, 8);       // the literal 0
  quint64 left = total - 1;
  for (; left >= 258; left -= 258) {
    code(0xC5, 8);     // length 258
    code(0, 5);        // distance 1
  }
  for (; left > 0; --left) code(0x30, 8);
  code(0, 7);          // end of block
  if (count > 0) deflated.append(char(bits));
  // zlib: its header, the stream, and the Adler-32 of that many zeros.
  const quint32 adler = (quint32(total % 65521) << 16) | 1u;
  const QByteArray zlib = QByteArray("\x78\x01", 2) + deflated + big(adler);
  const QByteArray header = big(width) + big(height) + QByteArray("\x10\x02\x00\x00\x00", 5);
  return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", zlib) + chunk("IEND", {});
}

QByteArray encoded(const QImage& image, const char* format) {
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return buffer.data();
}

// Decoded once, in the helper, at the size shown, within our own bound: a
// large photo that Qt's default allocation limit would refuse is shown; only
// bytes that do not decode, or a picture over the bound, give none.
TEST(PreviewBytes, PicturesDecodeAtTheirShownSizeWithinTheBound) {
  QImage photo(8000, 6000, QImage::Format_RGB888);
  photo.fill(QColor(128, 60, 200));
  QImage square(5000, 5000, QImage::Format_RGB32);
  square.fill(Qt::darkGreen);
  QImage dot(4, 2, QImage::Format_RGB32);
  dot.fill(Qt::blue);
  struct Row {
    const char* name;
    QByteArray bytes;
    qreal ratio;
    std::optional<QSize> shown;
    QColor colour = QColor();
  };
  const QSize frame(960, 720);
  const Row rows[] = {
      {"an 8000 × 6000 JPEG", encoded(photo, "JPEG"), 1, QSize(960, 720), QColor(128, 60, 200)},
      {"the same at ratio 2", encoded(photo, "JPEG"), 2, QSize(1920, 1440), QColor(128, 60, 200)},
      {"a 5000 × 5000 PNG", encoded(square, "PNG"), 1, QSize(720, 720), QColor(Qt::darkGreen)},
      {"a small picture is fitted up", encoded(dot, "PNG"), 1, QSize(960, 480), QColor(Qt::blue)},
      // 8 bytes a pixel once decoded, beyond a bound of 4 bytes a pixel.
      {"a 7200 × 7200 PNG of 16 bits a channel", deepBlackPng(7200, 7200), 1, QSize(720, 720), QColor(Qt::black)},
      {"a 20000 × 20000 PNG header", pngHeaderOnly(20000, 20000), 1, std::nullopt},
      {"a 10001 × 10000 PNG header", pngHeaderOnly(10001, 10000), 1, std::nullopt},
      {"a header with nothing after it", pngHeaderOnly(100, 100), 1, std::nullopt},
      {"not a picture", QByteArray("not a picture"), 1, std::nullopt},
      {"nothing", QByteArray(), 1, std::nullopt},
  };
  for (const Row& row : rows) {
    const PreviewBytes::Picture picture = runSync(
        PreviewBytes::decodePicture(PdfSession::startPicture(), row.bytes, frame, row.ratio), std::chrono::seconds(60));
    EXPECT_FALSE(picture.failed) << row.name;
    EXPECT_EQ(picture.image.has_value(), row.shown.has_value()) << row.name;
    if (picture.image && row.shown) {
      EXPECT_EQ(picture.image->size(), *row.shown) << row.name;
      // The picture's own pixels came across (JPEG is near, not exact).
      const QColor centre = picture.image->pixelColor(picture.image->width() / 2, picture.image->height() / 2);
      EXPECT_NEAR(centre.red(), row.colour.red(), 8) << row.name;
      EXPECT_NEAR(centre.green(), row.colour.green(), 8) << row.name;
      EXPECT_NEAR(centre.blue(), row.colour.blue(), 8) << row.name;
    }
  }
}

}  // namespace
}  // namespace sylvarin
