// sylvarin-pdf --parent PID [--width PIXELS] [--blank-work MILLISECONDS] | --parent PID --picture
//
// Judges and draws one PDF document for the application, which hands it the
// bytes on standard input and reads the verdict and the drawn pages on
// standard output, both one Unix stream socket (the frames of pdf_frames.h;
// each drawn page in a sealed memory file passed over it). Documents come from
// outsiders: a malformed one can make the PDF library spin for ever or eat
// memory, and the library's calls share one global lock, so inside the
// application even a thread would let one document block every later one.
// Here it costs only this process, which the application kills when it
// overruns its time. Started with --picture, it decodes one picture of a
// preview instead (picture_decoder.h), for the same reasons, and passes it
// back as it passes a page.
//
// The one helper program that links Qt: the PDF library comes only as Qt
// PDF. For a document it uses no window and no platform plugin (a
// QCoreApplication, QImage and the library); for a picture the offscreen
// platform, whose fonts an SVG picture's text needs. Before it reads a byte
// of its input it is confined like a workspace command, with less still: new
// user, network and IPC namespaces, no capabilities, Landlock allowing reads
// of the font folders alone (no write anywhere, no network), seccomp refusing
// new processes and sockets (the one it was started with, already connected,
// is all it has), an address-space and a processor-time limit, and death with
// its parent. The confinement covers the threads there are when it is put on
// and those started after; so none but the main thread runs then, and the
// confinement refuses to start otherwise.
// Exit statuses: 0 once the input ends, 2 for a malformed request, 125 when
// the confinement cannot be set up (the application then shows no preview:
// a document is never read unconfined).
#include "common/posix_io.h"
#include "pdf/failed_allocations.h"
#include "pdf/pdf_frames.h"
#include "pdf/picture_decoder.h"
#include "sandbox_confinement.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QList>
#include <QPdfDocument>
#include <QRgb>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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

// All the confined helper may read: what the PDF library and the picture
// decoders look up fonts in.
const std::vector<std::string> fontFolders = {"/usr/share/fonts", "/usr/local/share/fonts", "/usr/share/X11/fonts",
                                               "/etc/fonts"};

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
// a thread of its own while the library starts and the bytes come. The
// thread stops for the confinement, which must find the main thread alone,
// and a new one (confined, as every thread started after) goes on from
// where it stopped. The room is handed back before the first page is drawn,
// which finds it there; a page asked for sooner stops the touching where it
// is rather than wait for it.
class HeapReserve {
 public:
  HeapReserve() {
    (void)::mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the allocator's own ceiling
    (void)::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    // Taken here, on the main thread, so that it is the main heap's, in one
    // piece.
    room_ = static_cast<char*>(std::malloc(size));
    resume();
  }
  ~HeapReserve() { release(); }
  HeapReserve(const HeapReserve&) = delete;
  HeapReserve& operator=(const HeapReserve&) = delete;

  // Stops the touching where it is and waits until its thread is gone from
  // the process, not only joined: the system lists a thread a moment longer
  // than it takes to wake the thread that joins it. False when it is still
  // listed after a generous while.
  bool pause() {
    stop_ = true;
    if (!toucher_.joinable()) return true;
    toucher_.join();
    const std::string task = "/proc/self/task/" + std::to_string(touching_.load());
    struct stat about {};
    for (int wait = 0; wait < 5000; ++wait) {
      if (::stat(task.c_str(), &about) != 0) return true;
      ::usleep(1000);
    }
    return false;
  }

  // Goes on touching, on a new thread, from where it stopped.
  void resume() {
    if (!room_ || next_ >= size || toucher_.joinable()) return;
    stop_ = false;
    try {
      toucher_ = std::thread([this] { touch(); });
    } catch (const std::system_error&) {
    }
  }

  void release() {
    (void)pause();
    std::free(room_);
    room_ = nullptr;
  }

 private:
  // Not memset: a store to memory freed right after may be dropped by the
  // compiler, and the pages would stay untouched.
  void touch() {
    touching_ = pid_t(::gettid());
    constexpr std::size_t step = std::size_t(1) << 20;
    for (; next_ < size && !stop_; next_ += step) ::explicit_bzero(room_ + next_, step);
  }

  static constexpr std::size_t size = std::size_t(24) << 20;
  char* room_ = nullptr;
  // Where the touching goes on; the toucher's alone while it runs.
  std::size_t next_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<pid_t> touching_{0};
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

// A memory file for one page's pixels, its pages given to it in whole at
// once (the system's making them one by one as the pixels are written costs
// as much as a good part of the drawing). A file made while the helper waits
// is also mapped, its page tables filled at once: the pixels are then written
// through the mapping, which costs far less than writing them into the file;
// a file made while the library draws is written into instead, as taking its
// mapping down would cost more than the writing saves.
struct PageFile {
  int fd = -1;
  std::size_t length = 0;
  // The writable mapping of a spare file, and its length (the file may be
  // cut shorter since).
  char* pixels = nullptr;
  std::size_t mapped = 0;
};

void unmapPageFile(PageFile& file) {
  if (file.pixels) ::munmap(file.pixels, file.mapped);
  file.pixels = nullptr;
  file.mapped = 0;
}

void closePageFile(PageFile& file) {
  unmapPageFile(file);
  if (file.fd >= 0) ::close(file.fd);
  file = PageFile{};
}

PageFile makePageFile(std::size_t length, bool mapped = false) {
  PageFile file;
  file.fd = ::memfd_create("sylvarin-pdf-page", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (file.fd < 0 || ::ftruncate(file.fd, off_t(length)) != 0) return file;
  if (mapped) {
    void* at = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, file.fd, 0);
    if (at == MAP_FAILED) return file;
    file.pixels = static_cast<char*>(at);
    file.mapped = length;
    file.length = length;
  } else if (::fallocate(file.fd, 0, 0, off_t(length)) == 0) {
    file.length = length;
  }
  return file;
}

bool writeAt(int fd, const char* data, std::size_t length, std::size_t at) {
  while (length > 0) {
    const ssize_t wrote = ::pwrite(fd, data, length, off_t(at));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data += wrote;
    at += std::size_t(wrote);
    length -= std::size_t(wrote);
  }
  return true;
}

// The page's pixels written into `file` and sealed before it is passed: the
// application maps it as it is, with nothing copied through the socket, and
// no one can change the pixels after (sealing against writes needs the
// writable mapping gone first). A page still to be premultiplied is
// premultiplied as it is copied: straight into the mapping, or a band of rows
// at a time into a buffer that stays in the processor's cache and is written
// from there, so that the page is read once.
bool fillPageFile(PageFile& file, const QImage& image) {
  const std::size_t row = std::size_t(image.width()) * 4;
  if (file.length == 0 || std::size_t(image.sizeInBytes()) != file.length || std::size_t(image.bytesPerLine()) != row) {
    return false;
  }
  const char* pixels = reinterpret_cast<const char*>(image.constBits());
  const bool premultiplied = image.format() == QImage::Format_ARGB32_Premultiplied;
  if (file.pixels) {
    if (premultiplied) std::memcpy(file.pixels, pixels, file.length);
    else {
      for (int y = 0; y < image.height(); ++y) {
        premultiplyRow(pixels + std::size_t(y) * row, file.pixels + std::size_t(y) * row, image.width());
      }
    }
    unmapPageFile(file);
  } else if (premultiplied) {
    if (!writeAt(file.fd, pixels, file.length, 0)) return false;
  } else {
    constexpr std::size_t bandBytes = std::size_t(128) << 10;
    const int rows = int(std::max<std::size_t>(1, bandBytes / row));
    std::unique_ptr<char[]> band(new (std::nothrow) char[std::size_t(rows) * row]);
    if (!band) return false;
    for (int y = 0; y < image.height(); y += rows) {
      const int count = std::min(rows, image.height() - y);
      for (int i = 0; i < count; ++i) {
        premultiplyRow(pixels + std::size_t(y + i) * row, band.get() + std::size_t(i) * row, image.width());
      }
      if (!writeAt(file.fd, band.get(), std::size_t(count) * row, std::size_t(y) * row)) return false;
    }
  }
  return ::fcntl(file.fd, F_ADD_SEALS, pdf::pageSeals | F_SEAL_SEAL) == 0;
}

// The memory file for the next page, made and mapped while the helper waits
// for its request: made beside the drawing, a page's file slows the drawing
// by as much as it takes. The next page is likely the size of the last (or,
// for the first, of the width the view announced); a spare a little too
// large is cut to the page for far less than a new file costs, and one too
// small is grown, only its new part given pages as it is written.
class SpareFile {
 public:
  SpareFile() = default;
  ~SpareFile() {
    settle();
    closePageFile(file_);
  }
  SpareFile(const SpareFile&) = delete;
  SpareFile& operator=(const SpareFile&) = delete;

  // Starts making a file of `length` bytes on a thread of its own, in place
  // of any spare still held. No spare is held for a page larger than a view
  // of the sheet's size asks at twice the pixel ratio: it stays in memory
  // until the next request.
  void prepare(std::size_t length) {
    settle();
    closePageFile(file_);
    if (length > largest) return;
    try {
      making_ = std::thread([this, length] { file_ = makePageFile(length, true); });
    } catch (const std::system_error&) {
    }
  }

  // The spare cut or grown to exactly `length` bytes and mapped in whole;
  // none when there is no spare or it cannot be fitted.
  std::optional<PageFile> take(std::size_t length) {
    settle();
    PageFile file = file_;
    file_ = PageFile{};
    if (file.fd < 0 || !file.pixels) {
      closePageFile(file);
      return std::nullopt;
    }
    bool fitted = file.length == length;
    if (file.length > length) {
      fitted = ::ftruncate(file.fd, off_t(length)) == 0;
    } else if (file.length < length && ::ftruncate(file.fd, off_t(length)) == 0) {
      void* at = ::mremap(file.pixels, file.mapped, length, MREMAP_MAYMOVE);
      if (at != MAP_FAILED) {
        file.pixels = static_cast<char*>(at);
        file.mapped = length;
        fitted = true;
      }
    }
    if (!fitted) {
      closePageFile(file);
      return std::nullopt;
    }
    file.length = length;
    return file;
  }

 private:
  void settle() {
    if (making_.joinable()) making_.join();
  }

  static constexpr std::size_t largest = std::size_t(32) << 20;
  PageFile file_;
  std::thread making_;
};

// The bytes of the first page a view of `width` pixels is likely to ask:
// a page a half taller than wide (a little more than the usual paper), within
// the bound on a page's size.
std::size_t likelyFirstPage(std::uint32_t width) {
  const std::uint32_t side = std::min<std::uint32_t>(width, pdf::maximumSide);
  std::uint64_t height = std::min<std::uint64_t>(std::uint64_t(side) * 3 / 2, pdf::maximumSide);
  height = std::min<std::uint64_t>(height, pdf::maximumPixels / side);
  return pdf::pageBytes(side, std::uint32_t(std::max<std::uint64_t>(height, 1)));
}

// The processor time this thread has used.
std::int64_t threadWork() {
  timespec now {};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
  return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Whether no pixel of `image` (ARGB32, premultiplied or not) was painted:
// the library draws on a transparent page and leaves it so where nothing is.
bool drewNothing(const QImage& image) {
  for (int y = 0; y < image.height(); ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(image.constScanLine(y));
    std::uint32_t alphas = 0;
    for (int x = 0; x < image.width(); ++x) alphas |= row[x];
    if ((alphas & 0xff000000u) != 0) return false;
  }
  return true;
}

// `blankWork`: nanoseconds of drawing after which a page with nothing on it
// is taken for one the library cut short (pdf::blankPageWorkMilliseconds).
bool draw(QPdfDocument& document, const pdf::Outline& outline, const pdf::RenderRequest& request, SpareFile& spare,
          std::int64_t blankWork) {
  if (!outline.accepted || request.page >= outline.pageCount) return writeAll(1, pdf::failedFrame());
  const std::size_t length = pdf::pageBytes(request.width, request.height);
  // The spare when there is one; else the memory file is made on a thread of
  // its own while the library draws (or after, when no thread can be had).
  PageFile file;
  std::thread making;
  if (std::optional<PageFile> ready = spare.take(length)) {
    file = *ready;
  } else {
    try {
      making = std::thread([&file, length] { file = makePageFile(length); });
    } catch (const std::system_error&) {
    }
  }
  // An allocation that failed meanwhile (the library's, most likely) left
  // something out of the page, which then must not pass for drawn.
  const std::uint64_t failedBefore = pdf::failedAllocations();
  const std::int64_t workBefore = threadWork();
  QImage image = document.render(int(request.page), QSize(int(request.width), int(request.height)));
  const std::int64_t work = threadWork() - workBefore;
  if (making.joinable()) making.join();
  else if (file.fd < 0) file = makePageFile(length);
  if (!image.isNull() && image.format() != QImage::Format_ARGB32 && image.format() != QImage::Format_ARGB32_Premultiplied)
    image.convertTo(QImage::Format_ARGB32_Premultiplied);
  bool drawn = pdf::failedAllocations() == failedBefore && !image.isNull() && image.width() == int(request.width) &&
               image.height() == int(request.height);
  // Long work that left the page empty was the library giving up on it (a
  // content stream past its bound), which must not pass for a blank page:
  // what it would have drawn is missing, not absent.
  if (drawn && work > blankWork && drewNothing(image)) drawn = false;
  if (!drawn || !fillPageFile(file, image)) {
    closePageFile(file);
    return writeAll(1, pdf::failedFrame());
  }
  const bool sent = sendWithDescriptor(1, pdf::pageFrame(request.width, request.height), file.fd);
  closePageFile(file);
  if (sent) spare.prepare(length);
  return sent;
}

// The picture decoders come as plugins, loaded from the library's folders,
// which the confinement closes: a picture of our own is read by its content,
// which has every plugin asked (and so loaded) in turn. The font database is
// filled then too, for an SVG picture's text.
void warmUpPictures() {
  (void)QFontDatabase::families();
  QImage dot(1, 1, QImage::Format_RGB32);
  dot.fill(Qt::white);
  QByteArray bytes;
  QBuffer written(&bytes);
  written.open(QIODevice::WriteOnly);
  dot.save(&written, "PNG");
  QBuffer read(&bytes);
  read.open(QIODevice::ReadOnly);
  (void)QImageReader(&read).read();
}

// The decoded picture passed as a page is: premultiplied, in a sealed
// memory file of its own; "failed" for bytes that do not decode.
bool answerPicture(const std::optional<QImage>& decoded) {
  if (!decoded) return writeAll(1, pdf::failedFrame());
  QImage image = decoded->convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const auto width = std::uint32_t(image.width());
  const auto height = std::uint32_t(image.height());
  if (image.isNull() || !pdf::sizeAllowed(width, height)) return writeAll(1, pdf::failedFrame());
  PageFile file = makePageFile(pdf::pageBytes(width, height));
  if (!fillPageFile(file, image)) {
    closePageFile(file);
    return writeAll(1, pdf::failedFrame());
  }
  const bool sent = sendWithDescriptor(1, pdf::pageFrame(width, height), file.fd);
  closePageFile(file);
  return sent;
}

int decodeOnePicture(char* program) {
  pdf::allowLargestPictures();
  char platformOption[] = "-platform";
  char platform[] = "offscreen";
  char* arguments[] = {program, platformOption, platform, nullptr};
  int count = 3;
  QGuiApplication application(count, arguments);
  warmUpPictures();
  if (!sylvarin::sandbox::confineReader(fontFolders)) return setupFailure;

  std::string head(pdf::headerSize, '\0');
  if (!readExactly(0, head.data(), head.size())) return 0;
  const std::optional<pdf::Header> request = pdf::readRequestHeader(head);
  if (!request || request->kind != pdf::Kind::picture) return malformed;
  QByteArray payload(qsizetype(request->length), Qt::Uninitialized);
  if (!readExactly(0, payload.data(), std::size_t(payload.size()))) return malformed;
  const std::optional<pdf::PageSize> box =
      pdf::readPictureBox(std::string_view(payload.constData(), std::size_t(payload.size())));
  if (!box) return malformed;
  std::optional<QImage> decoded = pdf::decodePicture(
      QByteArray::fromRawData(payload.constData() + pdf::pictureBoxSize, payload.size() - qsizetype(pdf::pictureBoxSize)),
      QSize(int(box->width), int(box->height)));
  payload = QByteArray();
  if (!answerPicture(decoded)) return 0;
  // One picture a helper: the input may only end now.
  if (!readExactly(0, head.data(), head.size())) return 0;
  return malformed;
}

}  // namespace

// A whole decimal number from `least` to `most`.
std::optional<long> number(const char* text, long least, long most) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value < least || value > most) return std::nullopt;
  return value;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 7 || std::strcmp(argv[1], "--parent") != 0) return malformed;
  const std::optional<long> parent = number(argv[2], 2, std::numeric_limits<pid_t>::max());
  if (!parent) return malformed;
  // The width in pixels the view will likely ask its first page at.
  std::uint32_t likelyWidth = 0;
  bool picture = false;
  std::optional<long> blankWork;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--picture") == 0 && !picture) {
      picture = true;
      continue;
    }
    if (i + 1 >= argc) return malformed;
    if (std::strcmp(argv[i], "--width") == 0 && likelyWidth == 0) {
      const std::optional<long> width = number(argv[i + 1], 1, long(pdf::maximumSide));
      if (!width) return malformed;
      likelyWidth = std::uint32_t(*width);
    } else if (std::strcmp(argv[i], "--blank-work") == 0 && !blankWork) {
      blankWork = number(argv[i + 1], 0, long(pdf::longestBlankPageWork));
      if (!blankWork) return malformed;
    } else {
      return malformed;
    }
    ++i;
  }
  // A picture is decoded, not drawn: nothing of a page's applies to it.
  if (picture && (likelyWidth != 0 || blankWork)) return malformed;
  // Gone with the application, even when it dies without a word; checked
  // after asking, in case it died in between.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != pid_t(*parent)) return setupFailure;
  if (!limit(RLIMIT_AS, addressSpace) || !limit(RLIMIT_CPU, processorSeconds) || !limit(RLIMIT_CORE, 0)) {
    return setupFailure;
  }
  if (picture) return decodeOnePicture(argv[0]);

  HeapReserve reserve;
  QCoreApplication application(argc, argv);
  // A document of our own drawn before the confinement starts the library
  // and its fonts, so that nothing it sets up once has to happen confined or
  // on the owner's time.
  warmUp();
  auto document = std::make_unique<QPdfDocument>();
  if (!reserve.pause() || !sylvarin::sandbox::confineReader(fontFolders)) return setupFailure;
  reserve.resume();
  SpareFile spare;
  if (likelyWidth > 0) spare.prepare(likelyFirstPage(likelyWidth));
  const std::int64_t blankWorkNanoseconds = std::int64_t(blankWork.value_or(pdf::blankPageWorkMilliseconds)) * 1000000;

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
    if (!draw(*document, outline, *request, spare, blankWorkNanoseconds)) return 0;
  }
}
