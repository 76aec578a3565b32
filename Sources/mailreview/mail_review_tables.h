#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace sylvarin::MailReviewTables {

// The review state of one mailbox ("review" of the service's reply).
bool reviewEnabled(const QJsonObject& review);
QString reviewStatus(const QJsonObject& review);
// "Status", or "Status (N)" for an integral briefing_count of at least 1.
QString statusButtonLabel(const QJsonObject& review);
QString mainButtonLabel(bool pending, bool enabled);

// One briefing.
QString briefingTitle(const QJsonObject& briefing);
QString briefingSummary(const QJsonObject& briefing);
QString briefingCountLine(qint64 count);
bool briefingOpensDrafts(const QJsonObject& briefing);

// One draft.
QString draftVersion(const QJsonObject& draft);
QJsonObject draftMessage(const QJsonObject& draft);
QJsonObject draftSender(const QJsonObject& draft, const QJsonObject& sending);
bool canSend(const QJsonObject& draft, const QJsonObject& sending);
QString draftStatusLabel(const QJsonObject& draft);
bool isActionable(const QJsonObject& draft);
// The header rows that have a value, in order, with their labels.
QList<std::pair<QString, QString>> draftHeaderRows(const QJsonObject& message);
// A text, or a list of texts joined with ", "; empty for anything else.
QString joinedText(const QJsonValue& value);
// The attachments when "attachments" is a non-empty list of objects only.
std::optional<QJsonArray> draftAttachments(const QJsonObject& message);
QString attachmentName(const QJsonObject& attachment);
// The list row's third text: "awaiting_approval" -> "Awaiting Approval".
QString draftRowState(const QJsonObject& draft);
QString draftRowRecipients(const QJsonObject& draft);

// White space and line breaks trimmed from both ends (Unicode White_Space).
QString trimmedComment(const QString& comment);

}  // namespace sylvarin::MailReviewTables
