/*
 * Keeps a switch, a date picker and one stored day string in step. Changes from code and from
 * clicks both end in show(), which sets the widgets while showing_ mutes their handlers; a click
 * goes through write(), which then emits valueChanged. An empty string means no day.
 */
#include "tasks/views/day_field.h"

#include "tasks/task_date.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QVBoxLayout>

namespace sylvarin {

const DayFormatter& DayField::format = TaskDate::format();

DayField::DayField(const QString& title, const QString& value, QWidget* parent, const Clock* clock)
    : QWidget(parent), clock_(clock ? *clock : Clock::system()) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  toggle_ = new QCheckBox(title, this);
  picker_ = new QDateEdit(this);
  picker_->setCalendarPopup(true);
  picker_->setDisplayFormat(QStringLiteral("d MMM yyyy"));
  picker_->setAccessibleName(title);
  layout->addWidget(toggle_);
  layout->addWidget(picker_, 0, Qt::AlignLeft);
  show(value);
  connect(toggle_, &QCheckBox::toggled, this, [this](bool on) {
    if (showing_) return;
    write(on ? format.string(clock_.wallNow()) : QString());
  });
  connect(picker_, &QDateEdit::dateChanged, this, [this](const QDate& day) {
    if (showing_ || value_.isEmpty()) return;
    write(format.string(day));
  });
}

void DayField::setValue(const QString& value) { show(value); }

void DayField::show(const QString& value) {
  showing_ = true;
  value_ = value;
  toggle_->setChecked(!value.isEmpty());
  picker_->setEnabled(!value.isEmpty());
  // The picker cannot be blank, so an empty or unreadable value shows today in it, while value_
  // keeps the string as given.
  picker_->setDate(format.date(value).value_or(format.day(clock_.wallNow())));
  showing_ = false;
}

void DayField::write(const QString& value) {
  show(value);
  emit valueChanged(value_);
}

}  // namespace sylvarin
