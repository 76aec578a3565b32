#pragma once

#include "modelrelay/http_response_reader.h"
#include "platform/clock.h"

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

// Where a connection to a model service goes, how its peer is checked and
// whose requests it carries. A kept connection only serves a request with the
// same address: a request trusting fewer authorities never rides on a
// connection verified with more, and a connection only ever carries one key's
// requests.
struct UpstreamAddress {
  bool tls = true;
  QString host;
  quint16 port = 0;
  QList<QSslCertificate> authorities;  // beside the system's
  QString credential;                  // SHA-256 of the key the requests carry
  QByteArray key() const;
};

// The HTTP/1.1 connections of one owner (the bridge's network manager) to
// model services, on the owner's thread. New ones send each write at once
// (TCP_NODELAY) and, over TLS, verify the peer's chain against the system's
// authorities plus the address's and its name against the host; connections
// whose last response allowed it are kept idle for the next request and let
// go when the service closes them or sends anything unasked. Sockets are
// children of this object while it holds them.
//
// When the owner retires (a bridge ends with its execution), its idle
// connections are parked in the process's lot, without a thread, so the next
// owner to the same address (the next execution's bridge) starts on an open
// connection instead of a new handshake. Parked connections are bounded per
// address and in age, and a connection is only handed out after a look at
// its socket shows nothing arrived on it since: no byte, no end, no error.
class UpstreamConnections : public QObject {
 public:
  static constexpr int keptLimit = 2;  // idle ones per address, kept or parked
  static constexpr std::chrono::seconds idleLimit{30};
  static constexpr qsizetype drainLimit = 256 * 1024;
  static constexpr std::chrono::milliseconds drainTime{2000};

  // The owner's (made on first use).
  static UpstreamConnections* of(QObject* owner);
  // Parks the idle connections of `owner`'s, if it has one; on its thread.
  static void park(QObject* owner);
  // Connections parked in the process now, to any address.
  static int parkedCount();
  // The time source of the idle limit, for tests; null for the system's.
  static void setIdleClock(Clock* clock);

  ~UpstreamConnections() override;

  // A kept or parked connection to `address`, now this owner's and no longer
  // idle; null when none is.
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
  struct Kept {
    QPointer<QAbstractSocket> socket;
    std::chrono::steady_clock::time_point since;
  };
  explicit UpstreamConnections(QObject* owner);
  void drop(QAbstractSocket* socket);
  void parkAll();

  QMultiHash<QByteArray, Kept> idle_;
};

}  // namespace sylvarin
