#pragma once

#include "platform/promise.h"

#include <QByteArray>
#include <QCoroTask>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>

namespace sylvarin {

class Cloud;

// One pending meeting request: written down before it is sent, so that a
// request whose answer was lost is sent again unchanged (same id, same
// details, same local connection) instead of a second, different request.
struct NativeMeetingIntent {
  QString id;          // the request id, lowercase UUID made with the receipt
  QString entity;      // the entity's id, also the entry's key in the file
  QString kind;        // "proposal", "booking" or "answer"
  QString worker;      // the local worker it was first made for
  QString connection;  // the local connection it was first sent on
  QByteArray details;  // compact JSON object, keys sorted

  // The service path of the request. An answer's work id is one path segment
  // (an unreadable id gives the empty segment, which validation refuses
  // before anything is sent).
  QString path() const;

  friend bool operator==(const NativeMeetingIntent&, const NativeMeetingIntent&) = default;
};

// Entity id → its pending request. Iteration is in key order, the same order
// a QJsonObject of the file gives.
using NativeMeetingIntents = QMap<QString, NativeMeetingIntent>;

namespace NativeMeetingRequests {

inline constexpr qint64 maximumFileSize = 1048576;
inline constexpr int maximumEntries = 1000;
inline constexpr qsizetype maximumDetailsSize = 16000;
inline constexpr int maximumNote = 1000;
inline constexpr int maximumMessage = 2000;
inline const QString fileName = QStringLiteral("meeting-requests.json");

// The one encoding of details: compact JSON with sorted keys (QJsonObject
// keeps its keys sorted), so decoding saved details and encoding them again
// gives the same bytes.
QByteArray encodeDetails(const QJsonObject& details);

// The account's receipts; empty when the file is absent. The file must pass
// the owner-only reader (a regular file of this user, one link, mode 0600 or
// stricter, at most 1 MiB); anything else is "The local agent returned an
// invalid response." and the file stays as it is. Never writes.
NativeMeetingIntents load(const QString& account);
// Replaces the file with the whole map, crash-safely; validates first, so
// nothing is written that load would refuse. The map is the file's for every
// later load at once and on the disk once the promise settles
// (PrivateJSONFile::hold).
[[nodiscard]] Promise<void> save(const NativeMeetingIntents& intents, const QString& account);
// Throws "The saved meeting requests need review." or
// VozaError::invalidResponse for the first rule the map breaks.
void validate(const NativeMeetingIntents& intents);

// The file's content for `intents` (no validation), for tests that plant a
// file and for save.
QByteArray encode(const NativeMeetingIntents& intents);

// The points a crash test stops the process at.
enum class SubmitStep {
  receiptSaved,  // a new receipt is durable, nothing is sent yet
  replied,       // the reply arrived, the receipt is not settled yet
  settled,       // the receipt was removed (confirmed acceptance or refusal)
};
using SubmitObserver = std::function<void(SubmitStep)>;

// Sends one meeting request behind its receipt and returns the request id
// (proposal, booking) or the answered work's id (answer) once the service
// confirmed it. Takes only values, so a sheet that closes while the request
// is out does not stop the receipt from settling. `canSubmit` asks whether
// the worker registration in `target` is still the current one; `isCurrent`
// whether the caller still belongs to the signed-in session and account.
QCoro::Task<QString> submit(QString kind, QString entity, QJsonObject details, QJsonObject target,
                            std::shared_ptr<Cloud> cloud, QString account, std::function<bool()> canSubmit,
                            std::function<bool()> isCurrent, SubmitObserver observer = {});

}  // namespace NativeMeetingRequests

}  // namespace sylvarin
