// The document helper (sylvarin-pdf) over its real process: the verdicts on
// well-formed and hostile documents, the time limits, drawing, and a helper
// that misbehaves.
#include "hostile_documents.h"
#include "stand_in_pdf_helper.h"

#include "platform/run_sync.h"
#include "platform/spawn.h"
#include "records/pdf_session.h"
#include "records/preview_bytes.h"

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfWriter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string_view>

#include <unistd.h>

namespace sylvarin::testing {
namespace {

struct Verdict {
  bool answered;
  bool accepted;
  int pageCount;
};

// Every row's helper runs at once, so the rows that are killed at the time
// limit cost that limit once.
TEST(PdfSession, HostileDocumentsGetTheirVerdictWithinTheLimit) {
  struct Row {
    const char* name;
    QByteArray bytes;
    Verdict expected;
  };
  const Row rows[] = {
      // The library spins on these: the helper is killed at the limit.
      {"a page tree that lists itself", selfListingPages(), {false, false, 0}},
      {"a two-level cycle of page trees", twoLevelCycle(), {false, false, 0}},
      {"a tree claiming 999999 pages", inflatedCount(), {true, false, 999999}},
      {"not a PDF", QByteArray("plain text, no PDF at all"), {true, false, 0}},
      {"no pages", pdfOf(0), {true, true, 0}},
      {"1000 pages", pdfOf(1000), {true, true, 1000}},
      {"1001 pages", pdfOf(1001), {true, false, 1001}},
  };
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<PdfSession>> sessions;
  std::vector<std::optional<PdfSession::Outline>> outlines(std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    sessions.push_back(PdfSession::start());
    spawn([](std::shared_ptr<PdfSession> session, QByteArray bytes,
             std::optional<PdfSession::Outline>* out) -> QCoro::Task<> { *out = co_await session->open(bytes); }(
        sessions.back(), rows[i].bytes, &outlines[i]));
  }
  // The limit is 5 s; the wait only bounds a broken build.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    for (const auto& outline : outlines) {
      if (!outline) return false;
    }
    return true;
  }, 60000));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const PdfSession::Outline& outline = *outlines[i];
    EXPECT_EQ(outline.answered, rows[i].expected.answered) << rows[i].name;
    EXPECT_EQ(outline.accepted, rows[i].expected.accepted) << rows[i].name;
    if (outline.answered) {
      EXPECT_EQ(outline.pageCount, rows[i].expected.pageCount) << rows[i].name;
    }
    EXPECT_EQ(outline.pageSizes.size(), outline.accepted ? outline.pageCount : 0) << rows[i].name;
  }
  // Bounded by the limit, whatever the rows hold (with room for a busy
  // machine: this bounds a hang, it does not time the helper).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // A spent session answers nothing more, at once.
  EXPECT_TRUE(sessions[0]->spent());
  EXPECT_TRUE(runSync(sessions[0]->render(0, QSize(10, 10))).isNull());
}

TEST(PdfSession, DrawsThePageAskedForAtTheSizeAskedFor) {
  std::shared_ptr<PdfSession> session = PdfSession::start();
  const PdfSession::Outline outline = runSync(session->open(pdfOf(2)));
  ASSERT_TRUE(outline.accepted);
  ASSERT_EQ(outline.pageSizes.size(), 2);
  const QSizeF points = outline.pageSizes[0];
  const QSize pixels(300, int(300 * points.height() / points.width()));
  const QImage page = runSync(session->render(1, pixels));
  ASSERT_EQ(page.size(), pixels);
  // The writer's black bar over the upper half, nothing below (the view lays
  // the page on white).
  EXPECT_EQ(QColor(page.pixel(150, pixels.height() / 4)), QColor(Qt::black));
  EXPECT_EQ(qAlpha(page.pixel(150, pixels.height() * 3 / 4)), 0);
  // A page that does not exist, or a size beyond the bound, draws nothing
  // and leaves the session usable.
  EXPECT_TRUE(runSync(session->render(2, pixels)).isNull());
  EXPECT_TRUE(runSync(session->render(0, QSize(9000, 10))).isNull());
  EXPECT_FALSE(session->spent());
  EXPECT_EQ(runSync(session->render(0, QSize(30, 40))).size(), QSize(30, 40));
}

// The helper started with `arguments` after its parent's pid ends at once
// with its usage status, 2.
void expectUsageRefused(const QStringList& arguments) {
  SCOPED_TRACE(arguments.join(u' ').toStdString());
  QProcess helper;
  helper.start(PdfSession::defaultProgram(),
               QStringList{QStringLiteral("--parent"), QString::number(QCoreApplication::applicationPid())} + arguments);
  ASSERT_TRUE(helper.waitForStarted());
  helper.closeWriteChannel();
  ASSERT_TRUE(helper.waitForFinished(60000));
  EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(helper.exitCode(), 2);
}

// The helper refuses a command line it was not made to read: a width that is
// no number, none at all or beyond the largest page.
TEST(PdfSession, HelperRefusesAMalformedWidth) {
  const QStringList rows[] = {
      {QStringLiteral("--width"), QStringLiteral("0")},
      {QStringLiteral("--width"), QStringLiteral("8193")},
      {QStringLiteral("--width"), QStringLiteral("240px")},
      {QStringLiteral("--width"), QString()},
      {QStringLiteral("--wide"), QStringLiteral("240")},
      {QStringLiteral("--width")},
  };
  for (const QStringList& row : rows) expectUsageRefused(row);
}

// A page comes back exactly as the library draws it, premultiplied: an
// opaque one as it is (its pixels read the same either way), one with
// transparency converted. The image holds the received bytes themselves
// and outlives its session.
TEST(PdfSession, PagesComeBackAsTheLibraryDrawsThem) {
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  {
    QPdfWriter writer(&buffer);
    writer.setResolution(72);
    QPainter painter(&writer);
    const QRect whole(0, 0, painter.device()->width(), painter.device()->height());
    painter.fillRect(whole, QColor(250, 240, 200));
    painter.fillRect(QRect(20, 20, 200, 100), QColor(10, 120, 30));
    painter.drawText(40, 200, QStringLiteral("An opaque page, 0123"));
    writer.newPage();
    painter.fillRect(QRect(0, 0, whole.width(), whole.height() / 3), QColor(200, 30, 30, 128));
  }
  const QByteArray document = buffer.data();
  QByteArray copy = document;
  QBuffer source(&copy);
  source.open(QIODevice::ReadOnly);
  QPdfDocument library;
  library.load(&source);
  while (library.status() != QPdfDocument::Status::Ready && library.status() != QPdfDocument::Status::Error)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  ASSERT_EQ(library.status(), QPdfDocument::Status::Ready);

  // The helper draws each page into a memory file it prepared while it
  // waited: for the first page at the width the view announced (or none
  // announced), then at the last page's size. Each request is of a size
  // below, at or above the prepared file's.
  struct Request {
    int page;
    int width;
  };
  const Request requests[] = {{0, 240}, {1, 240}, {0, 300}, {1, 120}, {0, 8}};
  const int announced[] = {0, 240, 100};
  QImage pages[2];
  for (const int width : announced) {
    SCOPED_TRACE(width);
    std::vector<QImage> drawn;
    std::vector<QSize> sizes;
    {
      std::shared_ptr<PdfSession> session = PdfSession::start(PdfSession::Limits{}, {}, width);
      const PdfSession::Outline outline = runSync(session->open(document));
      ASSERT_TRUE(outline.accepted);
      for (const Request& request : requests) {
        const QSizeF points = outline.pageSizes[request.page];
        sizes.push_back(QSize(request.width, int(request.width * points.height() / points.width())));
        drawn.push_back(runSync(session->render(request.page, sizes.back())));
      }
      EXPECT_FALSE(session->spent());
    }
    for (std::size_t i = 0; i < std::size(requests); ++i) {
      SCOPED_TRACE(i);
      const QImage expected =
          library.render(requests[i].page, sizes[i]).convertToFormat(QImage::Format_ARGB32_Premultiplied);
      ASSERT_EQ(drawn[i].format(), QImage::Format_ARGB32_Premultiplied);
      EXPECT_EQ(drawn[i], expected);
    }
    pages[0] = drawn[0];
    pages[1] = drawn[1];
  }
  EXPECT_EQ(qAlpha(pages[0].pixel(5, 5)), 255);
  EXPECT_LT(qAlpha(pages[1].pixel(5, 5)), 255);
  // Drawn on, it stays the owner's own image.
  pages[0].fill(Qt::blue);
  EXPECT_EQ(QColor(pages[0].pixel(1, 1)), QColor(Qt::blue));
}

TEST(PdfSession, AHelperThatMisbehavesIsKilledAndTheSessionSpent) {
  QTemporaryDir dir;
  struct Row {
    const char* name;
    QByteArray script;  // empty: no such program
  };
  const Row rows[] = {{"hangs", "#!/bin/sh\nexec sleep 600\n"},
                      {"answers with the request (out of turn)", "#!/bin/sh\nexec cat\n"},
                      {"exits at once", "#!/bin/sh\nexit 0\n"},
                      {"answers garbage", "#!/bin/sh\nhead -c 8 >/dev/null; printf 'xxxxxxxxxxxxxxxx'; exec sleep 600\n"},
                      {"is not there", ""}};
  for (const Row& row : rows) {
    const QString program = dir.filePath(QString::fromUtf8(row.name).replace(u' ', u'-'));
    if (!row.script.isEmpty()) {
      QFile file(program);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(row.script);
      file.close();
      file.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    }
    std::shared_ptr<PdfSession> session =
        PdfSession::start({std::chrono::milliseconds(300), std::chrono::milliseconds(300)}, program);
    const PdfSession::Outline outline = runSync(session->open(pdfOf(1)), std::chrono::seconds(30));
    EXPECT_FALSE(outline.answered) << row.name;
    EXPECT_FALSE(outline.accepted) << row.name;
    EXPECT_TRUE(session->spent()) << row.name;
  }
  // Dropping the last reference while an exchange waits kills the helper at
  // once: the limits are far beyond the wait, and the awaiting coroutine
  // holds no reference of its own.
  const QString pidFile = dir.filePath("pid");
  const QString recording = dir.filePath("recording");
  {
    QFile file(recording);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\necho $$ > '" + pidFile.toUtf8() + "'\nexec sleep 600\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
  }
  const PdfSession::Limits patient{std::chrono::minutes(10), std::chrono::minutes(10)};
  std::shared_ptr<PdfSession> dropped = PdfSession::start(patient, recording);
  bool ended = false;
  spawn([](PdfSession* session, bool* ended) -> QCoro::Task<> {
    co_await session->open(pdfOf(1));
    *ended = true;
  }(dropped.get(), &ended));
  ASSERT_TRUE(QTest::qWaitFor([&] { return recordedProcess(pidFile).has_value(); }, 10000));
  const pid_t pid = *recordedProcess(pidFile);
  ASSERT_TRUE(processRuns(pid));
  dropped.reset();
  EXPECT_TRUE(QTest::qWaitFor([&] { return ended && !processRuns(pid); }, 20000));

  // The preview's judge refuses what it got no verdict on.
  EXPECT_FALSE(runSync(PreviewBytes::accept("pdf", pdfOf(1),
                                            PdfSession::start({std::chrono::milliseconds(300), std::chrono::milliseconds(300)}, dir.filePath("hangs")))));
}

// The descriptors this process holds.
// Descriptors of the kinds a helper passes or a session makes (memory files,
// pipes, sockets). A thread's event loop wakes through an eventfd of its own,
// and on a loaded machine the process's worker pools start another thread
// now and then, which is not the session's to close.
int openDescriptors() {
  const QDir fds(QStringLiteral("/proc/self/fd"));
  int count = 0;
  for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::System)) {
    char target[256];
    const ssize_t length = ::readlink(QFile::encodeName(fds.filePath(fd)).constData(), target, sizeof target - 1);
    if (length < 0) continue;  // the listing's own descriptor, closed by now
    const std::string_view kind(target, std::size_t(length));
    if (!kind.starts_with("anon_inode:[eventfd]") && !kind.starts_with("anon_inode:[eventpoll]")) ++count;
  }
  return count;
}

// A page's pixels come in a memory file the helper seals and passes with
// the page frame. Any file that breaks the rules (not sealed against
// shrinking, growing and writing, of the wrong size, not ordinary shared
// memory, not a memory file at all), more than one, none, or one with any
// other frame: the helper is killed, the session spent, the page not shown,
// and every descriptor received is closed.
TEST(PdfSession, APageComesOnlyInOneSealedMemoryFileOfItsSize) {
  QTemporaryDir dir;
  struct Row {
    const char* mode;
    bool shown;
  };
  const Row rows[] = {{"page", true},
                      {"page-unsealed", false},
                      {"page-open-to-writing", false},
                      {"page-too-short", false},
                      {"page-too-long", false},
                      {"page-of-another-size", false},
                      {"page-in-huge-pages", false},
                      {"page-in-a-pipe", false},
                      {"page-with-two-files", false},
                      {"page-with-many-files", false},
                      {"page-without-file", false},
                      {"failed-with-file", false}};
  // A page of exactly 2 MiB, as a file of huge pages can be.
  const QSize pixels(1024, 512);
  const PdfSession::Limits limits{std::chrono::seconds(20), std::chrono::seconds(20)};
  const auto settle = [](int expected) {
    return QTest::qWaitFor([&] { return openDescriptors() <= expected; }, 10000);
  };
  // The first session starts what the process keeps (the worker threads).
  (void)runSync(PdfSession::start(limits, standInPdfHelper(dir, QStringLiteral("page")).program)->open(pdfOf(1)));
  const int before = openDescriptors();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    QImage page;
    {
      std::shared_ptr<PdfSession> session = PdfSession::start(limits, standInPdfHelper(dir, QString::fromUtf8(row.mode)).program);
      ASSERT_TRUE(runSync(session->open(pdfOf(1)), std::chrono::seconds(30)).accepted);
      page = runSync(session->render(0, pixels), std::chrono::seconds(30));
      EXPECT_EQ(session->spent(), !row.shown);
    }
    if (row.shown) {
      ASSERT_EQ(page.size(), pixels);
      EXPECT_EQ(page.format(), QImage::Format_ARGB32_Premultiplied);
      EXPECT_EQ(page.pixel(0, 0), 0xff336699u);
      EXPECT_EQ(page.pixel(1023, 511), 0xff336699u);
    } else {
      EXPECT_TRUE(page.isNull());
    }
    // The helper gone and reaped, nothing of what it passed is left open.
    EXPECT_TRUE(settle(before)) << openDescriptors() << " open, " << before << " before";
  }

  // A verdict that comes with a file is no verdict.
  std::shared_ptr<PdfSession> session =
      PdfSession::start(limits, standInPdfHelper(dir, QStringLiteral("outline-with-file")).program);
  const PdfSession::Outline outline = runSync(session->open(pdfOf(1)), std::chrono::seconds(30));
  EXPECT_FALSE(outline.answered);
  EXPECT_TRUE(session->spent());
  session.reset();
  EXPECT_TRUE(settle(before));
}

// close() ends a page that takes as long as it likes at once, though the
// caller still holds the session: the render answers nothing, the helper is
// gone and the session is spent.
TEST(PdfSession, ClosingEndsAPageBeingDrawnAtOnce) {
  QTemporaryDir dir;
  const StandInPdfHelper helper = standInPdfHelper(dir, QStringLiteral("slow-page"));
  std::shared_ptr<PdfSession> session =
      PdfSession::start({std::chrono::minutes(10), std::chrono::minutes(10)}, helper.program);
  ASSERT_TRUE(runSync(session->open(pdfOf(1)), std::chrono::seconds(30)).accepted);
  std::optional<QImage> page;
  spawn([](std::shared_ptr<PdfSession> session, std::optional<QImage>* page) -> QCoro::Task<> {
    *page = co_await session->render(0, QSize(61, 79));
  }(session, &page));
  ASSERT_TRUE(QTest::qWaitFor([&] { return recordedProcess(helper.record).has_value(); }, 20000));
  const pid_t pid = *recordedProcess(helper.record);
  ASSERT_TRUE(processRuns(pid));
  session->close();
  EXPECT_TRUE(QTest::qWaitFor([&] { return page.has_value(); }, 20000));
  EXPECT_TRUE(page && page->isNull());
  EXPECT_TRUE(session->spent());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !processRuns(pid); }, 20000));
}

// A picture is decoded in a helper of its own, within its limit: one that
// keeps the decoder busy for many seconds (a progressive JPEG of thousands of
// scans) costs only that helper, killed at the limit and reaped at once,
// while the session that gave up on it lives on. A helper that breaks the
// rules is killed the same way.
TEST(PdfSession, AHostilePictureIsStoppedAtTheLimitAndItsHelperReaped) {
  const QByteArray hostile = manyScanJpeg();
  ASSERT_FALSE(hostile.isEmpty());
  PdfSession::Limits limits;
  limits.picture = std::chrono::seconds(1);
  const std::set<pid_t> before = documentHelpers();
  std::shared_ptr<PdfSession> session = PdfSession::startPicture(limits);
  const std::set<pid_t> started = startedSince(before, documentHelpers());
  ASSERT_EQ(started.size(), 1U);
  const pid_t helper = *started.begin();
  const PdfSession::Picture picture = runSync(session->decode(hostile, QSize(960, 720)), std::chrono::seconds(60));
  EXPECT_FALSE(picture.answered);
  EXPECT_TRUE(session->spent());
  EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(helper); }, 20000));
  // Spent: nothing more is decoded in it.
  EXPECT_FALSE(runSync(session->decode(QByteArray("x"), QSize(10, 10))).answered);

  QTemporaryDir dir;
  const QString hangs = dir.filePath("hangs");
  {
    QFile file(hangs);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\nexec sleep 600\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
  }
  limits.picture = std::chrono::milliseconds(300);
  std::shared_ptr<PdfSession> hanging = PdfSession::startPicture(limits, hangs);
  EXPECT_FALSE(runSync(hanging->decode(QByteArray("picture"), QSize(10, 10)), std::chrono::seconds(30)).answered);
  EXPECT_TRUE(hanging->spent());
}

// A page that needs more memory than the helper may have (a flate bomb in
// its content) never comes back as a page, blank or not, whether the
// helper answers that it could not draw it or dies of it; a page of the
// same shape within bounds is drawn.
TEST(PdfSession, APageBeyondTheHelpersMemoryIsNeverShownAsDrawn) {
  struct Row {
    const char* name;
    QByteArray bytes;
    bool drawn;
  };
  const Row rows[] = {{"a content stream of 1 MiB", flateBombPage(1), true},
                      {"a content stream of 4 GiB", flateBombPage(4096), false}};
  for (const Row& row : rows) {
    ASSERT_FALSE(row.bytes.isEmpty()) << row.name;
    std::shared_ptr<PdfSession> session = PdfSession::start();
    const PdfSession::Outline outline = runSync(session->open(row.bytes), std::chrono::seconds(60));
    ASSERT_TRUE(outline.accepted) << row.name;
    const QImage page = runSync(session->render(0, QSize(306, 396)), std::chrono::seconds(60));
    EXPECT_EQ(!page.isNull(), row.drawn) << row.name;
    if (row.drawn) {
      EXPECT_FALSE(session->spent()) << row.name;
    }
  }
}

// A page the library gave up on comes back empty as a page with nothing on
// it does: one that cost more work than the bound and drew nothing is "not
// drawn", never a white page. The bound is lowered here so that 32 MiB of
// blanks pass it; the blanks followed by a drawing, and an empty page within
// the bound, still come back as pages.
TEST(PdfSession, APageThatDrewNothingPastItsWorkBoundIsNotDrawn) {
  PdfSession::Limits lowered;
  lowered.blankWork = std::chrono::milliseconds(1);
  struct Row {
    const char* name;
    QByteArray bytes;
    PdfSession::Limits limits;
    bool drawn;
    bool black;  // the square in the page's middle
  };
  const Row rows[] = {
      {"32 MiB of blanks past the lowered bound", blanksThenDrawing(32, false), lowered, false, false},
      {"32 MiB of blanks, then the drawing", blanksThenDrawing(32, true), lowered, true, true},
      {"an empty page within the bound", blanksThenDrawing(0, false), PdfSession::Limits{}, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.bytes.isEmpty());
    std::shared_ptr<PdfSession> session = PdfSession::start(row.limits);
    const PdfSession::Outline outline = runSync(session->open(row.bytes), std::chrono::seconds(60));
    ASSERT_TRUE(outline.accepted);
    const QImage page = runSync(session->render(0, QSize(306, 396)), std::chrono::seconds(60));
    EXPECT_EQ(!page.isNull(), row.drawn);
    // Answered, not killed: the helper goes on drawing the session's pages.
    EXPECT_FALSE(session->spent());
    if (!page.isNull()) {
      EXPECT_EQ(page.pixel(153, 198) == qRgb(0, 0, 0), row.black);
      EXPECT_EQ(qAlpha(page.pixel(10, 10)), 0);
    }
  }
}

// The helper refuses a work bound it was not made to read.
TEST(PdfSession, HelperRefusesAMalformedWorkBound) {
  const QStringList rows[] = {
      {QStringLiteral("--blank-work"), QStringLiteral("-1")},
      {QStringLiteral("--blank-work"), QStringLiteral("600001")},
      {QStringLiteral("--blank-work"), QStringLiteral("5ms")},
      {QStringLiteral("--blank-work")},
      {QStringLiteral("--blank-work"), QStringLiteral("5"), QStringLiteral("--blank-work"), QStringLiteral("5")},
      {QStringLiteral("--picture"), QStringLiteral("--blank-work"), QStringLiteral("5")},
  };
  for (const QStringList& row : rows) expectUsageRefused(row);
}

}  // namespace
}  // namespace sylvarin::testing
