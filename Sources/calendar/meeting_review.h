#pragma once

#include <QJsonObject>
#include <QLocale>
#include <QMap>
#include <QString>

#include <optional>
#include <variant>

namespace sylvarin {

// The pure rules of the organizer sheet: the proposal's review rows, the
// editor's fields and their validation, booking readiness, the request
// form's enabling, the status line and the preparation block's texts.
namespace MeetingReview {

// The review rows in order: (key, label).
const QList<std::pair<QString, QString>>& rows();
QString reviewText(const QString& key, const QJsonObject& proposal);

// The editor fields a proposal loads.
QMap<QString, QString> editFields(const QJsonObject& proposal);
// The edited proposal, or the sentence that refuses the fields.
std::variant<QJsonObject, QString> applyEdit(const QMap<QString, QString>& fields,
                                             const std::optional<QJsonObject>& review);

bool bookingReady(const QJsonObject& calendar, const std::optional<QJsonObject>& review);
// "The calendar time zone changed. Request a new proposal." applies.
bool timeZoneWarning(const QJsonObject& calendar, const QJsonObject& proposal);

// Whether "Propose a meeting" / "Send answer" is enabled.
bool canSend(bool busy, bool pending, const QString& note, bool active, bool question);
// The status line under the form; empty for none.
QString statusLine(const QString& jobState, bool active, bool question);

// A preparation section's value: a text, or an array of texts on lines.
QString sectionText(const QJsonValue& value);
// The preparation's status line; empty for none.
QString preparationStatus(const QJsonObject& preparation, const QLocale& locale = QLocale::system());

}  // namespace MeetingReview

}  // namespace sylvarin
