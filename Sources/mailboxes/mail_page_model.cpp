/*
 * Turns the chosen mailbox, folder, search and selection into requests to the mail service and
 * publishes the results through changed(). discover() reads the accounts and picks the first one;
 * the setters then spawn load() for the message list or open() for a thread, and both read their
 * page through fetch(). Each coroutine may outlive the model or the choice it was started for. It
 * therefore checks a weak pointer after a wait before touching members, and load() and open() also
 * compare the generation and choices they copied beforehand.
 */
#include "mailboxes/mail_page_model.h"

#include "cloud/background_call.h"
#include "cloud/error_description.h"
#include "cloud/query_path.h"
#include "cloud/service_rows.h"
#include "platform/spawn.h"
#include "ui/utf8_size.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QUrl>

namespace sylvarin {

namespace {

// Mailboxes and listed messages are chosen by id; a thread's messages are
// only read.
QList<CloudRecord> objectsOf(const QJsonValue& value, RowId rule = RowId::present) {
  // A value that serviceRows() yields nothing for becomes an empty list, so the callers treat it
  // like a reply without entries and report no error.
  const std::optional<ServiceRows> rows = serviceRows(value, rule);
  return rows ? rows->rows : QList<CloudRecord>();
}

// Reading a body out of its reply copies it whole: for a body of megabytes
// that is a stall, so the thread's bodies are read on a worker, once, and
// the views share them. Made outside any coroutine (GCC 12 miscompiles
// captures of lambdas made inside one).
struct Bodies {
  // The two lists run in parallel: sizes[i] belongs to texts[i].
  QStringList texts;
  QList<qint64> sizes;
};
QCoro::Task<Bodies> bodiesInBackground(QList<CloudRecord> messages) {
  // The closure owns its own list, so the worker never reaches into the model, which may change or
  // go away meanwhile.
  return callInBackground([messages = std::move(messages)] {
    Bodies bodies;
    bodies.texts.reserve(messages.size());
    bodies.sizes.reserve(messages.size());
    for (const CloudRecord& message : messages) {
      bodies.texts.append(MailPageModel::bodyText(message));
      bodies.sizes.append(LongText::utf8Size(bodies.texts.constLast()));
    }
    return bodies;
  });
}

// No match is a normal result, for instance before the accounts have arrived; the mailbox then
// counts as not Gmail and gets the default folders.
std::optional<CloudRecord> chosenAccount(const QList<CloudRecord>& accounts, const QString& mailbox) {
  for (const CloudRecord& account : accounts)
    if (account.id() == mailbox) return account;
  return std::nullopt;
}

}  // namespace

MailPageModel::MailPageModel(std::shared_ptr<Cloud> cloud, QObject* parent) : QObject(parent), cloud_(std::move(cloud)) {}

bool MailPageModel::isGmail(const QList<CloudRecord>& accounts, const QString& mailbox) {
  const auto account = chosenAccount(accounts, mailbox);
  return account && account->fields.value(QStringLiteral("provider")) == QJsonValue(QStringLiteral("google"));
}

QStringList MailPageModel::foldersOf(const QList<CloudRecord>& accounts, const QString& mailbox) {
  QStringList folders{QStringLiteral("inbox"), QStringLiteral("sent"), QStringLiteral("all")};
  if (const auto account = chosenAccount(accounts, mailbox)) {
    const QJsonValue value = account->fields.value(QStringLiteral("folders"));
    if (value.isArray()) {
      QStringList names;
      // The account's list replaces the defaults only as a whole: ["inbox", 5] has one entry that
      // is not text, so the three defaults stay. An empty array passes and leaves no folders but
      // the drafts that may be added below.
      bool strings = true;
      for (const QJsonValue& name : value.toArray()) {
        if (!name.isString()) strings = false;
        names.append(name.toString());
      }
      if (strings) folders = names;
    }
  }
  if (isGmail(accounts, mailbox)) folders.append(QStringLiteral("drafts"));
  return folders;
}

QString MailPageModel::folderTitle(const QString& folder) {
  if (folder == u"inbox") return QStringLiteral("Inbox");
  if (folder == u"sent") return QStringLiteral("Sent");
  if (folder == u"all") return QStringLiteral("All mail");
  if (folder == u"drafts") return QStringLiteral("Drafts");
  // Each run between white space: its first letter upper case, the rest lower.
  QString title;
  // True at the start and after white space only, so "my-old MAIL" becomes "My-old Mail": the
  // hyphen does not begin a new word.
  bool start = true;
  for (const QChar c : folder) {
    if (c.isSpace()) {
      title += c;
      start = true;
    } else {
      title += start ? c.toUpper() : c.toLower();
      start = false;
    }
  }
  return title;
}

QString MailPageModel::recipients(const CloudRecord& message) {
  const QJsonValue to = message.fields.value(QStringLiteral("to"));
  if (to.isString()) return to.toString();
  if (!to.isArray()) return {};
  QStringList names;
  // Entries that are not text are skipped, so ["a", 3, "b"] gives "a, b".
  for (const QJsonValue& name : to.toArray())
    if (name.isString()) names.append(name.toString());
  return names.join(QStringLiteral(", "));
}

QString MailPageModel::copies(const CloudRecord& message) { return message[QStringLiteral("cc")]; }

QString MailPageModel::bodyText(const CloudRecord& message) {
  const QString body = message[QStringLiteral("body")];
  return body.isEmpty() ? message[QStringLiteral("text")] : body;
}

bool MailPageModel::opensOriginal(const QString& webUrl) {
  // The scheme as written: QUrl lower-cases it, and "HTTPS://" opens nothing.
  if (!webUrl.startsWith(QStringLiteral("https:"))) return false;
  const QUrl url(webUrl, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != u"https") return false;
  static const QStringList hosts{QStringLiteral("mail.google.com"), QStringLiteral("outlook.live.com"),
                                 QStringLiteral("outlook.office.com"), QStringLiteral("outlook.office365.com")};
  // The whole host must equal an entry: "x.mail.google.com" is refused. The encoded form puts a
  // host with non-ASCII letters into its ASCII spelling before the comparison.
  return hosts.contains(url.host(QUrl::FullyEncoded));
}

void MailPageModel::setMailbox(const QString& mailbox) {
  if (mailbox == mailbox_) return;
  mailbox_ = mailbox;
  // Renewed before the new load starts, so that load copies the new value while replies to earlier
  // requests no longer match and are dropped.
  generation_ = QUuid::createUuid();
  thread_.clear();
  threadBodies_.clear();
  threadBodySizes_.clear();
  selected_.reset();
  emit changed();
  spawn(load(false));
}

void MailPageModel::setFolder(const QString& folder) {
  if (folder == folder_) return;
  folder_ = folder;
  generation_ = QUuid::createUuid();
  thread_.clear();
  threadBodies_.clear();
  threadBodySizes_.clear();
  selected_.reset();
  emit changed();
  // Drafts have no message list here; load() would return at once for that folder.
  if (folder_ != u"drafts") spawn(load(false));
}

void MailPageModel::setSelected(const std::optional<QString>& selected) {
  if (selected == selected_) return;
  selected_ = selected;
  emit changed();
  // The generation stays as it is, so a list load under way remains valid. open() compares the
  // selection itself to drop a thread that is no longer chosen, and returns at once when nothing
  // is selected.
  spawn(open(false));
}

void MailPageModel::setSearch(const QString& search) {
  if (search == search_) return;
  search_ = search;
  emit changed();
}

void MailPageModel::submitSearch() { spawn(load(false)); }

void MailPageModel::refresh() {
  if (folder_ == u"drafts") {
    // The model does not read drafts itself; the new id, published through draftRefresh(), tells
    // whoever shows them to read again.
    draftRefresh_ = QUuid::createUuid();
    emit changed();
    return;
  }
  spawn(load(false));
}

// Lists and choices stay as they are. Changing the generation makes a waiting load() or open()
// discard its page, and fetch() keep its failure to itself.
void MailPageModel::hidden() { generation_ = QUuid::createUuid(); }

QCoro::Task<> MailPageModel::discover() {
  QPointer<MailPageModel> self(this);
  // The local copy keeps the client alive for the whole wait, even if the model and its own
  // pointer are destroyed.
  const std::shared_ptr<Cloud> cloud = cloud_;
  std::exception_ptr failure;
  QJsonObject reply;
  try {
    const QString path = QStringLiteral("/api/mail/accounts");
    reply = co_await cloud->json(path);
  } catch (...) {
    // Carrying the failure out of the handler lets the single check of self below cover both
    // outcomes before any member is touched.
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    error_ = describeError(failure);
    emit changed();
    co_return;
  }
  accounts_ = objectsOf(reply.value(QStringLiteral("accounts")));
  emit changed();
  // The accounts are already stored, so gmail() and folders() fit the new mailbox when it is
  // announced. If the first id is the current mailbox, nothing is reloaded; without accounts the
  // id is empty and load() sends nothing.
  setMailbox(accounts_.isEmpty() ? QString() : accounts_.first().id());
}

QCoro::Task<std::optional<QJsonObject>> MailPageModel::fetch(QString path, QUuid generation) {
  QPointer<MailPageModel> self(this);
  const std::shared_ptr<Cloud> cloud = cloud_;
  std::exception_ptr failure;
  QJsonObject reply;
  try {
    reply = co_await cloud->json(path);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return std::nullopt;
  if (failure) {
    // A failure from an earlier mailbox or folder must not appear over the current one, though the
    // caller still gets no page.
    if (generation_ == generation) {
      error_ = describeError(failure);
      emit changed();
    }
    co_return std::nullopt;
  }
  co_return reply;
}

QCoro::Task<> MailPageModel::load(bool more) {
  if (mailbox_.isEmpty() || folder_ == u"drafts") co_return;
  QPointer<MailPageModel> self(this);
  // These copies record what the request was made for; the members may differ once the reply
  // arrives.
  const QUuid generation = generation_;
  const QString mailbox = mailbox_;
  const QString folder = folder_;
  const QString path = queryPath(QStringLiteral("/api/mail/messages"), {{QStringLiteral("account"), mailbox},
                                                                        {QStringLiteral("cursor"), more ? cursor_ : QString()},
                                                                        {QStringLiteral("folder"), folder},
                                                                        {QStringLiteral("q"), search_}});
  const std::optional<QJsonObject> page = co_await fetch(path, generation);
  if (!self || !page) co_return;
  const QJsonObject& reply = *page;
  if (generation_ != generation || mailbox_ != mailbox || folder_ != folder) co_return;
  const QList<CloudRecord> items = objectsOf(reply.value(QStringLiteral("items")));
  // A following page extends the list, while a first page replaces it, so a refresh does not show
  // messages twice.
  if (more)
    messages_.append(items);
  else
    messages_ = items;
  const QJsonValue next = reply.value(QStringLiteral("next"));
  // An empty cursor means the service named no further page.
  cursor_ = next.isString() ? next.toString() : QString();
  error_.clear();
  emit changed();
}

QCoro::Task<> MailPageModel::open(bool more) {
  if (!selected_) co_return;
  QPointer<MailPageModel> self(this);
  const QUuid generation = generation_;
  const QString mailbox = mailbox_;
  const QString selected = *selected_;
  const QString path = queryPath(QStringLiteral("/api/mail/thread"),
                                 {{QStringLiteral("account"), mailbox},
                                  {QStringLiteral("cursor"), more ? threadCursor_ : QString()},
                                  {QStringLiteral("message"), selected}});
  const std::optional<QJsonObject> page = co_await fetch(path, generation);
  if (!self || !page) co_return;
  const QJsonObject& reply = *page;
  if (generation_ != generation || mailbox_ != mailbox || selected_ != selected) co_return;
  const QList<CloudRecord> items = objectsOf(reply.value(QStringLiteral("items")), RowId::any);
  QCoro::Task<Bodies> reading = bodiesInBackground(items);
  Bodies bodies = co_await std::move(reading);
  if (!self) co_return;
  // Reading the bodies is a second wait, during which the selection can change again, so the check
  // made after the fetch has to be repeated.
  if (generation_ != generation || mailbox_ != mailbox || selected_ != selected) co_return;
  if (more) {
    // The messages, bodies and sizes change together with no wait between them, so one index means
    // the same message in all three lists whenever changed() is received.
    thread_.append(items);
    threadBodies_.append(std::move(bodies.texts));
    threadBodySizes_.append(std::move(bodies.sizes));
  } else {
    thread_ = items;
    threadBodies_ = std::move(bodies.texts);
    threadBodySizes_ = std::move(bodies.sizes);
  }
  const QJsonValue next = reply.value(QStringLiteral("next"));
  threadCursor_ = next.isString() ? next.toString() : QString();
  emit changed();
}

}  // namespace sylvarin
