#pragma once

#include "mailreview/native_mail_intent.h"
#include "mailreview/native_mail_requests.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace sylvarin {

class Cloud;

// The review state of one mailbox behind its controls: the service's review
// object, the request still pending for the mailbox, and what the service
// accepted last (its run and execution). Main thread only; results are
// fenced by `generation` and the owner's currency check.
class NativeMailReview : public QObject {
  Q_OBJECT

 public:
  NativeMailReview(std::shared_ptr<Cloud> cloud, QString account, QString mailbox, QObject* parent = nullptr);

  const std::shared_ptr<Cloud>& cloud() const { return cloud_; }
  const QString& account() const { return account_; }
  const QString& mailbox() const { return mailbox_; }
  const QJsonObject& view() const { return view_; }
  const QString& error() const { return error_; }
  bool busy() const { return busy_; }
  const std::optional<NativeMailIntent>& pending() const { return pending_; }
  const QUuid& generation() const { return generation_; }
  const QString& acceptedRun() const { return acceptedRun_; }
  const QJsonObject& acceptedExecution() const { return acceptedExecution_; }

  void setError(QString text);
  void renewGeneration() { generation_ = QUuid::createUuid(); }

  // True when `view` was replaced by a fresh review object.
  QCoro::Task<bool> read(std::function<bool()> isCurrent);
  // True when the service accepted the start (`enabled`) or stop.
  QCoro::Task<bool> change(bool enabled, std::optional<QJsonObject> target, std::function<bool()> canSubmit,
                           std::function<bool()> isCurrent);

  // Tests only: where a change's request has got to.
  NativeMailRequests::StepObserver observer;

 signals:
  void changed();

 private:
  std::optional<NativeMailIntent> savedIntent() const;

  std::shared_ptr<Cloud> cloud_;
  QString account_;
  QString mailbox_;
  QJsonObject view_;
  QString error_;
  bool busy_ = false;
  std::optional<NativeMailIntent> pending_;
  QUuid generation_ = QUuid::createUuid();
  QString acceptedRun_;
  QJsonObject acceptedExecution_;
};

}  // namespace sylvarin
