#include "records/pdf_session.h"

#include "pdf/pdf_frames.h"
#include "platform/child_process.h"
#include "platform/unique_fd.h"
#include "ui/resources.h"

#include <QThreadPool>
#include <QtConcurrent>

#include <qcorofuture.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace sylvarin {

struct PdfSession::Channel {
  ChildProcess child;
  // Readable once the session is dropped: an exchange under way stops at once.
  UniqueFd wake;
  // One exchange at a time; held only by worker threads.
  std::mutex exchanging;
  std::atomic<bool> spent{false};

  void kill() {
    spent = true;
    child.signal(SIGKILL);
  }
  void close() {
    kill();
    const std::uint64_t one = 1;
    if (wake.valid()) (void)!::write(wake.get(), &one, sizeof one);
  }
};

namespace {

QThreadPool& exchanges() {
  // Apart from the global pool: an exchange may take its whole time limit.
  static QThreadPool* pool = [] {
    auto* made = new QThreadPool;
    made->setMaxThreadCount(8);
    return made;
  }();
  return *pool;
}

// A reply's payload, read straight into memory that a drawn page's image
// then wraps as it is: a page of megabytes is neither zeroed first nor
// copied after.
struct Payload {
  std::shared_ptr<char[]> bytes;
  std::size_t size = 0;
  std::string_view view() const { return {bytes.get(), size}; }
};

struct Reply {
  pdf::Kind kind;
  Payload payload;
};

// Sends `request` and reads one reply frame within `limit`. Anything but a
// well-formed reply in time kills the helper and spends the channel.
std::optional<Reply> exchange(PdfSession::Channel& channel, const std::string& request, std::size_t longest,
                              std::chrono::milliseconds limit) {
  const std::lock_guard<std::mutex> lock(channel.exchanging);
  if (channel.spent) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto fail = [&]() -> std::optional<Reply> {
    channel.kill();
    return std::nullopt;
  };
  std::size_t sent = 0;
  std::string head;
  std::optional<pdf::Header> header;
  Payload payload;
  std::size_t received = 0;
  char discard[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail();
    pollfd fds[4] = {{channel.wake.get(), POLLIN, 0},
                     {channel.child.output().get(), POLLIN, 0},
                     {channel.child.diagnostics().get(), POLLIN, 0},
                     {channel.child.input().get(), POLLOUT, 0}};
    const nfds_t count = sent < request.size() ? 4 : 3;
    const int ready = ::poll(fds, count, int(std::min<long long>(left.count() + 1, 60000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (fds[0].revents != 0) return fail();
    if (fds[2].revents & POLLIN) {
      // The helper's own complaints are of no use here, but must not fill
      // the pipe and stall it.
      (void)!::read(fds[2].fd, discard, sizeof discard);
    }
    if (count == 4 && fds[3].revents != 0) {
      if (fds[3].revents & (POLLERR | POLLHUP)) return fail();
      const ssize_t written = ::write(fds[3].fd, request.data() + sent, request.size() - sent);
      if (written < 0 && errno != EAGAIN && errno != EINTR) return fail();
      if (written > 0) sent += std::size_t(written);
    }
    if (fds[1].revents & POLLIN) {
      ssize_t got;
      if (!header) {
        char bytes[pdf::headerSize];
        got = ::read(fds[1].fd, bytes, pdf::headerSize - head.size());
        if (got > 0) head.append(bytes, std::size_t(got));
        if (head.size() == pdf::headerSize) {
          header = pdf::readReplyHeader(head);
          // A reply before the whole request was taken is out of turn.
          if (!header || sent < request.size()) return fail();
          // Longer than any answer to this request: refused before anything
          // is allocated for it.
          if (header->length > longest) return fail();
          // Not zeroed: every byte is read into it; operator new[]'s alignment
          // suits the pixels.
          payload.bytes = std::shared_ptr<char[]>(new char[std::max<std::size_t>(header->length, 1)]);
          payload.size = header->length;
        }
      } else {
        got = ::read(fds[1].fd, payload.bytes.get() + received, payload.size - received);
        if (got > 0) received += std::size_t(got);
      }
      if (got == 0) return fail();
      if (got < 0 && errno != EAGAIN && errno != EINTR) return fail();
      if (header && received == payload.size) return Reply{header->kind, std::move(payload)};
    } else if (fds[1].revents & (POLLHUP | POLLERR)) {
      return fail();
    }
  }
}

// The exchange on a worker thread. A plain function, so that no coroutine
// frame holds the lambda (GCC 12 destroys temporaries of a co_await
// expression twice).
QFuture<std::optional<Reply>> exchangeLater(std::shared_ptr<PdfSession::Channel> channel, std::string request,
                                            std::size_t longest, std::chrono::milliseconds limit) {
  return QtConcurrent::run(&exchanges(), [channel = std::move(channel), request = std::move(request), longest, limit] {
    return exchange(*channel, request, longest, limit);
  });
}

}  // namespace

QString PdfSession::defaultProgram() { return Resources::executableDirectory() + QStringLiteral("/sylvarin-pdf"); }

std::shared_ptr<PdfSession> PdfSession::start() { return start(Limits{}); }

std::shared_ptr<PdfSession> PdfSession::start(Limits limits, QString program) {
  std::shared_ptr<PdfSession> session(new PdfSession);
  session->limits_ = limits;
  session->channel_ = std::make_shared<Channel>();
  Channel& channel = *session->channel_;
  channel.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  try {
    if (!channel.wake.valid()) throw std::system_error(errno, std::generic_category());
    // Started from the main thread, which lives as long as the program: the
    // helper dies with the thread that started it.
    channel.child = ChildProcess::start({program.isEmpty() ? defaultProgram() : program,
                                         {QStringLiteral("--parent"), QString::number(::getpid())},
                                         {QStringLiteral("LANG=C.UTF-8")},
                                         QStringLiteral("/")});
    // A drawn page is megabytes: a larger pipe takes it in fewer turns (the
    // system's own cap may keep it smaller, which only costs turns).
    (void)::fcntl(channel.child.output().get(), F_SETPIPE_SZ, 1 << 20);
  } catch (const std::exception&) {
    channel.spent = true;
  }
  return session;
}

PdfSession::~PdfSession() {
  *alive_ = false;
  channel_->close();
  // Reaping the killed helper is left to a worker thread.
  exchanges().start([channel = std::move(channel_)]() mutable { channel.reset(); });
}

bool PdfSession::spent() const { return channel_->spent; }

QCoro::Task<PdfSession::Outline> PdfSession::open(QByteArray bytes) {
  if (opening_ || bytes.size() > qsizetype(pdf::maximumDocument)) co_return Outline{};
  opening_ = true;
  std::shared_ptr<bool> alive = alive_;
  std::shared_ptr<Channel> channel = channel_;
  std::string request = pdf::header(pdf::Kind::open, std::uint32_t(bytes.size()));
  request.append(bytes.constData(), std::size_t(bytes.size()));
  bytes = QByteArray();
  const std::chrono::milliseconds limit = limits_.open;
  QFuture<std::optional<Reply>> future = exchangeLater(channel, std::move(request), pdf::longestOutlineReply(), limit);
  const std::optional<Reply> reply = co_await future;
  Outline outline;
  const std::optional<pdf::Outline> read =
      reply && reply->kind == pdf::Kind::outline ? pdf::readOutline(reply->payload.view()) : std::nullopt;
  if (!read) {
    channel->kill();
  } else {
    outline.answered = true;
    outline.opened = read->opened;
    outline.accepted = read->accepted;
    outline.pageCount = int(read->pageCount);
    for (const auto& [width, height] : read->pageSizes) outline.pageSizes.append(QSizeF(width, height));
  }
  if (*alive) outline_ = outline;
  co_return outline;
}

QCoro::Task<QImage> PdfSession::render(int page, QSize pixels) {
  if (!outline_.accepted || page < 0 || page >= outline_.pageCount) co_return QImage();
  if (pixels.width() <= 0 || pixels.height() <= 0 || !pdf::sizeAllowed(std::uint32_t(pixels.width()), std::uint32_t(pixels.height()))) {
    co_return QImage();
  }
  std::shared_ptr<Channel> channel = channel_;
  const std::string request =
      pdf::renderFrame({std::uint32_t(page), std::uint32_t(pixels.width()), std::uint32_t(pixels.height())});
  const std::chrono::milliseconds limit = limits_.page;
  QFuture<std::optional<Reply>> future = exchangeLater(channel, request, pdf::longestPageReply(std::uint32_t(pixels.width()), std::uint32_t(pixels.height())), limit);
  const std::optional<Reply> reply = co_await future;
  if (!reply || reply->kind == pdf::Kind::failed) co_return QImage();
  const std::optional<pdf::PageImage> read =
      reply->kind == pdf::Kind::page ? pdf::readPage(reply->payload.view()) : std::nullopt;
  if (!read || int(read->width) != pixels.width() || int(read->height) != pixels.height()) {
    channel->kill();
    co_return QImage();
  }
  // The image is the received rows themselves (they follow an 8-byte head,
  // so each pixel is aligned); it keeps the payload alive while it lives.
  auto* owner = new std::shared_ptr<char[]>(reply->payload.bytes);
  char* const rows = reply->payload.bytes.get() + (read->pixels.data() - reply->payload.view().data());
  co_return QImage(
      reinterpret_cast<uchar*>(rows), pixels.width(), pixels.height(), qsizetype(pixels.width()) * 4,
      QImage::Format_ARGB32_Premultiplied, [](void* kept) { delete static_cast<std::shared_ptr<char[]>*>(kept); },
      owner);
}

}  // namespace sylvarin
