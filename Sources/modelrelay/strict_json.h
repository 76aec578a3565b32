#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonDocument>

namespace sylvarin {

// Readers of JSON text that refuse what a lenient parser would quietly accept.
//
// The bridge checks a parsed request body while the raw bytes go upstream. A
// member name given twice, invalid UTF-8 or an unpaired surrogate escape would
// let the check read one conversation and the provider another, so every
// body that is checked is read through readStrictJSONDocument first.
namespace StrictJSON {

// Exactly one JSON object, under the narrow grammar of tool texts: at most
// 16 MiB, nesting depth at most 64, at most 100,000 values, no member name
// repeated in one object (compared after decoding), integers only (no
// fraction, no exponent, magnitude at most 2^53 - 1), white space only tab,
// line feed, carriage return and space.
bool object(QByteArrayView bytes);

// Whether the bytes are one JSON text under RFC 8259 (numbers with fraction
// and exponent allowed, any value at the top) with checked UTF-8 and escapes
// and no member name repeated in any object. Nesting deeper than the
// platform parser's own limit (1024) is refused as well.
bool document(QByteArrayView bytes);

}  // namespace StrictJSON

// Parses a request body as JSON after the strict check above. A body that
// fails it throws JsonError, exactly like one that does not parse; the top
// level must be an object or an array, as for the platform parser.
QJsonDocument readStrictJSONDocument(const QByteArray& bytes);

// A body and the document readStrictJSONDocument read from it. The bridge
// reads a chat completion once and hands the pair to every check: the
// document is always the one these very bytes give, and the bytes are what
// goes upstream.
class StrictJSONBody {
 public:
  // Throws JsonError as readStrictJSONDocument does.
  explicit StrictJSONBody(QByteArray bytes);

  const QByteArray& bytes() const { return bytes_; }
  const QJsonDocument& document() const { return document_; }

 private:
  QByteArray bytes_;
  QJsonDocument document_;
};

}  // namespace sylvarin
