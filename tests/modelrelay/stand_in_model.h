#pragma once

#include "support/node_stand_in.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

namespace sylvarin::testing {

// The stand-in model provider (tools/model) run for one test, over HTTPS with
// a throw-away CA (made once per test program) or over plain HTTP, on a free
// loopback port; stopped when this object goes away.
class StandInModel {
 public:
  struct Options {
    bool https = true;
    QString key = QStringLiteral("owner-secret-key-0123456789");
    QString model = QStringLiteral("demo-model");
    // A folder of make-certs.sh's files to serve with instead of the test's
    // own throw-away CA (e.g. the build's development CA).
    QString certificates;
    // Not starting fails the test only under CI (see SYLVARIN_REQUIRE_STAND_IN).
    bool optionalOutsideCi = false;
    // The demo model's dialect (tools/model/README.md), or none.
    QString dialect;
  };

  StandInModel();
  explicit StandInModel(Options options);
  ~StandInModel();
  StandInModel(const StandInModel&) = delete;
  StandInModel& operator=(const StandInModel&) = delete;

  bool started() const { return !base_.isEmpty(); }
  const QString& error() const { return server_.error(); }
  QUrl base() const { return base_; }  // ends in /v1
  const QString& key() const { return options_.key; }
  const QString& model() const { return options_.model; }
  static QList<QSslCertificate> authority();
  static QString authorityFile();  // the same CA as a PEM file

  // One entry per following request (see tools/model/README.md).
  void setScript(const QJsonArray& entries);
  // The replies a `hold` entry keeps waiting now, and letting them all go on.
  int held();
  void release();
  // The connections that carried a model request (over HTTPS, each one TLS
  // handshake), and closing those idle now (answered once they are closed).
  int modelConnections();
  int closeIdleConnections();
  // The demo model's dialect from now on (tools/model/README.md); empty for none.
  void setDialect(const QString& dialect);
  // Every request so far: method, path, headers, rawHeaders and body (decoded).
  QList<QJsonObject> log() const;
  static QByteArray body(const QJsonObject& logged);

 private:
  QJsonObject control(const QByteArray& method, const QString& path, const QByteArray& body = {});

  Options options_;
  NodeStandIn server_;
  QString logPath_;
  QUrl base_;
  QNetworkAccessManager network_;
};

// A client that speaks raw bytes to a loopback port: what it sends, what came
// back until the server closed (or the time ran out).
struct RawExchange {
  QByteArray received;
  bool closed = false;
};
RawExchange rawExchange(quint16 port, const QList<QByteArray>& writes, bool endAfterWriting = false,
                        int timeoutMs = 20'000);

}  // namespace sylvarin::testing
