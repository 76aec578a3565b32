// The entity file preview and the chat file preview against the stand-in,
// with real Qt PDF and real files, offscreen.
#include "records_fixture.h"

#include "hostile_documents.h"
#include "stand_in_pdf_helper.h"

#include "platform/sha256.h"
#include "records/views/chat_file_preview.h"
#include "records/chat_file_rules.h"
#include "records/views/preview_views.h"

#include <QBuffer>
#include <QFile>
#include <QLabel>
#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace sylvarin::testing {
namespace {

class AnsweringPicker : public FilePicker {
 public:
  std::optional<QStringList> answer;
  void openFiles(const OpenRequest&, Done done) override { done(answer); }
  void saveFile(const SaveRequest&, Done done) override { done(answer); }
};

const QString work = QStringLiteral("0b7e5d8c-55aa-4c2e-9d7f-0a1b2c3d4e5f");

class Previews : public RecordsFixture {
 protected:
  QJsonObject chatFile(const QString& name, const QString& kind, const QByteArray& bytes,
                       const std::optional<QByteArray>& preview = std::nullopt, const QString& workId = work) {
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QJsonObject record{{"id", id}, {"work_id", workId}, {"name", name}, {"kind", kind},
                       {"size", bytes.size()}, {"sha256", sha256Hex(bytes)}};
    QJsonObject body{{"record", record}, {"content_base64", QString::fromLatin1(bytes.toBase64())}};
    if (preview) body.insert("preview_base64", QString::fromLatin1(preview->toBase64()));
    service.control("PUT", "/__control/records/chat-files", body);
    return record;
  }
  std::unique_ptr<ChatFilePreview> open(const QJsonObject& record, const QString& account = QString()) {
    auto sheet = std::make_unique<ChatFilePreview>(scoped, account.isEmpty() ? scoped->sessionBinding().account : account,
                                                   CloudRecord(record), picker);
    sheet->show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !sheet->loading(); }, 10000));
    return sheet;
  }
  std::shared_ptr<AnsweringPicker> picker = std::make_shared<AnsweringPicker>();
  QTemporaryDir dir;
};

TEST_F(Previews, TextFilesShowTheVerifiedPrefix) {
  struct Row {
    const char* name;
    QByteArray bytes;
    bool shortened;
    qsizetype shownLength;
  };
  const QByteArray cut = QByteArray(131'071, 'a') + "\xe2\x82\xac" + "more";
  const Row rows[] = {{"notes.TXT", QByteArray(131'072, 'a'), false, 131'072},
                      {"long.log", cut, true, 131'071},
                      {"latin.csv", QByteArray("caf\xe9"), false, -1}};
  for (const Row& row : rows) {
    auto sheet = open(chatFile(row.name, "file", row.bytes));
    ASSERT_TRUE(sheet->text()) << row.name;
    EXPECT_EQ(sheet->shortened(), row.shortened) << row.name;
    if (row.shownLength >= 0) EXPECT_EQ(sheet->text()->size(), row.shownLength) << row.name;
    else EXPECT_EQ(*sheet->text(), ChatFileRules::downloadToOpen) << row.name;
    EXPECT_EQ(sheet->shortenedLabel()->isVisible(), row.shortened) << row.name;
    EXPECT_EQ(sheet->error(), QString()) << row.name;
  }
}

TEST_F(Previews, TextThatDoesNotMatchItsRecordIsNeverShown) {
  QJsonObject record = chatFile("notes.txt", "file", "the original");
  for (const auto& [key, value] : std::initializer_list<std::pair<const char*, QJsonValue>>{
           {"size", 3}, {"sha256", sha256Hex("the original").toUpper()}, {"size", QJsonValue(QJsonValue::Undefined)}}) {
    QJsonObject changed = record;
    if (value.isUndefined()) changed.remove(key);
    else changed.insert(key, value);
    auto sheet = open(changed);
    EXPECT_FALSE(sheet->text());
    EXPECT_EQ(sheet->error(), QStringLiteral("File verification failed. Download it again.")) << key;
    EXPECT_TRUE(sheet->retryButton()->isVisible());
  }
}

TEST_F(Previews, IdsAccountAndKinds) {
  // "work_id" not a UUID: no request at all.
  QJsonObject bad = chatFile("notes.txt", "file", "x");
  bad.insert("work_id", "x/../../session");
  service.clearLog();
  auto unverified = open(bad);
  EXPECT_EQ(unverified->error(), ChatFileRules::cannotVerify);
  EXPECT_TRUE(service.log().isEmpty());
  // Another account.
  auto other = open(chatFile("notes.txt", "file", "x"), QStringLiteral("someone-else"));
  EXPECT_EQ(other->error(), QStringLiteral("Connect the signed-in Sylvarin account."));
  EXPECT_TRUE(service.log().isEmpty());
  // Neither text nor previewable.
  auto archive = open(chatFile("archive.tar.gz", "file", "x"));
  EXPECT_EQ(archive->error(), QString());
  EXPECT_EQ(archive->messageLabel()->text(), ChatFileRules::downloadToOpen);
  EXPECT_FALSE(archive->retryButton()->isVisible());
  EXPECT_TRUE(service.log().isEmpty());
  // report.pdf of any kind is judged by the PDF rule.
  auto report = open(chatFile("report.pdf", "file", "not a pdf", QByteArray("not a pdf")));
  EXPECT_EQ(report->error(), ChatFileRules::previewUnavailable);
  EXPECT_FALSE(report->data());
}

TEST_F(Previews, APdfIsShownAsOneColumnOfPagesDrawnByTheHelper) {
  // The stand-in makes a PDF for an office document.
  auto sheet = open(chatFile("deck.pptx", "office", "PK office bytes"));
  ASSERT_TRUE(sheet->data());
  auto* pdf = qobject_cast<NativePDF*>(sheet->shownContent());
  ASSERT_NE(pdf, nullptr);
  // The session that judged the bytes draws them: the count is known at once.
  EXPECT_EQ(pdf->pageCount(), 2);
  // Stacked in one column, each as wide as the view allows, drawn at the
  // view's pixel ratio (again whenever the view's width changes).
  const QRect first = pdf->pageRect(0);
  const QRect second = pdf->pageRect(1);
  EXPECT_EQ(first.width(), pdf->pageArea()->viewport()->width() - 24);
  EXPECT_EQ(second.left(), first.left());
  EXPECT_GT(second.top(), first.bottom());
  const double ratio = pdf->pageArea()->viewport()->devicePixelRatioF();
  const QSize wanted(int(first.width() * ratio), int(first.height() * ratio));
  EXPECT_TRUE(QTest::qWaitFor([&] { return pdf->drawnSize(0) == wanted; }, 10000)) << pdf->drawnSize(0).width();
  EXPECT_FALSE(pdf->unavailable());
}

// Pages of any shape: thirty of 1 by 100,000 points fitted to the width
// would be taller than a widget's coordinates hold.
TEST_F(Previews, PagesOfAnyShapeStayInOneColumnInOrder) {
  QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>"};
  QByteArray kids;
  const int pages = 30;
  for (int i = 0; i < pages; ++i) kids += QByteArray::number(i + 3) + " 0 R ";
  objects.append("<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>");
  for (int i = 0; i < pages; ++i) objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1 100000] >>");
  const QByteArray document = testing::pdfOfObjects(objects);
  auto sheet = open(chatFile("tall.pdf", "file", document, document));
  ASSERT_TRUE(sheet->data()) << sheet->error().toStdString();
  auto* pdf = qobject_cast<NativePDF*>(sheet->shownContent());
  ASSERT_NE(pdf, nullptr);
  ASSERT_EQ(pdf->pageCount(), pages);
  for (int page = 1; page < pages; ++page) {
    EXPECT_GT(pdf->pageRect(page).top(), pdf->pageRect(page - 1).bottom()) << page;
    EXPECT_GE(pdf->pageRect(page).height(), 1) << page;
  }
  EXPECT_GT(pdf->pageArea()->verticalScrollBar()->maximum(), pdf->pageRect(pages - 1).top() - 1000);
  EXPECT_LE(pdf->pageRect(0).width(), pdf->pageArea()->viewport()->width());
}

TEST_F(Previews, HostileDocumentsEndInTheirVerdictAndTheWindowKeepsAnswering) {
  struct Row {
    const char* name;
    QByteArray bytes;
    bool shown;
  };
  const Row rows[] = {{"a page tree that lists itself", testing::selfListingPages(), false},
                      {"a two-level cycle", testing::twoLevelCycle(), false},
                      {"a tree claiming 999999 pages", testing::inflatedCount(), false},
                      {"not a PDF", "not a PDF", false},
                      {"no pages", testing::pdfOf(0), true}};
  for (const Row& row : rows) {
    auto sheet = std::make_unique<ChatFilePreview>(scoped, scoped->sessionBinding().account,
                                                   CloudRecord(chatFile("scan.pdf", "pdf", row.bytes, row.bytes)), picker);
    sheet->show();
    // The event loop turns throughout: a timer set now fires while the
    // helper judges.
    bool turned = false;
    QTimer::singleShot(0, sheet.get(), [&turned] { turned = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->loading(); }, 30000)) << row.name;
    EXPECT_TRUE(turned) << row.name;
    EXPECT_EQ(sheet->data().has_value(), row.shown) << row.name;
    if (!row.shown) {
      EXPECT_EQ(sheet->error(), ChatFileRules::previewUnavailable) << row.name;
      EXPECT_TRUE(sheet->retryButton()->isVisible()) << row.name;
    } else {
      auto* pdf = qobject_cast<NativePDF*>(sheet->shownContent());
      ASSERT_NE(pdf, nullptr) << row.name;
      EXPECT_EQ(pdf->pageCount(), 0) << row.name;
    }
  }
}

// A large photo is decoded off the main thread at the size it is shown;
// bytes of an image record that do not decode fall to the empty PDF view.
TEST_F(Previews, ALargePhotoIsShownAndAPictureThatDoesNotDecodeIsAnEmptyPage) {
  QImage photo(8000, 6000, QImage::Format_RGB888);
  photo.fill(QColor(90, 140, 60));
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  photo.save(&buffer, "JPEG");
  auto sheet = open(chatFile("site.jpg", "image", buffer.data(), buffer.data()));
  ASSERT_TRUE(sheet->data());
  auto* label = sheet->shownContent()->findChild<QLabel*>("previewImage");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->size(), QSize(906, 680));
  EXPECT_EQ(label->pixmap().deviceIndependentSize().toSize(), QSize(906, 680));

  auto broken = open(chatFile("broken.png", "image", "not a picture", QByteArray("not a picture")));
  ASSERT_TRUE(broken->data());
  auto* pdf = qobject_cast<NativePDF*>(broken->shownContent());
  ASSERT_NE(pdf, nullptr);
  EXPECT_TRUE(QTest::qWaitFor([&] { return pdf->pageCount() == 0; }, 10000));
  EXPECT_FALSE(pdf->unavailable());
}

TEST_F(Previews, SavingWritesOnlyVerifiedBytesAndNothingAfterClosing) {
  const QByteArray original("the whole original");
  auto sheet = open(chatFile("notes.txt", "file", original));
  const QString target = dir.filePath("saved.txt");
  picker->answer = QStringList{target};
  sheet->download();
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(target); }, 10000));
  QFile saved(target);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), original);

  // Closing while the download runs: nothing is written, nothing shown.
  const QString later = dir.filePath("later.txt");
  picker->answer = QStringList{later};
  const QJsonObject record = chatFile("other.txt", "file", original);
  auto closing = open(record);
  fault("GET", "/api/chat-files/" + work + "/" + record.value("id").toString() + "/download", {{"hold", true}});
  service.clearLog();
  closing->download();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !service.log().isEmpty(); }, 10000));
  closing->hide();
  service.control("POST", "/__control/release");
  QTest::qWait(300);
  EXPECT_FALSE(QFile::exists(later));
  EXPECT_EQ(closing->error(), QString());
}

TEST_F(Previews, EntityFilePreviewFailuresAndAcceptance) {
  struct Row {
    const char* name;
    QJsonObject fault;
    QString error;
  };
  const QString path = "/api/clients/" + first + "/files/7d2f8a10-3c4b-4e5f-8a9b-0c1d2e3f4a02/content";
  const Row rows[] = {{"404 with an error text", {{"status", 404}, {"body", QJsonObject{{"error", "This file has no preview."}}}},
                       QStringLiteral("This file has no preview.")},
                      {"404 without", {{"status", 404}, {"body", QJsonObject{}}}, QStringLiteral("Cloud request failed (404).")},
                      {"not a pdf", {{"status", 200}, {"body", "plain"}}, FilePreview::unavailable}};
  const CloudRecord pdf(QJsonObject{{"id", "7d2f8a10-3c4b-4e5f-8a9b-0c1d2e3f4a02"}, {"name", "Pilot offer.pdf"}, {"kind", "pdf"}});
  for (const Row& row : rows) {
    fault("GET", path, row.fault);
    FilePreview sheet(scoped, first, pdf);
    sheet.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.loading() && (sheet.data() || !sheet.error().isEmpty()); }, 10000));
    EXPECT_EQ(sheet.error(), row.error) << row.name;
    EXPECT_TRUE(sheet.retryButton()->isVisible()) << row.name;
  }
  FilePreview shown(scoped, first, pdf);
  shown.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown.data().has_value(); }, 10000));
  EXPECT_NE(qobject_cast<NativePDF*>(shown.shownContent()), nullptr);
  const CloudRecord image(QJsonObject{{"id", "7d2f8a10-3c4b-4e5f-8a9b-0c1d2e3f4a01"}, {"name", "Storefront.png"}, {"kind", "image"}});
  FilePreview picture(scoped, first, image);
  picture.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return picture.data().has_value(); }, 10000));
  EXPECT_EQ(qobject_cast<NativePDF*>(picture.shownContent()), nullptr);
  auto* label = picture.shownContent()->findChild<QLabel*>("previewImage");
  ASSERT_NE(label, nullptr);
  EXPECT_LE(label->width(), 960);
  EXPECT_LE(label->height(), 720);
}

// Closing the view while its page is being drawn ends the helper at once,
// though the drawing coroutine still holds the session (the limits are far
// beyond the wait).
TEST(PdfView, ClosingTheViewEndsAPageBeingDrawnAtOnce) {
  QTemporaryDir dir;
  const StandInPdfHelper helper = standInPdfHelper(dir, QStringLiteral("slow-page"));
  std::shared_ptr<PdfSession> session =
      PdfSession::start({std::chrono::minutes(10), std::chrono::minutes(10)}, helper.program);
  ASSERT_TRUE(runSync(session->open(testing::pdfOf(1)), std::chrono::seconds(30)).accepted);
  auto view = std::make_unique<NativePDF>(QByteArray("judged bytes"), std::move(session), QStringLiteral("Unavailable."));
  view->resize(640, 480);
  view->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return recordedProcess(helper.record).has_value(); }, 20000));
  const pid_t pid = *recordedProcess(helper.record);
  ASSERT_TRUE(processRuns(pid));
  view.reset();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !processRuns(pid); }, 20000));
}

// A page the helper says it could not draw (a flate or font bomb, an image
// beyond its memory) is no blank page: the view shows its failure text and
// "Retry". A helper killed at its limit is reaped while that text shows, not
// left a zombie until the view goes.
TEST(PdfView, APageTheHelperCannotDrawShowsTheFailureText) {
  QTemporaryDir dir;
  for (const QString& mode : {QStringLiteral("failed"), QStringLiteral("slow-page")}) {
    const StandInPdfHelper helper = standInPdfHelper(dir, mode);
    std::shared_ptr<PdfSession> session =
        PdfSession::start({std::chrono::seconds(30), std::chrono::milliseconds(500)}, helper.program);
    ASSERT_TRUE(runSync(session->open(testing::pdfOf(1)), std::chrono::seconds(30)).accepted) << mode.toStdString();
    auto view = std::make_unique<NativePDF>(QByteArray("judged bytes"), std::move(session), QStringLiteral("Unavailable."));
    view->resize(640, 480);
    view->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->unavailable(); }, 30000)) << mode.toStdString();
    EXPECT_TRUE(view->drawnPages().isEmpty()) << mode.toStdString();
    EXPECT_TRUE(view->retryButton()->isVisible()) << mode.toStdString();
    bool shown = false;
    for (const QLabel* label : view->findChildren<QLabel*>()) {
      shown = shown || (label->isVisible() && label->text() == QStringLiteral("Unavailable."));
    }
    EXPECT_TRUE(shown) << mode.toStdString();
    ASSERT_TRUE(recordedProcess(helper.record).has_value()) << mode.toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(*recordedProcess(helper.record)); }, 20000))
        << mode.toStdString();
  }
}

// A page the library gave up on (its work past the bound, nothing drawn)
// shows the failure text with "Retry", not a white page; the same blanks
// followed by a drawing show the page. The helper is the real one, its bound
// lowered so that 32 MiB of blanks pass it.
TEST(PdfView, APageThatDrewNothingPastItsWorkBoundShowsTheFailureText) {
  PdfSession::Limits lowered;
  lowered.blankWork = std::chrono::milliseconds(1);
  for (const bool drawing : {false, true}) {
    SCOPED_TRACE(drawing ? "blanks, then a drawing" : "blanks alone");
    const QByteArray bytes = testing::blanksThenDrawing(32, drawing);
    std::shared_ptr<PdfSession> session = PdfSession::start(lowered);
    ASSERT_TRUE(runSync(session->open(bytes), std::chrono::seconds(60)).accepted);
    NativePDF view(bytes, std::move(session), QStringLiteral("Unavailable."));
    view.resize(640, 480);
    view.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.unavailable() || !view.drawnPages().isEmpty(); }, 60000));
    EXPECT_EQ(view.unavailable(), !drawing);
    EXPECT_EQ(view.retryButton()->isVisible(), !drawing);
    EXPECT_EQ(view.drawnPages(), drawing ? QList<int>{0} : QList<int>{});
  }
}

// A picture that keeps its decoder busy past the limit (a progressive JPEG
// of thousands of scans) ends in the failure text with "Retry" while the
// event loop turns; a sheet closed while its picture is decoded ends the
// decoding helper at once (the limit far beyond the wait).
TEST_F(Previews, AHostilePictureEndsInTheFailureTextAndClosingEndsItsDecoding) {
  const QByteArray hostile = testing::manyScanJpeg();
  ASSERT_FALSE(hostile.isEmpty());
  PdfSession::Limits limits;
  limits.picture = std::chrono::seconds(1);
  auto sheet = std::make_unique<ChatFilePreview>(scoped, scoped->sessionBinding().account,
                                                 CloudRecord(chatFile("site.jpg", "image", hostile, hostile)), picker,
                                                 nullptr, limits);
  sheet->show();
  bool turned = false;
  QTimer::singleShot(0, sheet.get(), [&turned] { turned = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->loading(); }, 30000));
  EXPECT_TRUE(turned);
  EXPECT_FALSE(sheet->data().has_value());
  EXPECT_EQ(sheet->error(), ChatFileRules::previewUnavailable);
  EXPECT_TRUE(sheet->retryButton()->isVisible());

  limits.picture = std::chrono::minutes(10);
  const std::set<pid_t> before = documentHelpers();
  auto closing = std::make_unique<ChatFilePreview>(scoped, scoped->sessionBinding().account,
                                                   CloudRecord(chatFile("site.jpg", "image", hostile, hostile)), picker,
                                                   nullptr, limits);
  closing->show();
  std::set<pid_t> started;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    started = startedSince(before, documentHelpers());
    return !started.empty();
  }, 20000));
  closing.reset();
  EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(*started.begin()); }, 20000));
}

}  // namespace
}  // namespace sylvarin::testing
