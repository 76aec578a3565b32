#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QString>

#include <exception>

namespace sylvarin {

// A request that got no HTTP reply at all: no connection, a TLS failure, a
// dropped connection or a timeout. Its description is the network layer's own
// text, except for the timeouts, which read "The request timed out.".
class TransportError : public std::exception {
 public:
  TransportError(QNetworkReply::NetworkError code, const QString& text)
      : code_(code), text_(text), utf8_(text.toUtf8()) {}

  static TransportError timedOut() {
    return TransportError(QNetworkReply::TimeoutError, QStringLiteral("The request timed out."));
  }

  QNetworkReply::NetworkError code() const { return code_; }
  bool isTimeout() const { return code_ == QNetworkReply::TimeoutError; }
  const QString& description() const { return text_; }
  const char* what() const noexcept override { return utf8_.constData(); }

 private:
  QNetworkReply::NetworkError code_;
  QString text_;
  QByteArray utf8_;
};

}  // namespace sylvarin
