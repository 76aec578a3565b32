#pragma once

#include <QNetworkReply>
#include <QObject>
#include <QPointer>

#include <coroutine>
#include <memory>
#include <vector>

namespace sylvarin {

// Steps of reading a network reply as it arrives, shared by the clients that
// stream their replies.

// Resumes the awaiting coroutine at the reply's next sign of life: its head,
// more body, its end, or its destruction. Exactly once per await.
class ReplyProgress {
 public:
  explicit ReplyProgress(QNetworkReply* reply) : reply_(reply) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    auto links = std::make_shared<std::vector<QMetaObject::Connection>>();
    auto fired = std::make_shared<bool>(false);
    auto resume = [handle, links, fired] {
      if (*fired) return;
      *fired = true;
      for (const QMetaObject::Connection& link : *links) QObject::disconnect(link);
      handle.resume();
    };
    links->push_back(QObject::connect(reply_, &QNetworkReply::metaDataChanged, resume));
    links->push_back(QObject::connect(reply_, &QNetworkReply::readyRead, resume));
    links->push_back(QObject::connect(reply_, &QNetworkReply::finished, resume));
    links->push_back(QObject::connect(reply_, &QObject::destroyed, resume));
  }
  void await_resume() const noexcept {}

 private:
  QNetworkReply* reply_;
};

// Ends the transfer on every way out, so no connection keeps streaming into a
// dropped request: the reply is freed from the event loop (never inside one
// of its own signals), and freeing a running reply cancels its transfer. An
// abort() here could race the network thread's own end of a refused reply,
// which Qt reports as an error set twice.
class TransferGuard {
 public:
  explicit TransferGuard(QNetworkReply* reply) : reply_(reply) {}
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;
  ~TransferGuard() {
    if (reply_) reply_->deleteLater();
  }

 private:
  QPointer<QNetworkReply> reply_;
};

}  // namespace sylvarin
