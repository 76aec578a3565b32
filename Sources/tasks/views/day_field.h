#pragma once

#include "platform/clock.h"
#include "tasks/day_formatter.h"

#include <QString>
#include <QWidget>

class QCheckBox;
class QDateEdit;

namespace sylvarin {

// The titled optional-day field: a switch labelled with the title (on while a
// day is set; switching it on sets today, off sets "") and a date-only picker
// beneath it, disabled while no day is set. The picker holds a plain calendar
// day, so the day picked is the day stored whatever the machine's zone.
class DayField : public QWidget {
  Q_OBJECT

 public:
  // The shared day formatter, "yyyy-MM-dd" in the business zone.
  static const DayFormatter& format;

  DayField(const QString& title, const QString& value, QWidget* parent = nullptr, const Clock* clock = nullptr);

  const QString& value() const { return value_; }
  // Sets the value from code: no valueChanged.
  void setValue(const QString& value);

  QCheckBox* toggle() const { return toggle_; }
  QDateEdit* picker() const { return picker_; }

 signals:
  // A change made by the owner (the switch or the picker).
  void valueChanged(const QString& value);

 private:
  void show(const QString& value);
  void write(const QString& value);

  const Clock& clock_;
  QString value_;
  QCheckBox* toggle_;
  QDateEdit* picker_;
  bool showing_ = false;
};

}  // namespace sylvarin
