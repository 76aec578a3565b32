#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace sylvarin {

enum class Page { Graph, Tasks, Mail, Calendar, LinkedIn, Settings, Chat };

// Who a notice belongs to. A notice lives as long as the state its owner
// reported: the owner's own report that the state is gone clears it, and no
// other owner's does.
//  - Queue: the local executor's queue (a leftover execution, a claim
//    refused, a run held for review, a pass that could not go on).
//  - Connection: the agent's connection (a connect that failed).
//  - Worker: the desktop worker's heartbeat (the service not heard, the
//    worker switched off there).
//  - Session: the sign-in and the account's session.
//  - Program: the rest of the program's own state (a keyring that keeps
//    nothing, a folder that could not be shown).
//  - OnPage: one page's read or action; shown only on that page.
//  - Run: one execution; shown only with its own conversation.
struct NoticeOwner {
  enum class Kind { Queue, Connection, Worker, Session, Program, OnPage, Run };
  Kind kind = Kind::Program;
  Page page = Page::Graph;  // OnPage only
  QString run;              // Run only: the execution's id

  static NoticeOwner queue() { return {Kind::Queue, Page::Graph, {}}; }
  static NoticeOwner connection() { return {Kind::Connection, Page::Graph, {}}; }
  static NoticeOwner worker() { return {Kind::Worker, Page::Graph, {}}; }
  static NoticeOwner session() { return {Kind::Session, Page::Graph, {}}; }
  static NoticeOwner program() { return {Kind::Program, Page::Graph, {}}; }
  static NoticeOwner onPage(Page page) { return {Kind::OnPage, page, {}}; }
  static NoticeOwner ofRun(const QString& id) { return {Kind::Run, Page::Graph, id}; }

  // Shown in the window's banner whatever page is open.
  bool wholeProgram() const { return kind != Kind::OnPage && kind != Kind::Run; }
  bool operator==(const NoticeOwner& other) const {
    if (kind != other.kind) return false;
    if (kind == Kind::OnPage) return page == other.page;
    if (kind == Kind::Run) return run == other.run;
    return true;
  }
};

struct Notice {
  NoticeOwner owner;
  // What state of the owner the notice tells of, so that the owner can end
  // one of its notices and keep another (a claim refusal ends when a claim
  // is answered again; a run held for review when it is settled). Empty
  // when the owner has one state worth telling.
  QString cause;
  QString text;
  bool operator==(const Notice& other) const = default;
};

// The notices that stand, oldest first. One per owner and cause: a newer
// report of the same state replaces the older one's words in place.
class Notices {
 public:
  // Raises `text` for `owner` under `cause`; an empty text clears it.
  void raise(const NoticeOwner& owner, const QString& text, const QString& cause = {});
  // Ends every notice of the owner, or those of one cause; whether any went.
  bool clear(const NoticeOwner& owner);
  bool clear(const NoticeOwner& owner, const QString& cause);
  // Ends the owner's notice only while it still says `text` (the state that
  // reported it is gone, a newer report of the owner stays).
  bool clearText(const NoticeOwner& owner, const QString& text);
  // Ends every notice of every run, or of every page.
  bool clearKind(NoticeOwner::Kind kind);
  // Ends the notices `shown` (a Dismiss), whichever still stand.
  bool dismiss(const QList<Notice>& shown);

  // The owner's newest notice (of `cause` when given), or empty.
  QString text(const NoticeOwner& owner) const;
  QString text(const NoticeOwner& owner, const QString& cause) const;
  bool has(const NoticeOwner& owner) const { return !text(owner).isEmpty(); }
  // What the banner shows with `page` open: the whole program's notices and
  // that page's, never a run's or another page's.
  QList<Notice> banner(std::optional<Page> page) const;
  // The banner's notices as one text, newest last, a line each.
  static QString joined(const QList<Notice>& notices);
  const QList<Notice>& all() const { return notices_; }
  bool isEmpty() const { return notices_.isEmpty(); }
  bool operator==(const Notices& other) const = default;

 private:
  QList<Notice> notices_;
};

}  // namespace sylvarin
