#pragma once

#include "modelrelay/http_response_reader.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QMultiHash>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QString>

#include <chrono>

namespace sylvarin {

// Where a connection to a model service goes and how its peer is checked. A
// kept connection only serves a request with the same address, so a request
// trusting fewer authorities never rides on a connection verified with more.
struct UpstreamAddress {
  bool tls = true;
  QString host;
  quint16 port = 0;
  QList<QSslCertificate> authorities;  // beside the system's
  QByteArray key() const;
};

// The HTTP/1.1 connections of one owner (the bridge's network manager) to
// model services, on the owner's thread. New ones send each write at once
// (TCP_NODELAY) and, over TLS, verify the peer's chain against the system's
// authorities plus the address's and its name against the host; connections
// whose last response allowed it are kept idle for the next request and let
// go when the service closes them or sends anything unasked. Sockets are
// children of this object, so they end with their owner at the latest.
class UpstreamConnections : public QObject {
 public:
  static constexpr int keptLimit = 4;  // idle ones per address
  static constexpr qsizetype drainLimit = 256 * 1024;
  static constexpr std::chrono::milliseconds drainTime{2000};

  // The owner's (made on first use).
  static UpstreamConnections* of(QObject* owner);

  // A kept connection to `address`, no longer idle; null when none is.
  QAbstractSocket* take(const UpstreamAddress& address);
  // A new connection to `address`, connecting (and encrypting).
  QAbstractSocket* open(const UpstreamAddress& address);
  // Keeps a connection whose response allowed another request after it.
  void keep(const UpstreamAddress& address, QAbstractSocket* socket);
  // Reads the rest of a response nobody relays (bounded by drainLimit and
  // drainTime), then keeps the connection if the response allows it.
  void drain(const UpstreamAddress& address, QAbstractSocket* socket, HTTPResponseReader reader);
  // Ends a connection that carries no other request; never deletes it on the
  // stack of one of its own signals.
  static void close(QAbstractSocket* socket);

  int keptCount() const { return int(idle_.size()); }

 private:
  explicit UpstreamConnections(QObject* owner);
  void drop(QAbstractSocket* socket);

  QMultiHash<QByteArray, QPointer<QAbstractSocket>> idle_;
};

}  // namespace sylvarin
