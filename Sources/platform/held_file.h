#pragma once

#include "platform/promise.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace sylvarin {

// A small file of ours that the main thread reads, changes and saves in one
// synchronous step (a receipt list, the drafts), written by a worker so that
// the window never waits on the disk.
//
// A change takes effect in this process at once: from the call on, readers
// of the file take its content from here (held()) and not from the disk, so
// the next read-modify-write starts from it and no change is lost to a write
// still under way. One worker thread writes every held file: the changes of
// one file reach the disk in the order they were made, and those that pile
// up while the worker is busy are written together, the latest only (so a
// crash keeps a prefix of that file's changes). Across files, only a change
// already on the disk is known to come before another: a caller whose next
// step relies on one file's change being durable awaits it (below). Once
// what was handed over is on the disk, held() is empty again and readers
// read the disk as before.
//
// The promise a change returns settles when its content (or a later one of
// the same file) is on the disk: a caller whose next step needs the change
// durable (a receipt before the request it guards) awaits it first. A write
// that fails rejects it with the writer's own exception, and with it every
// change of that file not yet on the disk: they are dropped, the file stays
// as it was on the disk, and readers see that again; nothing of that file is
// written until the main thread has seen the failure.
//
// Main thread only, but for the writers, which run on the worker. Every
// change is written before the application object ends (its quit waits for
// them); after that, a change is written where it is made.
class HeldFile {
 public:
  // A file's content; nothing when there is no file.
  using Content = std::optional<QByteArray>;
  // Runs on the worker: puts `content` in place atomically and durably (or
  // removes the file durably), throwing on every failure.
  using Writer = std::function<void(const Content& content)>;

  // The process's one held file at `path` (an absolute path); made at the
  // first use, it lives as long as the process.
  static HeldFile& at(const QString& path);

  // The content handed over and not yet known to be on the disk: what a
  // reader of this file takes instead of the disk's. Nothing when the disk
  // holds the latest.
  std::optional<Content> held() const;

  // Makes `content` the file's at once and queues its write by `writer`.
  [[nodiscard]] Promise<void> change(Content content, Writer writer);

  // Settles once the latest change handed over is on the disk (at once when
  // none is pending): for a caller that relies on a content it read here.
  [[nodiscard]] Promise<void> written() const;

  // Blocks until every change handed over so far is written or failed, and
  // settles their promises: for the end of the process and for tests. A wait
  // on the disk: never from what the window does for the user.
  void flush();
  static void flushAll();

  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

 private:
  explicit HeldFile(QString path);
  ~HeldFile();
  void runWrite();
  void acknowledge();

  struct Shared;
  const QString path_;
  Shared* shared_;
  // Main thread only.
  std::optional<Content> held_;
  quint64 handed_ = 0;
  struct Waiter {
    quint64 ticket;
    Promise<void> promise;
  };
  std::vector<Waiter> waiters_;
};

}  // namespace sylvarin
