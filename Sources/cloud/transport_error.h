#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QString>

#include <exception>

namespace sylvarin {

// A request that got no HTTP reply at all: no connection, a TLS failure, a
// dropped connection or a timeout. Its description is a sentence a person
// reads, chosen by the kind of failure; the network layer's own text ("Unknown
// error", "Connection closed") is kept as the detail.
class TransportError : public std::exception {
 public:
  TransportError(QNetworkReply::NetworkError code, const QString& detail)
      : code_(code), text_(sentence(code)), detail_(detail), utf8_(text_.toUtf8()) {}

  static TransportError timedOut() {
    return TransportError(QNetworkReply::TimeoutError, QStringLiteral("The request timed out."));
  }

  // What the network layer reported, in the program's words.
  static TransportError fromNetwork(QNetworkReply::NetworkError code, const QString& detail) {
    return TransportError(code, detail);
  }

  static QString sentence(QNetworkReply::NetworkError code) {
    switch (code) {
      case QNetworkReply::TimeoutError:
      case QNetworkReply::OperationCanceledError:
        return QStringLiteral("The request timed out.");
      case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("Could not connect to the server.");
      case QNetworkReply::HostNotFoundError:
        return QStringLiteral("The server could not be found.");
      case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("A secure connection to the server could not be made.");
      case QNetworkReply::NetworkSessionFailedError:
      case QNetworkReply::TemporaryNetworkFailureError:
      case QNetworkReply::BackgroundRequestNotAllowedError:
        return QStringLiteral("The network connection is not available.");
      default:
        // A closed connection, one broken off mid-reply (which the network
        // layer reports as an unknown error) and the rest.
        return QStringLiteral("The network connection was lost.");
    }
  }

  QNetworkReply::NetworkError code() const { return code_; }
  bool isTimeout() const { return code_ == QNetworkReply::TimeoutError; }
  const QString& description() const { return text_; }
  const QString& detail() const { return detail_; }
  const char* what() const noexcept override { return utf8_.constData(); }

 private:
  QNetworkReply::NetworkError code_;
  QString text_;
  QString detail_;
  QByteArray utf8_;
};

}  // namespace sylvarin
