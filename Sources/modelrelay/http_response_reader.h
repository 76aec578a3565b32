#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>

#include <optional>

namespace sylvarin {

// Reads one HTTP/1.1 response as its bytes arrive, in pieces of any size: the
// status line and header fields, then the body framed by Content-Length, by
// chunked transfer coding (extensions and trailers are read and dropped) or
// by the connection's end. Interim 1xx responses are skipped. Everything is
// bounded: the head (and the trailers) at headLimit bytes and fieldLimit
// fields, a chunk-size line at chunkLineLimit; what does not fit, or does not
// parse, fails the response instead of being guessed at. A response whose
// framing could be read two ways (Transfer-Encoding with Content-Length,
// differing lengths, a coding other than chunked) fails too.
class HTTPResponseReader {
 public:
  static constexpr qsizetype headLimit = 64 * 1024;
  static constexpr int fieldLimit = 100;
  static constexpr qsizetype chunkLineLimit = 1024;

  enum class Step { more, complete, failed };

  // Reads `data`, appending the body's bytes to `body`. Bytes after the
  // response's end are counted (trailing()), never read as body.
  Step read(QByteArrayView data, QByteArray& body);
  // The peer closed the connection: a body that runs to the close is whole
  // then; any other unfinished response failed.
  Step closed();

  Step step() const { return step_; }
  bool hasHead() const { return hasHead_; }
  int status() const { return status_; }
  // The first field of that name (compared case-insensitively), trimmed; a
  // null array when there is none.
  QByteArray field(QByteArrayView name) const;
  int fieldCount(QByteArrayView name) const;
  // The declared Content-Length, when the body is framed by it.
  std::optional<qint64> contentLength() const { return framing_ == Framing::length ? std::optional(length_) : std::nullopt; }
  // Complete, and the connection may carry the next request: HTTP/1.1
  // without "Connection: close", a body not ended by the close, and nothing
  // sent after it.
  bool reusable() const;
  qsizetype trailing() const { return trailing_; }

 private:
  enum class Phase { statusLine, fields, lengthBody, closeBody, chunkSize, chunkData, chunkEnd, trailers, done };
  enum class Framing { none, length, chunked, close };

  Step fail() { return step_ = Step::failed; }
  // Collects a line into line_; true once it is whole (its line feed read).
  bool takeLine(QByteArrayView data, qsizetype& at);
  bool statusLine(QByteArray line);
  bool fieldLine(const QByteArray& line);
  bool headEnded();
  bool chunkSizeLine(const QByteArray& line);

  Step step_ = Step::more;
  Phase phase_ = Phase::statusLine;
  Framing framing_ = Framing::none;
  bool hasHead_ = false;
  bool http11_ = false;
  int status_ = 0;
  QList<QPair<QByteArray, QByteArray>> fields_;  // names in lower case
  QByteArray line_;
  qsizetype headBytes_ = 0;
  qsizetype trailerBytes_ = 0;
  int trailerFields_ = 0;
  qint64 length_ = 0;  // declared
  qint64 left_ = 0;    // of the body or of the current chunk
  qsizetype trailing_ = 0;
};

}  // namespace sylvarin
