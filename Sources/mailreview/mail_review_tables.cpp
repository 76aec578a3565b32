/*
 * Turns the JSON objects of a mail review into the labels, rows and yes/no answers shown for it.
 * The functions keep no state and change none of their arguments, so they can be called in any
 * order. Most members are read through two small helpers that take a missing or wrongly typed
 * value as empty text or false, so an odd reply leads to a fallback label instead of an error. The
 * draft functions build on each other: the sender and message lookups feed the decision whether a
 * draft can be sent.
 */
#include "mailreview/mail_review_tables.h"

#include "toolconnection/vezivud_mcp_result.h"

namespace sylvarin::MailReviewTables {

namespace {

// An absent key, a null and a number all come back as an empty string, so callers cannot tell them
// from a text that is really empty.
QString text(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  return value.isString() ? value.toString() : QString();
}

// Accepts nothing but a JSON true; the number 1 or the text "true" counts as false.
bool isTrue(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  return value.isBool() && value.toBool();
}

}  // namespace

bool reviewEnabled(const QJsonObject& review) { return isTrue(review, "enabled"); }

// The order of the tests decides which message wins. "stopping" comes before the enabled check, so
// a review already switched off still shows that it is winding down. A changed mailbox outranks a
// failure. With enabled true, online false and state "running", the result is "Waiting for the
// local agent".
QString reviewStatus(const QJsonObject& review) {
  const QString state = text(review, "state");
  if (state == QLatin1String("stopping")) return QStringLiteral("Stopping mail review...");
  if (!reviewEnabled(review)) return QStringLiteral("Auto review off");
  if (isTrue(review, "mailbox_changed")) return QStringLiteral("Mailbox changed. Stop this review before starting again.");
  if (state == QLatin1String("failed")) return QStringLiteral("Mail review could not complete.");
  const bool online = isTrue(review, "online");
  if (online && state == QLatin1String("running")) return QStringLiteral("Reviewing mail...");
  if (online) return QStringLiteral("Auto review on \u00b7 every 10 min");
  return QStringLiteral("Waiting for the local agent");
}

QString statusButtonLabel(const QJsonObject& review) {
  const std::optional<std::int64_t> count = vezivudInteger(review.value(QStringLiteral("briefing_count")));
  if (count && *count >= 1) return QStringLiteral("Status (%1)").arg(qint64(*count));
  return QStringLiteral("Status");
}

// A pending request outranks the enabled state, so neither start nor stop is offered until it is
// settled.
QString mainButtonLabel(bool pending, bool enabled) {
  if (pending) return QStringLiteral("Retry pending request");
  return enabled ? QStringLiteral("Stop auto review") : QStringLiteral("Start auto review");
}

// Any state other than "failed" and "partial", a missing one included, reads as completed.
QString briefingTitle(const QJsonObject& briefing) {
  const QString state = text(briefing, "state");
  if (state == QLatin1String("failed")) return QStringLiteral("Could not complete");
  if (state == QLatin1String("partial")) return QStringLiteral("Partial review");
  return QStringLiteral("Completed");
}

// The briefing's own summary wins even when its state is "failed"; the fixed sentences only fill
// in for an empty one.
QString briefingSummary(const QJsonObject& briefing) {
  const QString summary = text(briefing, "summary");
  if (!summary.isEmpty()) return summary;
  if (text(briefing, "state") == QLatin1String("failed"))
    return QStringLiteral("Check the local agent and Gmail connection.");
  return QStringLiteral("No new drafts were needed.");
}

QString briefingCountLine(qint64 count) {
  if (count == 0) return QStringLiteral("No briefings to review");
  return QString::number(count) + QStringLiteral(" briefings to review");
}

bool briefingOpensDrafts(const QJsonObject& briefing) {
  const std::optional<std::int64_t> drafts = vezivudInteger(briefing.value(QStringLiteral("drafts")));
  return drafts && *drafts >= 1;
}

// Joins the three parts so that a change in the id, the revision or the content hash gives a
// different text. Id "a", revision 3 and hash "ff" give "a:3:ff"; without a usable revision the
// middle part is 0.
QString draftVersion(const QJsonObject& draft) {
  const std::optional<std::int64_t> revision = vezivudInteger(draft.value(QStringLiteral("revision")));
  return text(draft, "id") + u':' + QString::number(qint64(revision.value_or(0))) + u':' + text(draft, "content_hash");
}

// toObject gives an empty object when "message" is missing, so lookups on the result find nothing
// rather than fail.
QJsonObject draftMessage(const QJsonObject& draft) { return draft.value(QStringLiteral("message")).toObject(); }

// The draft's own "sending" object replaces the shared one as a whole. Members are not merged, so
// one missing from the draft's object is not looked up in the other.
QJsonObject draftSender(const QJsonObject& draft, const QJsonObject& sending) {
  const QJsonValue own = draft.value(QStringLiteral("sending"));
  return own.isObject() ? own.toObject() : sending;
}

bool canSend(const QJsonObject& draft, const QJsonObject& sending) {
  const QJsonObject sender = draftSender(draft, sending);
  if (!isTrue(sender, "connected")) return false;
  // Both sides are lowered first, so addresses that differ only in letter case still match.
  if (text(sender, "email").toLower() != text(draftMessage(draft), "from").toLower()) return false;
  if (!isTrue(draft, "sender_ready")) return false;
  return text(draft, "state") == QLatin1String("awaiting_approval");
}

QString draftStatusLabel(const QJsonObject& draft) {
  static const std::pair<const char*, const char*> labels[] = {
      {"awaiting_approval", "Awaiting approval"}, {"sending", "Sending..."}, {"regenerating", "Regenerating draft..."},
      {"sent", "Sent"},                           {"rejected", "Rejected"}, {"cancelled", "Stopped"},
      {"failed", "Not sent"},                     {"uncertain", "Delivery unconfirmed"}};
  const QString state = text(draft, "state");
  // The match is exact and case-sensitive; a state outside the table falls through to
  // "Unavailable".
  for (const auto& [raw, label] : labels)
    if (state == QLatin1String(raw)) return QString::fromUtf8(label);
  return QStringLiteral("Unavailable");
}

// Wider than canSend: a failed draft is actionable here, but canSend refuses it because it demands
// "awaiting_approval".
bool isActionable(const QJsonObject& draft) {
  const QString state = text(draft, "state");
  return state == QLatin1String("awaiting_approval") || state == QLatin1String("failed");
}

QString joinedText(const QJsonValue& value) {
  if (value.isString()) return value.toString();
  if (!value.isArray()) return QString();
  QStringList parts;
  for (const QJsonValue& member : value.toArray()) {
    // One member that is not text empties the whole result: ["a", 1] gives nothing here, while
    // draftRowRecipients skips the 1 and gives "a".
    if (!member.isString()) return QString();
    parts.append(member.toString());
  }
  return parts.join(QStringLiteral(", "));
}

QList<std::pair<QString, QString>> draftHeaderRows(const QJsonObject& message) {
  // This order is the order of the rows.
  static const char* const keys[] = {"from", "to", "cc", "bcc", "subject", "in_reply_to", "references", "thread_id"};
  QList<std::pair<QString, QString>> rows;
  for (const char* key : keys) {
    const QString value = joinedText(message.value(QLatin1String(key)));
    if (value.isEmpty()) continue;
    QString label;
    // Two keys need wording of their own; the rest just get a capital first letter, as "cc"
    // becomes "Cc".
    if (qstrcmp(key, "in_reply_to") == 0) {
      label = QStringLiteral("In reply to");
    } else if (qstrcmp(key, "thread_id") == 0) {
      label = QStringLiteral("Thread");
    } else {
      label = QString::fromLatin1(key);
      label[0] = label.at(0).toUpper();
    }
    rows.append({label, value});
  }
  return rows;
}

std::optional<QJsonArray> draftAttachments(const QJsonObject& message) {
  const QJsonValue value = message.value(QStringLiteral("attachments"));
  if (!value.isArray() || value.toArray().isEmpty()) return std::nullopt;
  // All or nothing: a single member that is not an object hides the whole list, so callers can
  // treat each returned member as an object.
  for (const QJsonValue& member : value.toArray())
    if (!member.isObject()) return std::nullopt;
  return value.toArray();
}

QString attachmentName(const QJsonObject& attachment) {
  const QString name = text(attachment, "name");
  return name.isEmpty() ? QStringLiteral("Attachment") : name;
}

QString draftRowState(const QJsonObject& draft) {
  QStringList words = text(draft, "state").replace(u'_', u' ').split(u' ');
  // Splitting keeps empty parts, which is why they are skipped here; "a__b" becomes "A  B" with
  // both spaces kept.
  for (QString& word : words)
    if (!word.isEmpty()) word = word.left(1).toUpper() + word.mid(1).toLower();
  return words.join(u' ');
}

QString draftRowRecipients(const QJsonObject& draft) {
  const QJsonValue to = draftMessage(draft).value(QStringLiteral("to"));
  // A plain text in "to" gives an empty result here, although joinedText would return it for the
  // header row.
  if (!to.isArray()) return QString();
  QStringList parts;
  for (const QJsonValue& member : to.toArray())
    if (member.isString()) parts.append(member.toString());
  return parts.join(QStringLiteral(", "));
}

QString trimmedComment(const QString& comment) {
  // QString::trimmed knows only a few ASCII and Latin-1 spaces; the comment
  // may end in any Unicode white space or line break.
  auto space = [](char32_t c) {
    return QChar::isSpace(c) || c == 0x85 || c == 0x2028 || c == 0x2029 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
  };
  // Working on whole code points keeps a surrogate pair from being cut in half.
  const QList<uint> codes = comment.toUcs4();
  qsizetype begin = 0;
  // The kept part is begin up to but not including end. For a comment of white space only, the
  // first loop runs begin up to end, the second does not start, and the result is empty. White
  // space between words stays.
  qsizetype end = codes.size();
  while (begin < end && space(codes.at(begin))) ++begin;
  while (end > begin && space(codes.at(end - 1))) --end;
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(codes.constData() + begin), end - begin);
}

}  // namespace sylvarin::MailReviewTables
