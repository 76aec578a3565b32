#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace sylvarin {

// One file as the body of a multipart/form-data upload, written by hand so
// that the bytes on the wire are exactly these (Qt's own multipart writer
// chooses its boundary and quotes names its own way):
//
//   --<boundary> CRLF
//   Content-Disposition: form-data; name="<field>"; filename="<fileName>" CRLF
//   Content-Type: application/octet-stream CRLF
//   CRLF
//   <content>
//   CRLF --<boundary>-- CRLF
//
// The file name goes in unescaped: callers refuse names that could break the
// header first (see isSafeMultipartFileName).
struct MultipartBody {
  QByteArray bytes;
  // "multipart/form-data; boundary=<boundary>"
  QString contentType;
};

MultipartBody multipartFileBody(const QString& boundary, const QString& field, const QString& fileName,
                                QByteArrayView content);

// A name that can stand between the quotes of the header as it is: 1 to
// `maximumBytes` UTF-8 bytes, no double quote, no backslash (a name ending in
// one would escape the closing quote for a reader that unescapes), no control
// character (U+0000 to U+001F, U+007F), and valid UTF-16.
bool isSafeMultipartFileName(const QString& name, qsizetype maximumBytes);

}  // namespace sylvarin
