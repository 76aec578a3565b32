#pragma once

#include "cloud/cloud_client.h"
#include "platform/clock.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <qcorotask.h>

#include <memory>
#include <optional>

namespace sylvarin {

struct SkillsSection;

// One skill of the service, kept whole: members the program does not read
// travel back unchanged, and "revision" stays the JSON value received.
struct LibrarySkill {
  QJsonObject fields;

  // The text under `key`; empty when missing or not text.
  QString text(const QString& key) const;
  QString id() const { return text(QStringLiteral("id")); }
  QString name() const { return text(QStringLiteral("name")); }
  QString description() const { return text(QStringLiteral("description")); }
  QString instructions() const { return text(QStringLiteral("instructions")); }
  // "General" when missing or not text.
  QString group() const;
  // A core skill: "kind" is "builtin".
  bool core() const { return fields.value(QStringLiteral("kind")) == QJsonValue(QStringLiteral("builtin")); }
  // "customized" is the Boolean true.
  bool customized() const { return fields.value(QStringLiteral("customized")) == QJsonValue(true); }
  bool hasRevision() const { return fields.contains(QStringLiteral("revision")); }

  friend bool operator==(const LibrarySkill& a, const LibrarySkill& b) { return a.fields == b.fields; }
};

// The skills library of one session: the account's core and custom skills,
// one editor over them, and the three operations (read the list, save,
// restore a core skill). Main thread only. The operations never throw; their
// failures end in `error()`. At most one runs at a time (`loading`, `busy`),
// and a list read whose generation was overtaken changes nothing.
//
// Held by shared pointer: AppState keeps one per session and a page keeps its
// own, so that a sign-out never frees a library a view still shows.
class SkillsLibrary : public QObject, public std::enable_shared_from_this<SkillsLibrary> {
  Q_OBJECT

 public:
  // `clock`: the waits between a save's attempts after a passing fault; with
  // none, a save asks once.
  explicit SkillsLibrary(std::shared_ptr<Cloud> cloud, Clock* clock = nullptr, QObject* parent = nullptr);

  const std::shared_ptr<Cloud>& cloud() const { return cloud_; }
  const QList<LibrarySkill>& rows() const { return rows_; }
  // rows() as the list shows them without a search (skillsListing(rows(),
  // {})), kept with the rows: a read sorts and groups thousands of skills
  // away from the main thread, with the reply's checks.
  const QList<SkillsSection>& listing() const { return *listing_; }
  const std::optional<LibrarySkill>& selected() const { return selected_; }
  const QString& name() const { return name_; }
  const QString& description() const { return description_; }
  const QString& instructions() const { return instructions_; }
  const QString& group() const { return group_; }
  bool loading() const { return loading_; }
  bool busy() const { return busy_; }
  bool creating() const { return creating_; }
  const QString& error() const { return error_; }
  const QString& notice() const { return notice_; }
  const QUuid& requestID() const { return requestID_; }
  const QString& newID() const { return newID_; }

  // The view's expanded group keys ("core:<group>", "custom:<group>").
  QSet<QString>& expandedGroups() { return expandedGroups_; }

  void setName(const QString& value);
  void setDescription(const QString& value);
  void setInstructions(const QString& value);
  void setGroup(const QString& value);

  // Opens `skill` in the editor, or starts a new skill with none.
  void select(const std::optional<LibrarySkill>& skill);
  bool dirty() const;
  bool valid() const;
  // Why the edited skill cannot be saved as it is (a field left empty or
  // over its limit, with its length and the limit), in a sentence that says
  // what to do; empty while it can be.
  // `instructionsEditable` false: the instructions are only shown (too long
  // to edit), so the owner cannot shorten them here.
  QString invalidReason(bool instructionsEditable = true) const;

  QCoro::Task<> load();
  QCoro::Task<> save();
  QCoro::Task<> reset();

  static inline const QString generalGroup = QStringLiteral("General");
  static constexpr int nameLimit = 80;
  static constexpr int descriptionLimit = 500;
  static constexpr int groupLimit = 80;
  static constexpr int customInstructionsLimit = 8000;
  static constexpr int coreInstructionsLimit = 80000;

 signals:
  void changed();

 private:
  void replaceRow(const LibrarySkill& skill);

  std::shared_ptr<Cloud> cloud_;
  Clock* clock_ = nullptr;
  QList<LibrarySkill> rows_;
  std::shared_ptr<const QList<SkillsSection>> listing_;
  QSet<QString> expandedGroups_;
  std::optional<LibrarySkill> selected_;
  QString name_;
  QString description_;
  QString instructions_;
  QString group_ = generalGroup;
  bool loading_ = false;
  bool busy_ = false;
  bool creating_ = false;
  QString error_;
  QString notice_;
  QUuid requestID_ = QUuid::createUuid();
  QString newID_;
};

}  // namespace sylvarin
