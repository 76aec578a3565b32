// sylvarin-pdf --parent PID
//
// Judges and draws one PDF document for the application, which hands it the
// bytes on standard input and reads the verdict and the drawn pages on
// standard output, both one Unix stream socket (the frames of pdf_frames.h;
// each drawn page in a sealed memory file passed over it). Documents come from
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
// sockets (the one it was started with, already connected, is all it has),
// an address-space and a processor-time limit, and death with its parent.
// Exit statuses: 0 once the input ends, 2 for a malformed request, 125 when
// the confinement cannot be set up (the application then shows no preview:
// a document is never read unconfined).
#include "common/posix_io.h"
#include "pdf/pdf_frames.h"
#include "sandbox_confinement.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QList>
#include <QPdfDocument>
#include <QRgb>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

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

// A fresh process's heap is not yet touched: the first page's buffers of
// megabytes would each be mapped anew and cost thousands of page faults,
// which the library in a long-running process does not pay. Buffers up to
// the allocator's largest threshold come from the heap, which keeps what it
// is given; room for the largest first page a view asks (its width at twice
// the pixel ratio) is taken from it at once and touched, from its start, on
// a thread of its own while the library starts and the bytes come. It is
// handed back before the first page is drawn, which finds it there; a page
// asked for sooner stops the touching where it is rather than wait for it.
class HeapReserve {
 public:
  HeapReserve() {
    (void)::mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the allocator's own ceiling
    (void)::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    // Taken here, on the main thread, so that it is the main heap's, in one
    // piece.
    room_ = static_cast<char*>(std::malloc(size));
    if (!room_) return;
    try {
      toucher_ = std::thread([this] { touch(); });
    } catch (const std::system_error&) {
    }
  }
  ~HeapReserve() { release(); }
  HeapReserve(const HeapReserve&) = delete;
  HeapReserve& operator=(const HeapReserve&) = delete;

  void release() {
    stop_ = true;
    if (toucher_.joinable()) toucher_.join();
    std::free(room_);
    room_ = nullptr;
  }

 private:
  // Not memset: a store to memory freed right after may be dropped by the
  // compiler, and the pages would stay untouched.
  void touch() {
    constexpr std::size_t step = std::size_t(1) << 20;
    for (std::size_t at = 0; at < size && !stop_; at += step) ::explicit_bzero(room_ + at, step);
  }

  static constexpr std::size_t size = std::size_t(24) << 20;
  char* room_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread toucher_;
};

// Sends `bytes` with `descriptor` passed along with them.
bool sendWithDescriptor(int socket, const std::string& bytes, int descriptor) {
  const ssize_t sent = sylvarin::helpers::send_with_descriptors(socket, bytes.data(), bytes.size(), &descriptor, 1);
  if (sent <= 0) return false;
  // The descriptor went with the first bytes; the rest, if any, follows.
  return writeAll(socket, bytes.data() + sent, bytes.size() - std::size_t(sent));
}

// Eight pixels at a time, by the very arithmetic of qPremultiply (so that a
// page reads exactly as Qt's own conversion would make it), in whatever
// vector width the processor offers: copying and premultiplying then cost
// no more than a copy.
using Lanes = std::uint32_t __attribute__((vector_size(32)));

__attribute__((target_clones("avx2", "default"))) void premultiplyRow(const char* from, char* to, int width) {
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    Lanes pixel;
    std::memcpy(&pixel, from + 4 * x, sizeof pixel);
    const Lanes alpha = pixel >> 24;
    Lanes redBlue = (pixel & 0xff00ff) * alpha;
    redBlue = ((redBlue + ((redBlue >> 8) & 0xff00ff) + 0x800080) >> 8) & 0xff00ff;
    Lanes green = ((pixel >> 8) & 0xff) * alpha;
    green = (green + ((green >> 8) & 0xff) + 0x80) & 0xff00;
    const Lanes out = green | redBlue | (alpha << 24);
    std::memcpy(to + 4 * x, &out, sizeof out);
  }
  for (; x < width; ++x) {
    quint32 pixel;
    std::memcpy(&pixel, from + 4 * x, sizeof pixel);
    pixel = qPremultiply(pixel);
    std::memcpy(to + 4 * x, &pixel, sizeof pixel);
  }
}

// The library's page premultiplied where it lies: the image is the library's
// fresh one and ours alone, its rows back to back.
void premultiplyInPlace(QImage& image) {
  if (image.format() == QImage::Format_ARGB32_Premultiplied) return;
  for (int y = 0; y < image.height(); ++y) {
    char* row = reinterpret_cast<char*>(image.scanLine(y));
    premultiplyRow(row, row, image.width());
  }
}

// A memory file for one page's pixels, its pages given to it in whole at
// once (the system's making them one by one as the pixels are written costs
// as much as a good part of the drawing). The pixels are written into it
// rather than through a mapping: a mapping of the page's size costs more to
// take down than the writing itself.
struct PageFile {
  int fd = -1;
  std::size_t length = 0;
};

PageFile makePageFile(std::size_t length) {
  PageFile file;
  file.fd = ::memfd_create("sylvarin-pdf-page", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (file.fd < 0 || ::ftruncate(file.fd, off_t(length)) != 0) return file;
  if (::fallocate(file.fd, 0, 0, off_t(length)) == 0) file.length = length;
  return file;
}

// The page's pixels written into `file` and sealed before it is passed: the
// application maps it as it is, with nothing copied through the socket, and
// no one can change the pixels after.
bool fillPageFile(PageFile& file, QImage& image) {
  if (file.length == 0 || std::size_t(image.sizeInBytes()) != file.length ||
      image.bytesPerLine() != qsizetype(image.width()) * 4) {
    return false;
  }
  premultiplyInPlace(image);
  const char* pixels = reinterpret_cast<const char*>(image.constBits());
  std::size_t done = 0;
  while (done < file.length) {
    const ssize_t wrote = ::pwrite(file.fd, pixels + done, file.length - done, off_t(done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += std::size_t(wrote);
  }
  return ::fcntl(file.fd, F_ADD_SEALS, pdf::pageSeals | F_SEAL_SEAL) == 0;
}

void closePageFile(PageFile& file) {
  if (file.fd >= 0) ::close(file.fd);
  file = PageFile{};
}

bool draw(QPdfDocument& document, const pdf::Outline& outline, const pdf::RenderRequest& request) {
  if (!outline.accepted || request.page >= outline.pageCount) return writeAll(1, pdf::failedFrame());
  // The memory file is made on a thread of its own while the library draws
  // (or after, when no thread can be had).
  const std::size_t length = pdf::pageBytes(request.width, request.height);
  PageFile file;
  std::thread making;
  try {
    making = std::thread([&file, length] { file = makePageFile(length); });
  } catch (const std::system_error&) {
  }
  QImage image = document.render(int(request.page), QSize(int(request.width), int(request.height)));
  if (making.joinable()) making.join();
  else file = makePageFile(length);
  if (!image.isNull() && image.format() != QImage::Format_ARGB32 && image.format() != QImage::Format_ARGB32_Premultiplied)
    image.convertTo(QImage::Format_ARGB32_Premultiplied);
  const bool drawn = !image.isNull() && image.width() == int(request.width) && image.height() == int(request.height);
  if (!drawn || !fillPageFile(file, image)) {
    closePageFile(file);
    return writeAll(1, pdf::failedFrame());
  }
  const bool sent = sendWithDescriptor(1, pdf::pageFrame(request.width, request.height), file.fd);
  closePageFile(file);
  return sent;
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

  HeapReserve reserve;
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
  reserve.release();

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
