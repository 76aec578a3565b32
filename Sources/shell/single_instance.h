#pragma once

#include <QObject>
#include <QString>

#include <chrono>

class QLocalServer;

namespace sylvarin {

// One running application per user session: the first launch listens on a
// local socket in the user's runtime folder; a later launch asks it to come
// to the front ("reopen") and ends.
//
// Which launch is the first is decided by an advisory lock beside the socket,
// held for the life of the process, not by who listens first: two launches
// at the same moment both find nobody listening, and the socket's name can
// be taken (and a stale one removed) only by the lock's holder, so the other
// can never remove the first one's socket and run beside it.
class SingleInstance : public QObject {
  Q_OBJECT

 public:
  explicit SingleInstance(QString name = defaultName(), QObject* parent = nullptr);
  ~SingleInstance() override;

  static QString defaultName();

  // Tells a running instance to reopen; true when one took the message.
  bool activateRunning() const;
  // Takes the lock and starts listening; false when another process holds
  // the lock or the name cannot be taken.
  bool listen();

  enum class Claim {
    first,       // this process holds the lock and listens: it runs
    handedOver,  // a running instance took the reopen message: this one ends
    notReached,  // another holds the lock but did not answer within the patience: end
  };
  // The launch's decision. Until the patience runs out, a launch that finds
  // the lock held keeps trying to hand over (the first may not listen yet)
  // and to take the lock (the first may be ending).
  Claim claim(std::chrono::milliseconds patience = std::chrono::seconds(10));

 signals:
  void reopenRequested();

 private:
  bool lock();

  QString name_;
  QLocalServer* server_ = nullptr;
  int lock_ = -1;
};

}  // namespace sylvarin
