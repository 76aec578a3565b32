#pragma once

#include "calendar/native_meeting_requests.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace sylvarin {

class Cloud;

// The model behind one "Organize a meeting" sheet: where the entity's meeting
// work stands, the owner's note, the proposal under review, and the owner's
// three requests (propose, answer the work's question, book) sent behind
// their receipts. Held by std::shared_ptr by the sheet and by its running
// tasks; results of work overtaken by a newer reservation or edit (a changed
// generation) or by a session change (isCurrent false) are dropped.
class MeetingOrganizer : public QObject, public std::enable_shared_from_this<MeetingOrganizer> {
  Q_OBJECT

 public:
  struct Submission {
    QString kind;
    QByteArray details;
    QUuid generation;
    QString worker;
    QString connection;
  };

  MeetingOrganizer(std::shared_ptr<Cloud> cloud, QString account, QString entity);

  const std::shared_ptr<Cloud>& cloud() const { return cloud_; }
  const QString& account() const { return account_; }
  const QString& entity() const { return entity_; }
  const QJsonObject& saved() const { return saved_; }
  const std::optional<QJsonObject>& preparation() const { return preparation_; }
  const std::optional<QJsonObject>& review() const { return review_; }
  const std::optional<QJsonObject>& question() const { return question_; }
  const QJsonObject& calendar() const { return calendar_; }
  const std::optional<NativeMeetingIntent>& pending() const { return pending_; }
  const QString& jobID() const { return jobID_; }
  const QString& jobState() const { return jobState_; }
  const QJsonObject& nativeTarget() const { return nativeTarget_; }
  bool busy() const { return busy_; }
  const QString& error() const { return error_; }
  const QString& note() const { return note_; }
  bool edited() const { return edited_; }
  bool editing() const { return editing_; }
  const QUuid& generation() const { return generation_; }
  const QString& reviewID() const { return reviewID_; }
  // The followed work is under way: queued, running or stopping.
  bool active() const;

  // What the sheet writes.
  void setNote(const QString& note);
  void setBusy(bool busy);
  void setError(const QString& error);
  // An applied edit: the new review, edited, no longer editing, no error.
  void applyReview(const QJsonObject& review);
  void cancelEditing();
  // Drops the results and releases of everything in flight (the sheet went).
  void renewGeneration() { generation_ = QUuid::createUuid(); }

  QCoro::Task<> load(std::function<bool()> isCurrent);
  void beginEditing();
  QJsonObject details(const QString& kind) const;
  Submission reserve(const QString& kind);
  QCoro::Task<std::optional<QString>> submit(Submission submission, QJsonObject target,
                                             std::function<bool()> canSubmit, std::function<bool()> isCurrent);

  // The one-segment path piece of an id from a document; refuses ids that no
  // encoding keeps one segment (empty, "." and "..").
  static QString segment(const QString& id);

 signals:
  void changed();

 private:
  static QCoro::Task<QJsonObject> getObject(std::shared_ptr<Cloud> cloud, QString path);

  std::shared_ptr<Cloud> cloud_;
  QString account_;
  QString entity_;
  QJsonObject saved_;
  std::optional<QJsonObject> preparation_;
  std::optional<QJsonObject> review_;
  std::optional<QJsonObject> question_;
  QJsonObject calendar_;
  std::optional<NativeMeetingIntent> pending_;
  QString jobID_;
  QString jobState_;
  QJsonObject nativeTarget_;
  bool busy_ = false;
  QString error_;
  QString note_;
  bool edited_ = false;
  bool editing_ = false;
  QUuid generation_ = QUuid::createUuid();
  QString reviewID_;
};

}  // namespace sylvarin
