#pragma once

#include "ui/named_field.h"
#include "ui/once_loaded_view.h"
#include "cloud/cloud_client.h"
#include "cloud/cloud_record.h"
#include "platform/clock.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QUuid>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

namespace sylvarin {

class DayField;
class TextEntryList;

// The Communication tab: a small form (type, day, entry) above the entity's
// log entries in the service's order. An entry carries an id made here and
// kept until it was accepted, so a retry after a lost reply names the same
// entry.
class CommunicationPage : public OnceLoadedView {
  Q_OBJECT

 public:
  static constexpr int maximumEntry = 20'000;

  // `clock`: the wall clock whose reading names today (the system's when null).
  CommunicationPage(std::shared_ptr<Cloud> cloud, QString entity, const Clock* clock = nullptr,
                    QWidget* parent = nullptr);

  QCoro::Task<> load();
  QCoro::Task<> add();

  void setNote(const QString& note);
  void setChannel(const QString& channel);
  void setDay(const QString& day);

  const QList<CloudRecord>& entries() const { return entries_; }
  const QString& note() const { return note_; }
  const QString& channel() const { return channel_; }
  const QString& day() const { return day_; }
  const QString& error() const { return error_; }
  bool saving() const { return saving_; }
  const QString& receipt() const { return receipt_; }
  bool canAdd() const;

  QPushButton* addButton() const { return add_; }
  QComboBox* typePicker() const { return type_; }
  DayField* dayField() const { return dayField_; }
  NamedField* entryField() const { return entry_; }
  QLabel* errorLabel() const { return errorLine_; }
  // The log: one row per entry, laid out as it comes into sight.
  TextEntryList* log() const { return log_; }
  // The header lines of the shown rows.
  QStringList shownHeaders() const;

 protected:
  void startLoad() override;

 private:
  static QCoro::Task<> loadTask(QPointer<CommunicationPage> self);
  static QCoro::Task<> addTask(QPointer<CommunicationPage> self);
  QString path() const;
  void refresh();

  std::shared_ptr<Cloud> cloud_;
  QString entity_;
  QList<CloudRecord> entries_;
  QString note_;
  QString channel_ = QStringLiteral("note");
  QString day_;
  QString error_;
  bool saving_ = false;
  QString receipt_;

  QWidget* form_;
  QComboBox* type_;
  DayField* dayField_;
  NamedField* entry_;
  QLabel* errorLine_;
  QPushButton* add_;
  TextEntryList* log_;
};

}  // namespace sylvarin
