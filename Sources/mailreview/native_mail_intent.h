#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace sylvarin {

// One saved Mail request for the local worker: a review "start" or "stop"
// for a mailbox, or a "revise" of one draft. Kept in the account's request
// file until a receipt that echoes `id` settles it.
struct NativeMailIntent {
  QString id;
  QString operation;
  QString mailbox;
  QString run;
  QString worker;
  QString connection;
  QString draft;
  QString contentHash;
  QString comment;
  qint64 revision = 0;

  // "draft:<draft>" for a revise, "review:<mailbox>" otherwise.
  QString requestKey() const;

  // The ten keys ("contentHash" in camel case).
  QJsonObject toJson() const;
  // Every key required with its type; nothing for any other shape.
  static std::optional<NativeMailIntent> fromJson(const QJsonValue& value);

  // The POST body. A start or revise needs the target of the connection the
  // intent was made on; otherwise "Retry the pending Mail request using its
  // original local connection.".
  QJsonObject payload(const std::optional<QJsonObject>& target) const;
  // The path the body goes to.
  QString path() const;

  friend bool operator==(const NativeMailIntent&, const NativeMailIntent&) = default;
};

// A UUID in its 36-character 8-4-4-4-12 form, either letter case.
bool isUuidAnyCase(const QString& text);

}  // namespace sylvarin
