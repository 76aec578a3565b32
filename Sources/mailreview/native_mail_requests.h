#pragma once

#include "mailreview/native_mail_intent.h"
#include "platform/promise.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace sylvarin {

class Cloud;

// The account's crash-safe store of Mail requests for the local worker
// ("native-mail-requests.json", request key -> intent). An intent is on disk
// before its request leaves and goes only when a receipt echoing its id came
// back. Main thread only: each read-modify-write has no wait between its load
// and its save, which is what keeps entries of different keys from being lost
// without a lock. A save is the file's for every later load at once and on
// the disk once its promise settles (PrivateJSONFile::hold).
namespace NativeMailRequests {

inline const QString fileName = QStringLiteral("native-mail-requests.json");
inline constexpr qsizetype maximumBytes = 1048576;
inline constexpr qsizetype maximumEntries = 1000;
inline constexpr int maximumCommentLength = 2000;

using Requests = QMap<QString, NativeMailIntent>;

// The saved requests; none without a file. The file is read by the owner-only
// reader: a refused or oversized file is VozaError::invalidResponse, text that
// is not JSON the parser's own error (JsonError), and any other shape or an
// entry that breaks the rules "The saved Mail requests need review.".
Requests load(const QString& account);
// Writes the whole dictionary ("{}" when empty) through the crash-safe
// private writer, after the same rules.
[[nodiscard]] Promise<void> save(const Requests& requests, const QString& account);
// The rules both apply.
void validate(const Requests& requests);
bool entryIsValid(const QString& key, const NativeMailIntent& intent);
// The bytes `save` writes.
QByteArray encode(const Requests& requests);

// Where a request has got to, for tests that stop the program there: "saved"
// once the new intent is on disk, "replied" once an echoing reply is in hand
// and before the settling write, "settled" after it.
using StepObserver = std::function<void(const QString& step)>;

// Sends `intent` (or the intent already saved under its key, unchanged) and
// returns the accepted receipt. `canSubmit` says whether the target is still
// the current one, `isCurrent` whether the caller still belongs to the
// session that started the request; both run on the main thread.
QCoro::Task<QJsonObject> perform(NativeMailIntent intent, std::optional<QJsonObject> target,
                                 std::shared_ptr<Cloud> cloud, QString account, std::function<bool()> canSubmit,
                                 std::function<bool()> isCurrent, StepObserver observer = {});

// A saved intent that can never be sent again: it names a local connection
// other than the verified one, and every reconnection mints a new one. (A
// stop carries no connection and stays retryable; without a verified
// connection nothing can be told.)
bool isStranded(const NativeMailIntent& intent, const std::optional<QString>& verifiedConnection);
// Removes such an intent, once the owner confirmed it, so that new requests
// and "Allow Mail access" can go on. Refused unless it is still stranded and
// still the one saved under its key (same id); the file is otherwise left
// untouched. What the service made of the request is not asked: the owner
// was told the outcome is unknown.
[[nodiscard]] Promise<void> discard(const NativeMailIntent& intent, const std::optional<QString>& verifiedConnection,
                                    const QString& account);

}  // namespace NativeMailRequests
}  // namespace sylvarin
