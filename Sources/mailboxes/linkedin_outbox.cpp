/*
 * Keeps a record of outgoing messages as a JSON array in one file for an account, so that a
 * message whose outcome is unknown can be told from a finished one. begin appends a pending
 * receipt and hands back the promise of its write; settle later finds that receipt, changes its
 * state and thins out old settled ones. Both go through load, decode and save, so the file is the
 * shared state and no list is kept in memory between calls. Content checks throw before the write
 * starts, while a failed write is reported through the callback given to the writer.
 */
#include "mailboxes/linkedin_outbox.h"

#include "cloud/account_directory.h"
#include "cloud/private_json_file.h"
#include "cloud/sylvarin_error.h"
#include "platform/grapheme_count.h"
#include "platform/private_file.h"
#include "platform/strict_uuid.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace sylvarin::LinkedInOutbox {

namespace {

const QString unreadable =
    QStringLiteral("Saved LinkedIn delivery receipts could not be read. Their file has been preserved.");
const QString full = QStringLiteral("The saved LinkedIn delivery history is full.");

[[noreturn]] void fail(const QString& text) { throw SylvarinError::message(text); }

bool isState(const QString& state) {
  return state == u"pending" || state == u"sent" || state == u"reviewed";
}

// One bad entry rejects the whole file. Skipping it instead would drop a possibly pending receipt
// from the list, and the next save would then erase it from the disk. Keys other than the five are
// ignored here and so are lost at the next save.
QList<Receipt> decode(const QByteArray& bytes) {
  QJsonParseError parseError{};
  const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
  if (parseError.error != QJsonParseError::NoError || !document.isArray()) fail(unreadable);
  const QJsonArray array = document.array();
  // Exactly 1024 receipts pass and 1025 are refused. begin stops at the same count, so it cannot
  // grow the file past what is accepted here.
  if (array.size() > maximumReceipts) fail(unreadable);
  QList<Receipt> receipts;
  receipts.reserve(array.size());
  QSet<QString> ids;
  for (const QJsonValue& value : array) {
    if (!value.isObject()) fail(unreadable);
    const QJsonObject object = value.toObject();
    Receipt receipt;
    const std::pair<const char*, QString*> keys[] = {{"id", &receipt.id},
                                                      {"connection", &receipt.connection},
                                                      {"conversation", &receipt.conversation},
                                                      {"text", &receipt.text},
                                                      {"state", &receipt.state}};
    for (const auto& [key, field] : keys) {
      const QJsonValue v = object.value(QLatin1String(key));
      if (!v.isString()) fail(unreadable);
      *field = v.toString();
    }
    // settle takes the first receipt with a matching id, so a duplicate would make its target
    // ambiguous. Ids are compared as exact text: the same UUID in another letter case counts as a
    // different one.
    if (!isReceiptId(receipt.id) || !isState(receipt.state) || ids.contains(receipt.id)) fail(unreadable);
    ids.insert(receipt.id);
    receipts.append(std::move(receipt));
  }
  return receipts;
}

Promise<void> save(const QList<Receipt>& receipts, const QString& account) {
  QJsonArray array;
  for (const Receipt& receipt : receipts)
    array.append(QJsonObject{{QStringLiteral("id"), receipt.id},
                             {QStringLiteral("connection"), receipt.connection},
                             {QStringLiteral("conversation"), receipt.conversation},
                             {QStringLiteral("text"), receipt.text},
                             {QStringLiteral("state"), receipt.state}});
  const QByteArray data = QJsonDocument(array).toJson(QJsonDocument::Compact);
  // Checked before the write, so the old file stays in place. load applies the same limit, and a
  // larger file would be refused at the next read.
  if (data.size() > maximumBytes) fail(full);
  const QString directory = AgentRuntime::accountDirectory(account);
  // The one crash-safe writer (0600 from creation, file and directory
  // synced): a receipt that a power loss can empty would let an uncertain
  // message be written again.
  return PrivateJSONFile::holdCrashSafely(data, directory, fileName, QStringLiteral(".linkedin-outbox-"), [] {
    fail(QStringLiteral("Saved LinkedIn delivery receipts could not be written."));
  });
}

}  // namespace

// Hyphens must stand at positions 8, 13, 18 and 23, with ASCII hex digits everywhere else. The
// version and variant digits are not checked.
bool isReceiptId(const QString& text) {
  if (text.size() != 36) return false;
  for (int i = 0; i < 36; ++i) {
    const QChar c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != u'-') return false;
    } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) {
      return false;
    }
  }
  return true;
}

QString filePath(const QString& account) { return AgentRuntime::accountDirectory(account) + u'/' + fileName; }

QList<Receipt> load(const QString& account) {
  // The owner-only reader: a link, another owner, several links, group or
  // other bits or an oversized file are refused and never replaced.
  const PrivateFile file = PrivateJSONFile::readHeld(AgentRuntime::accountDirectory(account), fileName, maximumBytes);
  switch (file.status) {
    // A missing file is an empty history, which lets the first begin of an account create it.
    case PrivateFile::Status::Missing: return {};
    case PrivateFile::Status::Refused: fail(unreadable);
    case PrivateFile::Status::Read: break;
  }
  return decode(file.bytes);
}

std::optional<Receipt> unresolved(const QString& account, const QString& connection, const QString& conversation) {
  for (const Receipt& receipt : load(account))
    if (receipt.connection == connection && receipt.conversation == conversation && receipt.state == u"pending")
      return receipt;
  return std::nullopt;
}

Begun begin(const QString& account, const QString& connection, const QString& conversation, const QString& text) {
  QList<Receipt> receipts = load(account);
  // The length is counted in graphemes, so a character made of several code units counts as one.
  // Exactly 8000 passes.
  if (connection.isEmpty() || conversation.isEmpty() || text.isEmpty() || graphemeCount(text) > maximumCharacters)
    fail(QStringLiteral("Enter a message of up to 8,000 characters."));
  for (const Receipt& receipt : std::as_const(receipts))
    if (receipt.connection == connection && receipt.conversation == conversation && receipt.state == u"pending")
      fail(QStringLiteral("Check the previous message on LinkedIn before writing another."));
  // Settled receipts are thinned out in settle, not here. After a settle at most 256 of them
  // remain, so a list that then fills up to 1024 holds at least 768 pending ones.
  if (receipts.size() >= maximumReceipts) fail(full);
  Receipt receipt{randomUuidString(), connection, conversation, text, QStringLiteral("pending")};
  receipts.append(receipt);
  return Begun{receipt, save(receipts, account)};
}

Promise<void> settle(const Receipt& receipt, const QString& account, bool reviewed) {
  QList<Receipt> receipts = load(account);
  qsizetype found = -1;
  for (qsizetype i = 0; i < receipts.size(); ++i)
    if (receipts[i].id == receipt.id) {
      found = i;
      break;
    }
  // The stored text is emptied below, so a receipt returned by begin, whose text is not empty,
  // matches once. Settling it a second time fails here.
  if (found < 0 || receipts[found].connection != receipt.connection ||
      receipts[found].conversation != receipt.conversation || receipts[found].text != receipt.text)
    fail(QStringLiteral("The saved LinkedIn message changed."));
  receipts[found].state = reviewed ? QStringLiteral("reviewed") : QStringLiteral("sent");
  receipts[found].text.clear();

  // Keep the last 256 settled receipts by file position; pending ones stay.
  int settledCount = 0;
  for (const Receipt& r : std::as_const(receipts))
    if (r.state != u"pending") ++settledCount;
  // The receipt just settled is counted too. With 257 settled receipts toDrop is 1, and the one
  // nearest the front goes. That can be the one just settled, because it keeps its old position in
  // the file.
  int toDrop = settledCount - keptSettled;
  if (toDrop > 0) {
    QList<Receipt> kept;
    kept.reserve(receipts.size() - toDrop);
    for (Receipt& r : receipts) {
      // Once toDrop has counted down to 0, the remaining settled receipts are kept along with the
      // pending ones, in their old order.
      if (r.state != u"pending" && toDrop > 0) {
        --toDrop;
        continue;
      }
      kept.append(std::move(r));
    }
    receipts = std::move(kept);
  }
  return save(receipts, account);
}

}  // namespace sylvarin::LinkedInOutbox
