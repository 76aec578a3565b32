/*
 * Builds the body and content type of a one-file form upload, and tests whether a file name can go
 * into that body unescaped. The two functions don't call each other: the builder inserts field and
 * file name as given, so the name test has to come first.
 */
#include "cloud/multipart_body.h"

namespace sylvarin {

MultipartBody multipartFileBody(const QString& boundary, const QString& field, const QString& fileName,
                                QByteArrayView content) {
  static constexpr char crlf[] = "\r\n";
  const QByteArray b = boundary.toUtf8();
  const QByteArray head = QByteArrayLiteral("--") + b + crlf +
                          QByteArrayLiteral("Content-Disposition: form-data; name=\"") + field.toUtf8() +
                          QByteArrayLiteral("\"; filename=\"") + fileName.toUtf8() + QByteArrayLiteral("\"") + crlf +
                          QByteArrayLiteral("Content-Type: application/octet-stream") + crlf + crlf;
  // The CRLF before the closing boundary belongs to the delimiter, so content needs no line break
  // of its own and may be empty.
  const QByteArray tail = QByteArray(crlf) + QByteArrayLiteral("--") + b + QByteArrayLiteral("--") + crlf;
  MultipartBody body;
  body.bytes.reserve(head.size() + content.size() + tail.size());
  body.bytes.append(head);
  body.bytes.append(content.data(), content.size());
  body.bytes.append(tail);
  body.contentType = QStringLiteral("multipart/form-data; boundary=") + boundary;
  return body;
}

bool isSafeMultipartFileName(const QString& name, qsizetype maximumBytes) {
  if (name.isEmpty() || !name.isValidUtf16()) return false;
  for (const QChar c : name) {
    const char16_t u = c.unicode();
    if (u < 0x20 || u == 0x7f || u == u'"' || u == u'\\') return false;
  }
  // The limit counts encoded bytes, not UTF-16 units: "é" is one unit but two bytes, so a maximum
  // of 1 refuses it.
  const qsizetype bytes = name.toUtf8().size();
  return bytes >= 1 && bytes <= maximumBytes;
}

}  // namespace sylvarin
