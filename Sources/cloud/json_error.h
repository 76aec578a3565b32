#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QString>

#include <exception>

namespace sylvarin {

// A body that should be JSON and is not; the text is the parser's own, or,
// for a reply of the service, the sentence a person reads.
class JsonError : public std::exception {
 public:
  explicit JsonError(const QString& text) : text_(text), utf8_(text.toUtf8()) {}

  // A reply that is no JSON at all (an error page, a body cut short): the
  // parser's text ("unterminated array") says nothing to the owner.
  static JsonError unreadableReply() {
    return JsonError(QStringLiteral("The server's reply could not be read."));
  }

  const QString& description() const { return text_; }
  const char* what() const noexcept override { return utf8_.constData(); }

 private:
  QString text_;
  QByteArray utf8_;
};

// A reply body of the service as a JSON document. Text that is not valid
// UTF-8 (one bad byte in a title) is read with a replacement character in
// place of each bad sequence, as everywhere else the program decodes text,
// so one bad byte costs only that character and not the whole reply. A body
// that is no JSON throws JsonError::unreadableReply().
inline QJsonDocument readReplyJson(const QByteArray& body) {
  QJsonParseError error{};
  QJsonDocument document = QJsonDocument::fromJson(body, &error);
  if (error.error == QJsonParseError::IllegalUTF8String)
    document = QJsonDocument::fromJson(QString::fromUtf8(body).toUtf8(), &error);
  if (error.error != QJsonParseError::NoError) throw JsonError::unreadableReply();
  return document;
}

}  // namespace sylvarin
