// sylvarin-pdf --parent PID
//
// Judges and draws one PDF document for the application, which hands it the
// bytes on standard input and reads the verdict and the drawn pages on
// standard output (the frames of pdf_frames.h). Documents come from
// outsiders: a malformed one can make the PDF library spin for ever or eat
// memory, and the library's calls share one global lock, so inside the
// application even a thread would let one document block every later one.
// Here it costs only this process, which the application kills when it
// overruns its time.
//
// The one helper program that links Qt: the PDF library comes only as Qt
// PDF. It uses no window and no platform plugin (a QCoreApplication, QImage
// and the library), and before it reads a byte of the document it is confined
// like a workspace command, with less still: new user, network and IPC
// namespaces, no capabilities, Landlock allowing reads of the font folders
// alone (no write anywhere, no network), seccomp refusing new processes and
// sockets, an address-space and a processor-time limit, and death with its
// parent. Exit statuses: 0 once the input ends, 2 for a malformed request,
// 125 when the confinement cannot be set up (the application then shows no
// preview: a document is never read unconfined).
#include "pdf/pdf_frames.h"
#include "sandbox_confinement.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QList>
#include <QPdfDocument>

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace sylvarin;

constexpr int malformed = 2;
constexpr int setupFailure = 125;

// Room for the library, one document of the largest size and one drawn page
// of the largest size, with their copies.
constexpr rlim_t addressSpace = rlim_t(3) << 30;
// A backstop for a process whose parent could not kill it: the application's
// own limits are far shorter.
constexpr rlim_t processorSeconds = 120;

bool readExactly(int fd, char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t got = ::read(fd, data, length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    length -= std::size_t(got);
  }
  return true;
}

bool writeAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    length -= std::size_t(written);
  }
  return true;
}

bool writeAll(int fd, const std::string& bytes) { return writeAll(fd, bytes.data(), bytes.size()); }

bool limit(int resource, rlim_t value) {
  const rlimit bound{value, value};
  return ::setrlimit(resource, &bound) == 0;
}

bool settled(QPdfDocument::Status status) {
  return status == QPdfDocument::Status::Ready || status == QPdfDocument::Status::Error;
}

pdf::Outline judge(QPdfDocument& document) {
  pdf::Outline outline;
  if (document.status() == QPdfDocument::Status::Ready) {
    outline.opened = true;
  } else if (document.error() == QPdfDocument::Error::None) {
    // The library opened the file but did not find every page it counts (a
    // page tree that claims more pages than it holds, or none): its own
    // count decides, so a claim of a million pages is refused, not shown as
    // an empty document.
    outline.opened = true;
  }
  if (!outline.opened) return outline;
  const int count = document.pageCount();
  outline.pageCount = count < 0 ? 0 : std::uint32_t(count);
  outline.accepted = outline.pageCount <= pdf::maximumPages;
  if (!outline.accepted) return outline;
  for (int page = 0; page < count; ++page) {
    const QSizeF size = document.pagePointSize(page);
    outline.pageSizes.emplace_back(float(size.width()), float(size.height()));
  }
  return outline;
}

// A one-page document with a line of text in a standard font, drawn once
// while the application still fetches the real one: the library's font
// mapping and caches are set up then, not on the owner's first page.
QByteArray warmUpDocument() {
  const QByteArray objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 50] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length 44 >>\nstream\nBT /F1 12 Tf 10 20 Td (Warm up, 0123) Tj ET\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  QByteArray body = "%PDF-1.4\n";
  QList<qsizetype> offsets;
  int number = 1;
  for (const QByteArray& object : objects) {
    offsets.append(body.size());
    body += QByteArray::number(number++) + " 0 obj\n" + object + "\nendobj\n";
  }
  const qsizetype xref = body.size();
  body += "xref\n0 6\n0000000000 65535 f \n";
  for (const qsizetype offset : offsets) body += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
  body += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
  return body;
}

void warmUp() {
  QByteArray bytes = warmUpDocument();
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QPdfDocument document;
  document.load(&buffer);
  while (!settled(document.status())) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  if (document.status() == QPdfDocument::Status::Ready) (void)document.render(0, QSize(200, 50));
}

bool opaque(const QImage& image) {
  for (int y = 0; y < image.height(); ++y) {
    const auto* pixel = reinterpret_cast<const quint32*>(image.constScanLine(y));
    quint32 alpha = 0xff000000u;
    for (int x = 0; x < image.width(); ++x) alpha &= pixel[x];
    if (alpha != 0xff000000u) return false;
  }
  return true;
}

// A fresh process's heap is not yet touched: the first page's buffers of
// megabytes would each be mapped anew and cost thousands of page faults,
// which the library in a long-running process does not pay. Buffers up to
// the allocator's largest threshold come from the heap, which keeps what it
// is given, and room for a few full pages is touched once here, before the
// document arrives.
void prepareHeap() {
  (void)::mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the allocator's own ceiling
  (void)::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  constexpr std::size_t block = std::size_t(16) << 20;
  void* blocks[3] = {};
  for (void*& made : blocks) {
    made = std::malloc(block);
    if (made) std::memset(made, 0, block);
  }
  for (void* made : blocks) std::free(made);
}

bool draw(QPdfDocument& document, const pdf::Outline& outline, const pdf::RenderRequest& request) {
  if (!outline.accepted || request.page >= outline.pageCount) return writeAll(1, pdf::failedFrame());
  QImage image = document.render(int(request.page), QSize(int(request.width), int(request.height)));
  // An opaque pixel reads the same premultiplied or not, and a page is
  // nearly always opaque: only a page with some transparency is converted.
  if (!image.isNull() && image.format() != QImage::Format_ARGB32_Premultiplied) {
    if (image.format() == QImage::Format_ARGB32 && opaque(image))
      image.reinterpretAsFormat(QImage::Format_ARGB32_Premultiplied);
    else
      image.convertTo(QImage::Format_ARGB32_Premultiplied);
  }
  if (image.isNull() || image.width() != int(request.width) || image.height() != int(request.height)) {
    return writeAll(1, pdf::failedFrame());
  }
  if (!writeAll(1, pdf::pageFrameStart(request.width, request.height))) return false;
  const std::size_t row = std::size_t(request.width) * 4;
  // Rows of 32-bit pixels lie back to back: one write for the page.
  if (std::size_t(image.bytesPerLine()) == row) {
    return writeAll(1, reinterpret_cast<const char*>(image.constBits()), row * std::size_t(image.height()));
  }
  for (int y = 0; y < image.height(); ++y) {
    if (!writeAll(1, reinterpret_cast<const char*>(image.constScanLine(y)), row)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--parent") != 0) return malformed;
  char* end = nullptr;
  const long parent = std::strtol(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || parent < 2) return malformed;
  // Gone with the application, even when it dies without a word; checked
  // after asking, in case it died in between.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != pid_t(parent)) return setupFailure;
  if (!limit(RLIMIT_AS, addressSpace) || !limit(RLIMIT_CPU, processorSeconds) || !limit(RLIMIT_CORE, 0)) {
    return setupFailure;
  }

  prepareHeap();
  QCoreApplication application(argc, argv);
  // A document of our own drawn before the confinement starts the library
  // and its fonts, so that nothing it sets up once has to happen confined or
  // on the owner's time.
  warmUp();
  auto document = std::make_unique<QPdfDocument>();
  if (!sylvarin::sandbox::confineReader({"/usr/share/fonts", "/usr/local/share/fonts", "/usr/share/X11/fonts",
                                          "/etc/fonts"})) {
    return setupFailure;
  }

  std::string head(pdf::headerSize, '\0');
  if (!readExactly(0, head.data(), head.size())) return 0;
  const std::optional<pdf::Header> first = pdf::readRequestHeader(head);
  if (!first || first->kind != pdf::Kind::open) return malformed;
  QByteArray bytes(qsizetype(first->length), Qt::Uninitialized);
  if (!readExactly(0, bytes.data(), std::size_t(bytes.size()))) return malformed;

  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  document->load(&buffer);
  while (!settled(document->status())) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  const pdf::Outline outline = judge(*document);
  if (!writeAll(1, pdf::outlineFrame(outline))) return 0;

  while (true) {
    if (!readExactly(0, head.data(), head.size())) return 0;
    const std::optional<pdf::Header> next = pdf::readRequestHeader(head);
    if (!next || next->kind != pdf::Kind::render) return malformed;
    std::string payload(next->length, '\0');
    if (!readExactly(0, payload.data(), payload.size())) return malformed;
    const std::optional<pdf::RenderRequest> request = pdf::readRender(payload);
    if (!request) return malformed;
    if (!draw(*document, outline, *request)) return 0;
  }
}
