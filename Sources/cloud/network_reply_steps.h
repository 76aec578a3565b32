#pragma once

#include <QIODevice>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>

#include <algorithm>
#include <coroutine>
#include <cstring>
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

// The request body as a stream that cannot be rewound. Qt sends a request a
// second time when a reused connection closes before any reply byte; with a
// body it cannot read again it reports the failure instead, so a tool call
// or an upload is never repeated behind the caller's back.
class OneShotBody final : public QIODevice {
 public:
  explicit OneShotBody(QByteArray data) : data_(std::move(data)) { open(QIODevice::ReadOnly); }
  bool isSequential() const override { return true; }
  // Never rewound: this refusal is what stops a second sending.
  bool seek(qint64) override { return false; }
  qint64 bytesAvailable() const override { return (data_.size() - offset_) + QIODevice::bytesAvailable(); }
  bool atEnd() const override { return offset_ >= data_.size() && QIODevice::bytesAvailable() == 0; }

 protected:
  qint64 readData(char* into, qint64 most) override {
    const qint64 count = std::min<qint64>(most, data_.size() - offset_);
    if (count <= 0) return offset_ >= data_.size() ? -1 : 0;
    std::memcpy(into, data_.constData() + offset_, size_t(count));
    offset_ += count;
    return count;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray data_;
  qint64 offset_ = 0;
};

}  // namespace sylvarin
