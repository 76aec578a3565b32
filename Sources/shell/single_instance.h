#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace sylvarin {

// One running application per user session: the first launch listens on a
// local socket in the user's runtime folder; a later launch asks it to come
// to the front ("reopen") and ends.
class SingleInstance : public QObject {
  Q_OBJECT

 public:
  explicit SingleInstance(QString name = defaultName(), QObject* parent = nullptr);
  ~SingleInstance() override;

  static QString defaultName();

  // Tells a running instance to reopen; true when one took the message.
  bool activateRunning() const;
  // Starts listening; false when the name cannot be taken.
  bool listen();

 signals:
  void reopenRequested();

 private:
  QString name_;
  QLocalServer* server_ = nullptr;
};

}  // namespace sylvarin
