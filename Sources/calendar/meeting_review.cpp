#include "calendar/meeting_review.h"

#include "calendar/calendar_recurrence.h"
#include "platform/epoch_seconds.h"
#include "platform/grapheme_count.h"
#include "platform/locale_date.h"
#include "toolconnection/vezivud_mcp_result.h"

#include <QDateTime>
#include <QJsonArray>
#include <QStringList>

namespace sylvarin::MeetingReview {

namespace {

const QString separator = QStringLiteral(" \u00B7 ");

QString textOf(const QJsonObject& object, const QString& key) {
  const QJsonValue value = object.value(key);
  return value.isString() ? value.toString() : QString();
}

QStringList texts(const QJsonValue& value) {
  QStringList out;
  if (!value.isArray()) return out;
  for (const QJsonValue& item : value.toArray()) {
    if (!item.isString()) return {};
    out.append(item.toString());
  }
  return out;
}

// The first slot when "slots" is an array of objects whose values are all
// text; an empty object otherwise.
QJsonObject firstSlot(const QJsonObject& proposal) {
  const QJsonValue list = proposal.value(QStringLiteral("slots"));
  if (!list.isArray() || list.toArray().isEmpty()) return {};
  for (const QJsonValue& slot : list.toArray()) {
    if (!slot.isObject()) return {};
    const QJsonObject object = slot.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (!it.value().isString()) return {};
    }
  }
  return list.toArray().first().toObject();
}

qint64 durationOf(const QJsonObject& proposal) {
  return vezivudInteger(proposal.value(QStringLiteral("duration"))).value_or(30);
}

}  // namespace

const QList<std::pair<QString, QString>>& rows() {
  static const QList<std::pair<QString, QString>> table{
      {QStringLiteral("guests"), QStringLiteral("To")},       {QStringLiteral("title"), QStringLiteral("Title")},
      {QStringLiteral("purpose"), QStringLiteral("Purpose")}, {QStringLiteral("when"), QStringLiteral("When")},
      {QStringLiteral("format"), QStringLiteral("Format")},   {QStringLiteral("agenda"), QStringLiteral("Agenda")},
  };
  return table;
}

QString reviewText(const QString& key, const QJsonObject& proposal) {
  if (key == QStringLiteral("guests")) return texts(proposal.value(key)).join(QStringLiteral(", "));
  if (key == QStringLiteral("when")) {
    const QJsonObject slot = firstSlot(proposal);
    return textOf(slot, QStringLiteral("date")) + separator + textOf(slot, QStringLiteral("time")) + separator +
           textOf(proposal, QStringLiteral("timezone"));
  }
  if (key == QStringLiteral("format")) {
    const QString place = textOf(proposal, QStringLiteral("mode")) == QStringLiteral("in-person")
                              ? QStringLiteral("In person") + separator + textOf(proposal, QStringLiteral("location"))
                              : QStringLiteral("Online \u00B7 Google Meet");
    return place + separator + QString::number(durationOf(proposal)) + QStringLiteral(" minutes");
  }
  return textOf(proposal, key);
}

QMap<QString, QString> editFields(const QJsonObject& proposal) {
  QMap<QString, QString> fields;
  for (const char* key : {"title", "purpose", "agenda", "mode", "location"}) {
    fields.insert(QLatin1String(key), textOf(proposal, QLatin1String(key)));
  }
  fields.insert(QStringLiteral("guests"), texts(proposal.value(QStringLiteral("guests"))).join(QStringLiteral(", ")));
  fields.insert(QStringLiteral("duration"), QString::number(durationOf(proposal)));
  const QJsonObject slot = firstSlot(proposal);
  fields.insert(QStringLiteral("date"), textOf(slot, QStringLiteral("date")));
  fields.insert(QStringLiteral("time"), textOf(slot, QStringLiteral("time")));
  return fields;
}

std::variant<QJsonObject, QString> applyEdit(const QMap<QString, QString>& fields,
                                             const std::optional<QJsonObject>& review) {
  const auto duration = CalendarRecurrence::integer(fields.value(QStringLiteral("duration")));
  if (!review || !duration || *duration < 15 || *duration > 240) {
    return QStringLiteral("Choose a duration from 15 to 240 minutes.");
  }
  QStringList guests;
  for (const QString& piece : fields.value(QStringLiteral("guests")).split(u',', Qt::SkipEmptyParts)) {
    guests.append(piece.trimmed().toLower());
  }
  bool valid = !guests.isEmpty() && guests.size() <= 20;
  for (const QString& guest : guests) valid = valid && guest.contains(u'@') && !guest.contains(u' ');
  for (const char* key : {"title", "purpose", "agenda"}) valid = valid && !fields.value(QLatin1String(key)).isEmpty();
  if (!valid) return QStringLiteral("Enter invitees, title, purpose and shared agenda.");
  QJsonObject proposal = *review;
  for (const char* key : {"title", "purpose", "agenda", "mode", "location"}) {
    proposal.insert(QLatin1String(key), fields.value(QLatin1String(key)).trimmed());
  }
  QJsonArray unique;
  QStringList seen;
  for (const QString& guest : guests) {
    if (seen.contains(guest)) continue;
    seen.append(guest);
    unique.append(guest);
  }
  proposal.insert(QStringLiteral("guests"), unique);
  proposal.insert(QStringLiteral("duration"), qint64(*duration));
  proposal.insert(QStringLiteral("slots"), QJsonArray{QJsonObject{{QStringLiteral("date"), fields.value(QStringLiteral("date"))},
                                                                  {QStringLiteral("time"), fields.value(QStringLiteral("time"))}}});
  if (fields.value(QStringLiteral("mode")) != QStringLiteral("in-person")) proposal.insert(QStringLiteral("location"), QString());
  return proposal;
}

bool bookingReady(const QJsonObject& calendar, const std::optional<QJsonObject>& review) {
  const QJsonValue booking = calendar.value(QStringLiteral("booking"));
  if (!(booking.isBool() && booking.toBool())) return false;
  const QJsonValue ours = calendar.value(QStringLiteral("timezone"));
  const QJsonValue theirs = review ? review->value(QStringLiteral("timezone")) : QJsonValue(QJsonValue::Undefined);
  if (!ours.isString() || !theirs.isString()) return !ours.isString() && !theirs.isString();
  return ours.toString() == theirs.toString();
}

bool timeZoneWarning(const QJsonObject& calendar, const QJsonObject& proposal) {
  const QJsonValue ours = calendar.value(QStringLiteral("timezone"));
  if (!ours.isString()) return false;
  const QJsonValue theirs = proposal.value(QStringLiteral("timezone"));
  return !theirs.isString() || theirs.toString() != ours.toString();
}

bool canSend(bool busy, bool pending, const QString& note, bool active, bool question) {
  if (busy || pending) return false;
  if (graphemeCount(note) > 1000) return false;
  if (active && !question) return false;
  if (question && note.trimmed().isEmpty()) return false;
  return true;
}

QString statusLine(const QString& jobState, bool active, bool question) {
  if (active && !question) {
    if (jobState == QStringLiteral("stopping")) return QStringLiteral("Stopping proposal...");
    if (jobState == QStringLiteral("queued")) return QStringLiteral("Waiting for the local agent...");
    return QStringLiteral("Reviewing the relationship and checking availability...");
  }
  if (jobState == QStringLiteral("terminated")) return QStringLiteral("Proposal stopped.");
  return QString();
}

QString sectionText(const QJsonValue& value) {
  if (value.isString()) return value.toString();
  if (!value.isArray()) return QString();
  QStringList lines;
  for (const QJsonValue& item : value.toArray()) {
    if (!item.isString()) return QString();
    lines.append(item.toString());
  }
  return lines.join(QLatin1Char('\n'));
}

QString preparationStatus(const QJsonObject& preparation, const QLocale& locale) {
  const QJsonValue refreshing = preparation.value(QStringLiteral("refreshing"));
  if (refreshing.isBool() && refreshing.toBool()) return QStringLiteral("New information \u00B7 Showing the last saved preparation.");
  const std::optional<QDateTime> at = epochSecondsDateTime(preparation.value(QStringLiteral("updated_at")));
  if (!at) return QString();
  return abbreviatedDate(at->toLocalTime().date(), locale);
}

}  // namespace sylvarin::MeetingReview
