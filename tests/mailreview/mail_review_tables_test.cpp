// The tables the Mail review views show: status lines, labels, the draft's
// version, whether it can be sent, and its header rows.
#include "mailreview/mail_review_tables.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace sylvarin;
using namespace sylvarin::MailReviewTables;

namespace {

// Feeds small inline JSON objects to the functions behind the Mail review views and compares the
// text, flags and rows they return. The functions take their whole input as arguments, so the
// tests share no state and can run in any order. Text that fails to parse, or isn't an object,
// comes out of this helper as an empty object, so a typo in a case behaves like missing fields
// instead of raising an error.
QJsonObject json(const char* text) { return QJsonDocument::fromJson(QByteArray(text)).object(); }

TEST(MailReviewStatus, FirstMatchingRuleWins) {
  // Rows overlap on purpose, to pin which rule comes first. With "stopping" and enabled false, the
  // stopping text wins over "off"; a changed mailbox wins over "failed" and over a missing
  // "online". The string "true" doesn't count as enabled, and a missing "online" reads like false.
  const QList<std::pair<const char*, QString>> cases = {
      {"{}", "Auto review off"},
      {R"({"state": "stopping", "enabled": false})", "Stopping mail review..."},
      {R"({"state": "stopping", "enabled": true, "online": true})", "Stopping mail review..."},
      {R"({"enabled": "true", "online": true})", "Auto review off"},
      {R"({"enabled": true, "mailbox_changed": true, "state": "failed"})",
       "Mailbox changed. Stop this review before starting again."},
      {R"({"enabled": true, "state": "failed", "online": true})", "Mail review could not complete."},
      {R"({"enabled": true, "state": "running", "online": true})", "Reviewing mail..."},
      {R"({"enabled": true, "state": "idle", "online": true})", "Auto review on \u00b7 every 10 min"},
      {R"({"enabled": true, "online": true})", "Auto review on \u00b7 every 10 min"},
      {R"({"enabled": true, "state": "running", "online": false})", "Waiting for the local agent"},
      {R"({"enabled": true, "state": "running"})", "Waiting for the local agent"},
  };
  for (const auto& [review, text] : cases) EXPECT_EQ(reviewStatus(json(review)), text) << review;
}

TEST(MailReviewStatus, Labels) {
  // A number is shown just for a positive whole count. Zero, negatives, fractions, booleans,
  // numeric strings and a missing field all fall back to the bare label.
  const QList<std::pair<const char*, QString>> counts = {
      {R"({"briefing_count": 0})", "Status"},      {R"({"briefing_count": -1})", "Status"},
      {R"({"briefing_count": 2.5})", "Status"},    {R"({"briefing_count": true})", "Status"},
      {R"({"briefing_count": "3"})", "Status"},    {"{}", "Status"},
      {R"({"briefing_count": 3})", "Status (3)"},  {R"({"briefing_count": 1})", "Status (1)"},
  };
  for (const auto& [review, label] : counts) EXPECT_EQ(statusButtonLabel(json(review)), label) << review;
  // When the first argument is true the second makes no difference: a pending request hides both
  // start and stop.
  EXPECT_EQ(mainButtonLabel(true, false), "Retry pending request");
  EXPECT_EQ(mainButtonLabel(true, true), "Retry pending request");
  EXPECT_EQ(mainButtonLabel(false, true), "Stop auto review");
  EXPECT_EQ(mainButtonLabel(false, false), "Start auto review");
}

TEST(MailReviewBriefing, TitlesSummariesAndCounts) {
  EXPECT_EQ(briefingTitle(json(R"({"state": "failed"})")), "Could not complete");
  EXPECT_EQ(briefingSummary(json(R"({"state": "failed"})")), "Check the local agent and Gmail connection.");
  // An empty summary is treated like a missing one, so the default for the state is used. A state
  // that isn't a known string, such as 1 below, reads as completed.
  EXPECT_EQ(briefingTitle(json(R"({"state": "partial", "summary": ""})")), "Partial review");
  EXPECT_EQ(briefingSummary(json(R"({"state": "partial", "summary": ""})")), "No new drafts were needed.");
  EXPECT_EQ(briefingTitle(json(R"({"state": 1})")), "Completed");
  EXPECT_EQ(briefingSummary(json(R"({"state": "failed", "summary": "Gmail refused."})")), "Gmail refused.");
  EXPECT_EQ(briefingCountLine(0), "No briefings to review");
  EXPECT_EQ(briefingCountLine(1), "1 briefings to review");
  EXPECT_EQ(briefingCountLine(12), "12 briefings to review");
  // The draft count must be a JSON number above zero; the string "2" is refused.
  EXPECT_FALSE(briefingOpensDrafts(json(R"({"drafts": 0})")));
  EXPECT_FALSE(briefingOpensDrafts(json(R"({"drafts": "2"})")));
  EXPECT_FALSE(briefingOpensDrafts(json("{}")));
  EXPECT_TRUE(briefingOpensDrafts(json(R"({"drafts": 2})")));
}

TEST(MailDraftTables, VersionAndLabels) {
  EXPECT_EQ(draftVersion(json(R"({"id": "d7", "revision": 4, "content_hash": "9f2c"})")), "d7:4:9f2c");
  // Fields of the wrong type or absent keep their place: the string "4" becomes revision 0 and
  // both texts are empty, which leaves the two colons.
  EXPECT_EQ(draftVersion(json(R"({"revision": "4"})")), ":0:");
  const QList<std::pair<const char*, QString>> labels = {
      {"awaiting_approval", "Awaiting approval"}, {"sending", "Sending..."}, {"regenerating", "Regenerating draft..."},
      {"sent", "Sent"}, {"rejected", "Rejected"}, {"cancelled", "Stopped"}, {"failed", "Not sent"},
      {"uncertain", "Delivery unconfirmed"}, {"Sent", "Unavailable"}, {"", "Unavailable"}};
  // Matching is by exact letter case, so "Sent" is as unknown as an empty state.
  for (const auto& [state, label] : labels)
    EXPECT_EQ(draftStatusLabel(QJsonObject{{"state", QString::fromUtf8(state)}}), label) << state;
  EXPECT_EQ(draftStatusLabel(QJsonObject{}), "Unavailable");
  // Unlike the label above, the row text is built from the state itself: underscores become spaces
  // and each word gets one leading capital, whatever case came in.
  EXPECT_EQ(draftRowState(json(R"({"state": "awaiting_approval"})")), "Awaiting Approval");
  EXPECT_EQ(draftRowState(json(R"({"state": "SENT"})")), "Sent");
  EXPECT_EQ(draftRowState(json("{}")), "");
}

TEST(MailDraftTables, CanSend) {
  const QJsonObject fallback = json(R"({"connected": true, "email": "Owner@Example.test"})");
  const char* base = R"({"state": "awaiting_approval", "sender_ready": true, "message": {"from": "owner@example.TEST"}})";
  QJsonObject draft = json(base);
  EXPECT_TRUE(canSend(draft, fallback)) << "the page's sender, letter case ignored";
  QJsonObject own = draft;
  // The address still matches here, so the refusal comes from the draft's own "connected": false,
  // although the fallback is connected.
  own.insert("sending", json(R"({"connected": false, "email": "owner@example.test"})"));
  EXPECT_FALSE(canSend(own, fallback)) << "the draft's own sender wins";
  own.insert("sending", json(R"({"connected": true, "email": "owner@example.test"})"));
  EXPECT_TRUE(canSend(own, json(R"({"connected": false})")));
  QJsonObject notReady = draft;
  // A string is no substitute for the boolean, so "true" blocks sending; the same goes for
  // "connected": 1 at the end.
  notReady.insert("sender_ready", "true");
  EXPECT_FALSE(canSend(notReady, fallback));
  QJsonObject failed = draft;
  failed.insert("state", "failed");
  EXPECT_FALSE(canSend(failed, fallback));
  EXPECT_FALSE(canSend(draft, json(R"({"connected": true, "email": "other@example.test"})")));
  EXPECT_FALSE(canSend(draft, json(R"({"connected": 1, "email": "owner@example.test"})")));
}

TEST(MailDraftTables, HeaderRowsAndAttachments) {
  const QJsonObject message = json(R"({"from": "a@x.test", "to": ["b@x.test", "c@x.test"], "cc": [],
    "bcc": ["d@x.test", 3], "subject": "Hi", "in_reply_to": "<m1>", "references": ["<m0>", "<m1>"],
    "thread_id": ["t1"], "body": "Hello"})");
  // The empty "cc" gives no row, and neither does "bcc", where the single number 3 spoils the
  // whole list. A one-element "thread_id" list shows as plain text, and the body is left out.
  const QList<std::pair<QString, QString>> expected = {
      {"From", "a@x.test"}, {"To", "b@x.test, c@x.test"}, {"Subject", "Hi"},
      {"In reply to", "<m1>"}, {"References", "<m0>, <m1>"}, {"Thread", "t1"}};
  EXPECT_EQ(draftHeaderRows(message), expected);
  EXPECT_FALSE(draftAttachments(message));
  EXPECT_FALSE(draftAttachments(json(R"({"attachments": []})")));
  // One entry that isn't an object discards the whole list, while an empty object below still
  // counts, giving 2.
  EXPECT_FALSE(draftAttachments(json(R"({"attachments": [{"name": "a"}, "b"]})")));
  EXPECT_EQ(draftAttachments(json(R"({"attachments": [{"name": "a"}, {}]})"))->size(), 2);
  EXPECT_EQ(attachmentName(json("{}")), "Attachment");
  EXPECT_EQ(draftRowRecipients(json(R"({"message": {"to": ["a", "b"]}})")), "a, b");
  EXPECT_EQ(draftRowRecipients(json("{}")), "");
}

TEST(MailDraftTables, CommentTrimming) {
  // Unicode separators and the ideographic space go from both ends along with ASCII whitespace,
  // but the no-break space inside the text stays.
  EXPECT_EQ(trimmedComment(QStringLiteral(" \n\u2028\u3000Shorter\u00a0please\t\r\n\u2029 ")),
            QStringLiteral("Shorter\u00a0please"));
  EXPECT_EQ(trimmedComment(QStringLiteral("\u2003\n ")), QString());
}

}  // namespace
