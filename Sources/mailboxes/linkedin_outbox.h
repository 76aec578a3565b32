#pragma once

#include "platform/promise.h"

#include <QList>
#include <QString>

#include <optional>

namespace sylvarin::LinkedInOutbox {

// One message sent from the LinkedIn page, recorded before it is posted.
struct Receipt {
  QString id;            // 36-character UUID text; the same id goes with the post
  QString connection;    // the LinkedIn account at the service
  QString conversation;  // the LinkedIn conversation
  QString text;          // the message while pending; empty once settled
  QString state;         // "pending", "sent" or "reviewed"

  friend bool operator==(const Receipt&, const Receipt&) = default;
};

inline constexpr qsizetype maximumBytes = 2097152;
inline constexpr int maximumReceipts = 1024;
inline constexpr int keptSettled = 256;
inline constexpr int maximumCharacters = 8000;
inline const QString fileName = QStringLiteral("linkedin-outbox.json");

// Every operation reads the whole file again and throws SylvarinError with
// the owner-facing sentence (or the platform's error for a failing account
// directory). An unreadable file is never written: begin and settle fail at
// their first step until it is repaired or removed outside the program.
//
// The operations are synchronous and meant for the main thread, which
// serialises them within one process; a second process on the same account
// cannot run, because the shell's single-instance guard hands every further
// launch to the running one. So the file needs no lock of its own. A change
// is the file's for every later operation at once and on the disk once its
// promise settles (PrivateJSONFile::holdCrashSafely): the message is posted
// only after that.

// The path of the account's outbox file (creating the account directory).
QString filePath(const QString& account);

// The receipts in file order; empty when there is no file.
QList<Receipt> load(const QString& account);

// The first pending receipt of that connection and conversation.
std::optional<Receipt> unresolved(const QString& account, const QString& connection, const QString& conversation);

// Records a new pending receipt (fresh lowercase id) and returns it. The
// caller trims the text; it is counted as given.
struct Begun {
  Receipt receipt;
  Promise<void> durable;
};
[[nodiscard]] Begun begin(const QString& account, const QString& connection, const QString& conversation, const QString& text);

// Marks the stored receipt with the same id, connection, conversation and
// text "reviewed" or "sent", empties its text, keeps the last 256 settled
// receipts by file position and writes the file.
[[nodiscard]] Promise<void> settle(const Receipt& receipt, const QString& account, bool reviewed);

// Whether `text` is a UUID in its 36-character hyphenated form, either case.
bool isReceiptId(const QString& text);

}  // namespace sylvarin::LinkedInOutbox
