#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QImage>
#include <QList>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

class QSocketNotifier;

namespace sylvarin {

// One PDF document judged and drawn by sylvarin-pdf, a confined helper
// process of ours: the application never hands outside PDF bytes to the PDF
// library itself, because a malformed document can make it spin for ever
// while it holds the library's one global lock. Each exchange has a time
// limit; a helper that overruns it, dies or answers out of turn is killed and
// the session is spent: every later call fails at once. The exchanges run on
// worker threads, one at a time per session; the main thread only awaits.
//
// A session started for a picture (startPicture) has the helper decode one
// picture of a preview instead, for the same reason: a hostile picture can
// keep a decoder busy for minutes.
//
// Made and awaited on the main thread. close(), or dropping the last
// reference, kills the helper at once, even in the middle of an exchange. A
// helper that ends, however it ends, is reaped at once (the main thread's
// event loop notices), not when the session goes.
class PdfSession {
 public:
  struct Limits {
    // The whole of handing over a document and receiving its verdict.
    std::chrono::milliseconds open{5000};
    // Drawing one page.
    std::chrono::milliseconds page{5000};
    // The whole of handing over a picture and receiving it decoded.
    std::chrono::milliseconds picture{10000};
    // The processor time of drawing after which a page that comes back with
    // nothing on it is one the library gave up on, and so not drawn (the
    // helper's pdf::blankPageWorkMilliseconds); at most 10 minutes.
    std::chrono::milliseconds blankWork{250};
  };

  // The helper's verdict. `answered` false: the helper overran, died or could
  // not be started, and nothing is known of the bytes.
  struct Outline {
    bool answered = false;
    bool opened = false;
    bool accepted = false;
    int pageCount = 0;
    QList<QSizeF> pageSizes;  // points, one per page of an accepted document
  };

  // Starts the helper at once (so that it is ready by the time the bytes
  // are); a helper that cannot be started gives a spent session.
  // `likelyWidth`: the width in pixels the view will likely ask the first
  // page at, or 0; the helper prepares that page's memory while it waits.
  static std::shared_ptr<PdfSession> start(int likelyWidth = 0);
  static std::shared_ptr<PdfSession> start(Limits limits, QString program = {}, int likelyWidth = 0);
  // A session for one picture (decode).
  static std::shared_ptr<PdfSession> startPicture();
  static std::shared_ptr<PdfSession> startPicture(Limits limits, QString program = {});
  // sylvarin-pdf beside the running executable, where the build tree and the
  // install tree keep the helpers.
  static QString defaultProgram();

  ~PdfSession();
  PdfSession(const PdfSession&) = delete;
  PdfSession& operator=(const PdfSession&) = delete;

  // Hands the document over and returns the verdict; once per session.
  QCoro::Task<Outline> open(QByteArray bytes);
  // The page drawn at `pixels` (a null image when the page cannot be drawn
  // or the session is spent). Only after an accepted open.
  QCoro::Task<QImage> render(int page, QSize pixels);

  // A picture session's decoded picture. `answered` false: the helper
  // overran, died or could not be started; else `image` is the picture,
  // or null for bytes that do not decode.
  struct Picture {
    bool answered = false;
    QImage image;
  };
  // Hands `bytes` over to be decoded fitted into `box` (pixels, within the
  // bound on a page's size); once per session.
  QCoro::Task<Picture> decode(QByteArray bytes, QSize box);

  // Kills the helper and spends the session; an exchange under way ends at
  // once, with nothing. For the view that goes away while a coroutine of its
  // own still holds the session.
  void close();

  // The helper overran, died or was never there (or the session was closed).
  bool spent() const;
  const Outline& outline() const { return outline_; }

  struct Channel;

 private:
  PdfSession() = default;
  static std::shared_ptr<PdfSession> launch(Limits limits, QString program, QStringList options);
  std::shared_ptr<Channel> channel_;
  // Readable once the helper has ended: it is reaped then.
  std::unique_ptr<QSocketNotifier> ended_;
  // Cleared when the session goes, for the exchanges that outlive it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Limits limits_;
  bool opening_ = false;
  Outline outline_;
};

}  // namespace sylvarin
