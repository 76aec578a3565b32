/*
 * Parses a response as a state machine that read() drives over whatever bytes have come. phase_
 * says what the next byte belongs to, line_ keeps an unfinished line between calls, and left_
 * counts down the current body or chunk. The empty line after the fields hands over to
 * headEnded(), which picks the framing and with it the next phase. step_ is the outcome: once it
 * is complete or failed, further input no longer changes it. Body bytes appended before a failure
 * stay in the caller's buffer.
 */
#include "modelrelay/http_response_reader.h"

#include <algorithm>

namespace sylvarin {

namespace {

// A space is not a token character, so "Content-Length : 5" fails in fieldLine() instead of
// passing as a length.
bool isTokenCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The comma-separated members of a field's value, trimmed, empty ones left out.
QList<QByteArray> members(const QByteArray& value) {
  QList<QByteArray> out;
  for (const QByteArray& part : value.split(',')) {
    const QByteArray trimmed = part.trimmed();
    // "close, ,x" gives two members; a value of commas alone gives none, which headEnded() refuses
    // for a length.
    if (!trimmed.isEmpty()) out.append(trimmed);
  }
  return out;
}

}  // namespace

QByteArray HTTPResponseReader::field(QByteArrayView name) const {
  // An empty value comes back empty but not null, so a caller can tell it from a missing field.
  for (const auto& [key, value] : fields_)
    if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0) return value.isNull() ? QByteArray("") : value;
  return {};
}

int HTTPResponseReader::fieldCount(QByteArrayView name) const {
  int count = 0;
  for (const auto& entry : fields_) count += QByteArrayView(entry.first).compare(name, Qt::CaseInsensitive) == 0;
  return count;
}

bool HTTPResponseReader::reusable() const {
  // Trailing bytes would be read as the start of the next response, so they rule out reuse.
  if (step_ != Step::complete || !http11_ || framing_ == Framing::close || trailing_ != 0) return false;
  for (const auto& [key, value] : fields_)
    if (key == "connection")
      for (const QByteArray& option : members(value))
        if (option.compare("close", Qt::CaseInsensitive) == 0) return false;
  return true;
}

// A line split over several reads gathers in line_, and the caller must empty it before the next
// one. A carriage return that ends one read waits there until its line feed comes; a bare line
// feed also ends a line.
bool HTTPResponseReader::takeLine(QByteArrayView data, qsizetype& at) {
  const qsizetype feed = data.indexOf('\n', at);
  if (feed < 0) {
    line_.append(data.data() + at, data.size() - at);
    at = data.size();
    return false;
  }
  line_.append(data.data() + at, feed - at);
  at = feed + 1;
  if (line_.endsWith('\r')) line_.chop(1);
  return true;
}

bool HTTPResponseReader::statusLine(QByteArray line) {
  // "HTTP/1.1 200 OK": the reason phrase may be empty or missing.
  if (line.size() < 12 || !line.startsWith("HTTP/1.") || (line[7] != '0' && line[7] != '1') || line[8] != ' ')
    return false;
  if (!isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11]) || (line.size() > 12 && line[12] != ' '))
    return false;
  http11_ = line[7] == '1';
  status_ = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  // "099" has three digits but is refused here.
  return status_ >= 100;
}

bool HTTPResponseReader::fieldLine(const QByteArray& line) {
  // A continuation line (obsolete folding) is refused rather than joined.
  if (line.startsWith(' ') || line.startsWith('\t')) return false;
  const qsizetype colon = line.indexOf(':');
  if (colon <= 0) return false;
  for (qsizetype i = 0; i < colon; ++i)
    if (!isTokenCharacter(line[i])) return false;
  // Lower-case names let the framing and reuse checks compare with ==.
  fields_.append({line.left(colon).toLower(), line.mid(colon + 1).trimmed()});
  return fields_.size() <= fieldLimit;
}

bool HTTPResponseReader::headEnded() {
  if (status_ < 200) {
    // An interim answer (100 Continue, 103 Early Hints): the real one follows.
    // A switch of protocols is never asked for.
    if (status_ == 101) return false;
    // An interim answer's fields must not frame the real one. headBytes_ is not reset, so a run of
    // interim answers shares one headLimit.
    fields_.clear();
    phase_ = Phase::statusLine;
    return true;
  }
  hasHead_ = true;
  // These have no body whatever their fields say; framing_ stays none.
  if (status_ == 204 || status_ == 304) {
    phase_ = Phase::done;
    return true;
  }
  const int codings = fieldCount("transfer-encoding");
  const int lengths = fieldCount("content-length");
  if (codings > 0) {
    if (lengths > 0) return false;
    QList<QByteArray> all;
    for (const auto& [key, value] : fields_)
      if (key == "transfer-encoding") all += members(value);
    // Members are gathered over repeated fields, so "gzip, chunked" fails whether sent as one
    // field or two.
    if (all.size() != 1 || all.front().compare("chunked", Qt::CaseInsensitive) != 0) return false;
    framing_ = Framing::chunked;
    phase_ = Phase::chunkSize;
    return true;
  }
  if (lengths > 0) {
    std::optional<qint64> declared;
    for (const auto& [key, value] : fields_) {
      if (key != "content-length") continue;
      const QList<QByteArray> values = members(value);
      if (values.isEmpty()) return false;
      for (const QByteArray& text : values) {
        // Eighteen digits fit in qint64, so the conversion can't overflow; signs are refused as
        // well.
        if (text.size() > 18 || !std::all_of(text.begin(), text.end(), isDigit)) return false;
        const qint64 length = text.toLongLong();
        // "5, 5" is accepted as 5, while "5, 6" fails.
        if (declared && *declared != length) return false;
        declared = length;
      }
    }
    framing_ = Framing::length;
    length_ = left_ = *declared;
    // With length 0 no body byte would come to end the phase, so it ends here.
    phase_ = left_ == 0 ? Phase::done : Phase::lengthBody;
    return true;
  }
  framing_ = Framing::close;
  phase_ = Phase::closeBody;
  return true;
}

// "1A;x=y" gives 1 * 16 + 10 = 26 bytes.
bool HTTPResponseReader::chunkSizeLine(const QByteArray& line) {
  qsizetype i = 0;
  qint64 size = 0;
  while (i < line.size() && hexValue(line[i]) >= 0) {
    // Fifteen hex digits are 60 bits, so size can't overflow; leading zeros count too.
    if (i == 15) return false;  // beyond any reply this relay takes
    size = size * 16 + hexValue(line[i]);
    ++i;
  }
  if (i == 0) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // What follows is an extension (";name=value"), read and dropped.
  if (i < line.size() && line[i] != ';') return false;
  if (size == 0) {
    phase_ = Phase::trailers;
  } else {
    left_ = size;
    phase_ = Phase::chunkData;
  }
  return true;
}

HTTPResponseReader::Step HTTPResponseReader::read(QByteArrayView data, QByteArray& body) {
  if (step_ == Step::complete) trailing_ += data.size();
  if (step_ != Step::more) return step_;
  qsizetype at = 0;
  while (at < data.size() && phase_ != Phase::done) {
    const qsizetype from = at;
    switch (phase_) {
      case Phase::statusLine:
      case Phase::fields:
      case Phase::trailers: {
        const bool whole = takeLine(data, at);
        qsizetype& counted = phase_ == Phase::trailers ? trailerBytes_ : headBytes_;
        counted += at - from;
        // Checked before the line is whole, so a line without an end can't grow past the limit.
        if (counted > headLimit) return fail();
        if (!whole) break;
        const QByteArray line = std::exchange(line_, QByteArray());
        // takeLine() removed one carriage return at the end; another one, or a zero byte, is
        // refused.
        if (line.contains('\r') || line.contains('\0')) return fail();
        if (phase_ == Phase::statusLine) {
          if (!statusLine(line)) return fail();
          phase_ = Phase::fields;
        } else if (phase_ == Phase::fields) {
          if (line.isEmpty() ? !headEnded() : !fieldLine(line)) return fail();
        } else if (line.isEmpty()) {
          phase_ = Phase::done;
        } else if (!line.contains(':') || ++trailerFields_ > fieldLimit) {
          return fail();
        }
        break;
      }
      case Phase::chunkSize:
      case Phase::chunkEnd: {
        const bool whole = takeLine(data, at);
        // After chunk data an empty line is due; the one byte allowed is a carriage return whose
        // line feed is still to come.
        const qsizetype limit = phase_ == Phase::chunkSize ? chunkLineLimit : 1;
        if (line_.size() > limit) return fail();
        if (!whole) break;
        const QByteArray line = std::exchange(line_, QByteArray());
        if (phase_ == Phase::chunkEnd) {
          if (!line.isEmpty()) return fail();
          phase_ = Phase::chunkSize;
        } else if (!chunkSizeLine(line)) {
          return fail();
        }
        break;
      }
      case Phase::lengthBody:
      case Phase::chunkData: {
        const qsizetype take = qsizetype(std::min<qint64>(left_, data.size() - at));
        body.append(data.data() + at, take);
        at += take;
        left_ -= take;
        // left_ starts above zero here, since a zero length or chunk size goes to another phase.
        if (left_ == 0) phase_ = phase_ == Phase::lengthBody ? Phase::done : Phase::chunkEnd;
        break;
      }
      case Phase::closeBody:
        body.append(data.data() + at, data.size() - at);
        at = data.size();
        break;
      case Phase::done:
        break;
    }
  }
  if (phase_ == Phase::done) {
    // With 5 bytes left of a declared length and 8 in data, 3 count as trailing.
    trailing_ += data.size() - at;
    return step_ = Step::complete;
  }
  return step_;
}

// A close in the middle of a head, a declared length or a chunk is a cut response and fails; one
// already complete stays complete.
HTTPResponseReader::Step HTTPResponseReader::closed() {
  if (step_ != Step::more) return step_;
  if (phase_ == Phase::closeBody) {
    phase_ = Phase::done;
    return step_ = Step::complete;
  }
  return fail();
}

}  // namespace sylvarin
