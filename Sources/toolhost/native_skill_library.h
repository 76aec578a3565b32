#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace sylvarin {

// One execution's view of the account's skills: the current catalog and the
// snapshot the claimed task accepted, and the skills that must be read
// before business work. Immutable once built.
class NativeSkillLibrary {
 public:
  static inline const QString varrowsWork = QStringLiteral("builtin:varrows-work");
  static inline const QString codexWork = QStringLiteral("builtin:codex-work");

  // `catalog` holds its rows under "skills" (a non-empty array); `accepted`
  // is the claim's "selected" rows. A malformed or repeated row, or a
  // required skill found nowhere, throws VezivudMCPError::invalidResponse.
  NativeSkillLibrary(const QJsonObject& catalog, const QJsonArray& accepted);

  // Names, descriptions and revisions without instruction bodies, and the
  // ids to read before business work.
  QJsonObject index() const;
  // The accepted row wins over the catalog's.
  std::optional<QJsonObject> read(const QString& id) const;
  // Ascending.
  QStringList required() const { return required_; }

  // The claim as the prompt may show it: no instruction body anywhere in its
  // skills context, no skill catalog, and for a native chat none of the
  // legacy reply and file protocols.
  static QJsonObject claimView(const QJsonObject& claim, bool nativeChat);

  // The service definitions of `offer` that a skill's instructions mention by
  // full name or by the name without "vezivud_", in offer order.
  static QJsonArray referencedTools(const QJsonObject& row, const QList<QJsonObject>& offer);

 private:
  QMap<QString, QJsonObject> rows_;
  QMap<QString, QJsonObject> accepted_;
  QStringList required_;
};

}  // namespace sylvarin
