#include "records/pdf_session.h"

#include "platform/user_runtime_directory.h"

#include "pdf/pdf_frames.h"
#include "platform/child_process.h"
#include "platform/unique_fd.h"
#include "ui/resources.h"

#include <QSocketNotifier>
#include <QThreadPool>
#include <QtConcurrent>

#include <qcorofuture.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sylvarin {

struct PdfSession::Channel {
  ChildProcess child;
  // Readable once the session is dropped: an exchange under way stops at once.
  UniqueFd wake;
  // One exchange at a time; held only by worker threads.
  std::mutex exchanging;
  // The child is signalled from workers and the main thread and reaped from
  // the main thread: one at a time.
  std::mutex process;
  std::atomic<bool> spent{false};

  void kill() {
    spent = true;
    const std::lock_guard<std::mutex> lock(process);
    child.signal(SIGKILL);
  }
  // Reaps the helper if it has ended (its pidfd is readable by then).
  void reap() {
    const std::lock_guard<std::mutex> lock(process);
    if (child.wait(0)) spent = true;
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

// A reply: its frame's payload (a few kilobytes at most) and, for a page,
// the memory file of its pixels.
struct Reply {
  pdf::Kind kind;
  std::string payload;
  // A page reply's memory file; no other reply carries one.
  UniqueFd file;
};

// One read of the helper's socket. Descriptors that come with the bytes are
// kept in `received` (so that each is closed whatever becomes of it), at
// most a few at once: a list cut short is an error.
ssize_t receive(int socket, char* data, std::size_t length, std::vector<UniqueFd>& received) {
  iovec bytes{data, length};
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &bytes;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // Close-on-exec from the start: a program another thread starts meanwhile
  // inherits none of them.
  const ssize_t got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  if (got < 0) return got;
  for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr; part = CMSG_NXTHDR(&message, part)) {
    if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int descriptor = -1;
      std::memcpy(&descriptor, CMSG_DATA(part) + i * sizeof(int), sizeof descriptor);
      received.emplace_back(descriptor);
    }
  }
  if (message.msg_flags & MSG_CTRUNC) {
    errno = EPROTO;
    return -1;
  }
  return got;
}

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
  std::string payload;
  std::size_t received = 0;
  std::vector<UniqueFd> files;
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
      const ssize_t written = ::send(fds[3].fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (written < 0 && errno != EAGAIN && errno != EINTR) return fail();
      if (written > 0) sent += std::size_t(written);
    }
    if (fds[1].revents & POLLIN) {
      ssize_t got;
      if (!header) {
        char bytes[pdf::headerSize];
        got = receive(fds[1].fd, bytes, pdf::headerSize - head.size(), files);
        if (got > 0) head.append(bytes, std::size_t(got));
        if (head.size() == pdf::headerSize) {
          header = pdf::readReplyHeader(head);
          // A reply before the whole request was taken is out of turn.
          if (!header || sent < request.size()) return fail();
          // Longer than any answer to this request: refused before anything
          // is allocated for it.
          if (header->length > longest) return fail();
          payload.resize(header->length);
        }
      } else {
        got = receive(fds[1].fd, payload.data() + received, payload.size() - received, files);
        if (got > 0) received += std::size_t(got);
      }
      if (got == 0) return fail();
      if (got < 0 && errno != EAGAIN && errno != EINTR) return fail();
      // One memory file with a page, none with anything else.
      if (files.size() > 1 || (header && header->kind != pdf::Kind::page && !files.empty())) return fail();
      if (header && received == payload.size()) {
        if (header->kind == pdf::Kind::page && files.size() != 1) return fail();
        return Reply{header->kind, std::move(payload), files.empty() ? UniqueFd() : std::move(files.front())};
      }
    } else if (fds[1].revents & (POLLHUP | POLLERR)) {
      return fail();
    }
  }
}

// The open on a worker thread: the helper's verdict, or nothing when it
// gave none that reads (it is then killed and the session spent). A plain
// function, as drawLater, so that no coroutine frame holds the lambda (GCC
// 12 destroys temporaries of a co_await expression twice).
QFuture<std::optional<pdf::Outline>> judgeLater(std::shared_ptr<PdfSession::Channel> channel, std::string request,
                                                std::chrono::milliseconds limit) {
  return QtConcurrent::run(&exchanges(), [channel = std::move(channel), request = std::move(request), limit] {
    const std::optional<Reply> reply = exchange(*channel, request, pdf::longestOutlineReply(), limit);
    std::optional<pdf::Outline> outline =
        reply && reply->kind == pdf::Kind::outline ? pdf::readOutline(reply->payload) : std::nullopt;
    if (!outline) channel->kill();
    return outline;
  });
}

struct Mapping {
  void* at;
  std::size_t length;
};

// A drawn page's pixels, from the memory file the helper passed, mapped as
// they are. Only a shared-memory file sealed against shrinking, growing and
// writing, of exactly the bytes of the asked size, is mapped: the seals are
// read first, because once the file is sealed its size can no longer change
// under the check, nor its pixels once mapped. The image unmaps them when
// its last copy goes; drawn on, it copies them first.
std::optional<QImage> mapPage(const UniqueFd& file, QSize pixels) {
  const std::size_t length = pdf::pageBytes(std::uint32_t(pixels.width()), std::uint32_t(pixels.height()));
  const int seals = ::fcntl(file.get(), F_GET_SEALS);
  if (seals < 0 || (seals & pdf::pageSeals) != pdf::pageSeals) return std::nullopt;
  // Ordinary shared memory: a huge-page file may have no pages to back it.
  struct statfs where {};
  if (::fstatfs(file.get(), &where) != 0 || where.f_type != TMPFS_MAGIC) return std::nullopt;
  struct stat about {};
  if (::fstat(file.get(), &about) != 0 || !S_ISREG(about.st_mode) || about.st_size != off_t(length)) return std::nullopt;
  // Mapped in whole here, on the worker, so that the view's first paint
  // takes no faults.
  void* at = ::mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, file.get(), 0);
  if (at == MAP_FAILED) return std::nullopt;
  return QImage(
      static_cast<const uchar*>(at), pixels.width(), pixels.height(), qsizetype(pixels.width()) * 4,
      QImage::Format_ARGB32_Premultiplied,
      [](void* kept) {
        const auto* mapping = static_cast<Mapping*>(kept);
        ::munmap(mapping->at, mapping->length);
        delete mapping;
      },
      new Mapping{at, length});
}

// A render on a worker thread (as judgeLater): the page, a null image when the helper could
// not draw it, or nothing when the helper broke the rules (it is then
// killed and the session spent).
QFuture<std::optional<QImage>> drawLater(std::shared_ptr<PdfSession::Channel> channel, pdf::RenderRequest request,
                                         std::chrono::milliseconds limit) {
  return QtConcurrent::run(&exchanges(), [channel = std::move(channel), request, limit]() -> std::optional<QImage> {
    const std::optional<Reply> reply = exchange(*channel, pdf::renderFrame(request), pdf::longestPageReply(), limit);
    if (!reply) return std::nullopt;
    if (reply->kind == pdf::Kind::failed) return QImage();
    const std::optional<pdf::PageSize> read =
        reply->kind == pdf::Kind::page ? pdf::readPage(reply->payload) : std::nullopt;
    std::optional<QImage> page;
    if (read && read->width == request.width && read->height == request.height) {
      page = mapPage(reply->file, QSize(int(request.width), int(request.height)));
    }
    if (!page) channel->kill();
    return page;
  });
}

// A picture on a worker thread (as judgeLater): the picture, a null image
// for bytes that do not decode, or nothing when the helper broke the rules
// or overran (it is then killed and the session spent). A decoded picture
// is fitted into the box it was asked for, so it is no larger than it.
QFuture<std::optional<QImage>> decodeLater(std::shared_ptr<PdfSession::Channel> channel, std::string request,
                                           pdf::PageSize box, std::chrono::milliseconds limit) {
  return QtConcurrent::run(&exchanges(), [channel = std::move(channel), request = std::move(request), box,
                                          limit]() -> std::optional<QImage> {
    const std::optional<Reply> reply = exchange(*channel, request, pdf::longestPageReply(), limit);
    if (!reply) return std::nullopt;
    if (reply->kind == pdf::Kind::failed) return QImage();
    const std::optional<pdf::PageSize> read =
        reply->kind == pdf::Kind::page ? pdf::readPage(reply->payload) : std::nullopt;
    std::optional<QImage> picture;
    if (read && read->width <= box.width && read->height <= box.height) {
      picture = mapPage(reply->file, QSize(int(read->width), int(read->height)));
    }
    if (!picture) channel->kill();
    return picture;
  });
}

}  // namespace

QString PdfSession::defaultProgram() { return Resources::executableDirectory() + QStringLiteral("/sylvarin-pdf"); }

std::shared_ptr<PdfSession> PdfSession::start(int likelyWidth) { return start(Limits{}, {}, likelyWidth); }

static_assert(PdfSession::Limits{}.blankWork.count() == pdf::blankPageWorkMilliseconds);

std::shared_ptr<PdfSession> PdfSession::start(Limits limits, QString program, int likelyWidth) {
  QStringList options;
  if (likelyWidth > 0 && std::uint32_t(likelyWidth) <= pdf::maximumSide) {
    options << QStringLiteral("--width") << QString::number(likelyWidth);
  }
  const auto blankWork = std::clamp<std::chrono::milliseconds::rep>(limits.blankWork.count(), 0,
                                                                    pdf::longestBlankPageWork);
  options << QStringLiteral("--blank-work") << QString::number(blankWork);
  return launch(limits, std::move(program), options);
}

std::shared_ptr<PdfSession> PdfSession::startPicture() { return startPicture(Limits{}); }

std::shared_ptr<PdfSession> PdfSession::startPicture(Limits limits, QString program) {
  return launch(limits, std::move(program), {QStringLiteral("--picture")});
}

std::shared_ptr<PdfSession> PdfSession::launch(Limits limits, QString program, QStringList options) {
  std::shared_ptr<PdfSession> session(new PdfSession);
  session->limits_ = limits;
  session->channel_ = std::make_shared<Channel>();
  Channel& channel = *session->channel_;
  channel.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  try {
    if (!channel.wake.valid()) throw std::system_error(errno, std::generic_category());
    QStringList environment{QStringLiteral("LANG=C.UTF-8")};
    // The picture helper's platform asks for the runtime folder, and makes
    // one of its own where it is given none (a fixed name in the shared
    // temporary folder): it gets this program's, which is there already.
    if (options.contains(QStringLiteral("--picture"))) {
      try {
        environment << QStringLiteral("XDG_RUNTIME_DIR=") + userRuntimeDirectory();
      } catch (const std::exception&) {
        // Without one the helper only warns.
      }
    }
    // Started from the main thread, which lives as long as the program: the
    // helper dies with the thread that started it.
    channel.child = ChildProcess::start({program.isEmpty() ? defaultProgram() : program,
                                         QStringList{QStringLiteral("--parent"), QString::number(::getpid())} + options,
                                         environment,
                                         QStringLiteral("/")},
                                        ChildProcess::Streams::Socket);
  } catch (const std::exception&) {
    channel.spent = true;
    return session;
  }
  // Reaped as soon as it ends, killed or not: a helper given up on while its
  // view still shows would otherwise stay a zombie for as long.
  session->ended_ = std::make_unique<QSocketNotifier>(channel.child.pidfd(), QSocketNotifier::Read);
  QSocketNotifier* ended = session->ended_.get();
  QObject::connect(ended, &QSocketNotifier::activated, ended, [ended, channel = session->channel_.get()] {
    ended->setEnabled(false);
    channel->reap();
  });
  return session;
}

PdfSession::~PdfSession() {
  ended_.reset();
  *alive_ = false;
  channel_->close();
  // Reaping the killed helper is left to a worker thread.
  exchanges().start([channel = std::move(channel_)]() mutable { channel.reset(); });
}

void PdfSession::close() { channel_->close(); }

bool PdfSession::spent() const { return channel_->spent; }

QCoro::Task<PdfSession::Outline> PdfSession::open(QByteArray bytes) {
  if (opening_ || bytes.size() > qsizetype(pdf::maximumDocument)) co_return Outline{};
  opening_ = true;
  std::shared_ptr<bool> alive = alive_;
  std::string request = pdf::header(pdf::Kind::open, std::uint32_t(bytes.size()));
  request.append(bytes.constData(), std::size_t(bytes.size()));
  bytes = QByteArray();
  QFuture<std::optional<pdf::Outline>> future = judgeLater(channel_, std::move(request), limits_.open);
  const std::optional<pdf::Outline> read = co_await future;
  Outline outline;
  if (read) {
    outline.answered = true;
    outline.opened = read->opened;
    outline.accepted = read->accepted;
    outline.pageCount = int(read->pageCount);
    for (const auto& [width, height] : read->pageSizes) outline.pageSizes.append(QSizeF(width, height));
  }
  if (*alive) outline_ = outline;
  co_return outline;
}

QCoro::Task<PdfSession::Picture> PdfSession::decode(QByteArray bytes, QSize box) {
  if (opening_ || bytes.size() > qsizetype(pdf::maximumDocument) || box.width() <= 0 || box.height() <= 0 ||
      !pdf::sizeAllowed(std::uint32_t(box.width()), std::uint32_t(box.height()))) {
    co_return Picture{};
  }
  opening_ = true;
  const pdf::PageSize pixels{std::uint32_t(box.width()), std::uint32_t(box.height())};
  std::string request =
      pdf::pictureFrame(pixels.width, pixels.height, std::string_view(bytes.constData(), std::size_t(bytes.size())));
  bytes = QByteArray();
  QFuture<std::optional<QImage>> future = decodeLater(channel_, std::move(request), pixels, limits_.picture);
  std::optional<QImage> decoded = co_await future;
  co_return decoded ? Picture{true, std::move(*decoded)} : Picture{};
}

QCoro::Task<QImage> PdfSession::render(int page, QSize pixels) {
  if (!outline_.accepted || page < 0 || page >= outline_.pageCount) co_return QImage();
  if (pixels.width() <= 0 || pixels.height() <= 0 || !pdf::sizeAllowed(std::uint32_t(pixels.width()), std::uint32_t(pixels.height()))) {
    co_return QImage();
  }
  const pdf::RenderRequest request{std::uint32_t(page), std::uint32_t(pixels.width()), std::uint32_t(pixels.height())};
  QFuture<std::optional<QImage>> future = drawLater(channel_, request, limits_.page);
  std::optional<QImage> drawn = co_await future;
  co_return drawn ? std::move(*drawn) : QImage();
}

}  // namespace sylvarin
