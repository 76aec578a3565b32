// The first page of a PDF preview, drawn by the confined document helper,
// printed as a ratio to Qt PDF opening and drawing the same document in this
// process (the baseline, measured in the same run):
//   - warm: the helper already started, as the preview sheet starts it while
//     the bytes are fetched; timed from the bytes to the first page's pixels;
//   - cold: the helper's start counted in too.
// The document: 20 pages of text, drawn by Qt's writer; the page drawn at
// 906 pixels wide, the width of the sheet's PDF view. Each round takes the
// three in turn and each figure is the median of its rounds, so the
// in-process baseline meets the same cache and load as the helper does.
#include "platform/run_sync.h"
#include "records/pdf_session.h"
#include "median_timing.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfWriter>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace sylvarin;

namespace {

QByteArray textDocument(int pages) {
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  {
    QPdfWriter writer(&buffer);
    writer.setResolution(72);
    QPainter painter(&writer);
    painter.setFont(QFont(QStringLiteral("Sans"), 10));
    for (int page = 0; page < pages; ++page) {
      if (page > 0) writer.newPage();
      for (int line = 0; line < 60; ++line) {
        painter.drawText(40, 40 + line * 12,
                         QStringLiteral("Page %1, line %2: the quarterly figures, the offer and its terms.").arg(page).arg(line));
      }
      painter.drawRect(40, 500, 300, 200);
    }
  }
  return buffer.data();
}

using bench::median;

constexpr int pageWidth = 906;

// The helper is told the width, as the preview sheet tells it its view's.
QSize pixelsFor(QSizeF points) { return QSize(pageWidth, int(pageWidth * points.height() / points.width())); }

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  const QByteArray document = textDocument(20);
  constexpr int rounds = 15;
  bool failed = false;

  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  };
  // The three ways are taken in turn within each round, so that a busy
  // moment of the machine falls on all of them alike.
  std::vector<double> inProcessSamples, inProcessOpen, inProcessPage;
  std::vector<double> warmSamples, warmOpen, warmPage;
  std::vector<double> coldSamples;
  for (int i = 0; i < rounds; ++i) {
    {
      const auto start = Clock::now();
      QByteArray bytes = document;
      QBuffer buffer(&bytes);
      buffer.open(QIODevice::ReadOnly);
      QPdfDocument pdf;
      pdf.load(&buffer);
      while (pdf.status() != QPdfDocument::Status::Ready && pdf.status() != QPdfDocument::Status::Error)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      const auto opened = Clock::now();
      const QImage page = pdf.render(0, pixelsFor(pdf.pagePointSize(0)));
      const auto drawn = Clock::now();
      inProcessSamples.push_back(seconds(start, drawn));
      inProcessOpen.push_back(seconds(start, opened));
      inProcessPage.push_back(seconds(opened, drawn));
      failed = failed || page.isNull();
    }
    {
      std::shared_ptr<PdfSession> session = PdfSession::start(pageWidth);
      // Started while the bytes were fetched: give it that time.
      const auto fetched = Clock::now() + std::chrono::milliseconds(300);
      while (Clock::now() < fetched) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      const auto start = Clock::now();
      const PdfSession::Outline outline = runSync(session->open(document));
      const auto opened = Clock::now();
      const QImage page = outline.accepted ? runSync(session->render(0, pixelsFor(outline.pageSizes[0]))) : QImage();
      const auto drawn = Clock::now();
      warmSamples.push_back(seconds(start, drawn));
      warmOpen.push_back(seconds(start, opened));
      warmPage.push_back(seconds(opened, drawn));
      failed = failed || page.isNull();
    }
    {
      const auto start = Clock::now();
      std::shared_ptr<PdfSession> session = PdfSession::start(pageWidth);
      const PdfSession::Outline outline = runSync(session->open(document));
      const QImage page = outline.accepted ? runSync(session->render(0, pixelsFor(outline.pageSizes[0]))) : QImage();
      coldSamples.push_back(seconds(start, Clock::now()));
      failed = failed || page.isNull();
    }
  }
  const double inProcess = median(inProcessSamples);
  const double warm = median(warmSamples);
  const double cold = median(coldSamples);

  if (failed) {
    std::fprintf(stderr, "a first page was not drawn\n");
    return 1;
  }
  std::printf("in-process Qt PDF, open and first page (20 pages): %.2f ms\n", inProcess * 1000);
  std::printf("ratio helper first page, started ahead / in-process: %.2f (%.2f ms)\n", warm / inProcess, warm * 1000);
  std::printf("ratio helper first page, start included / in-process: %.2f (%.2f ms)\n", cold / inProcess, cold * 1000);
  // Where the time goes: handing the bytes over and judging them, then the
  // first page drawn and brought back, each against the same step in process.
  std::printf("  open and verdict: helper %.2f ms, in-process %.2f ms\n", median(warmOpen) * 1000,
              median(inProcessOpen) * 1000);
  std::printf("  first page drawn: helper %.2f ms, in-process %.2f ms\n", median(warmPage) * 1000,
              median(inProcessPage) * 1000);
  return 0;
}
