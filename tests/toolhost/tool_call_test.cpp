// Tool calls through receive(): the status gate, the owner-message rules,
// wrapped calls, ending calls and the failure rule, one row per case.
#include "gateway_test_support.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace sylvarin::testing {
namespace {

// One tool call with the service's answers and the state expected afterwards. The rows fill the
// members by position, so a member added or moved in the middle shifts every value behind it. New
// optional members belong at the end with a default, as throws has.
struct CallRow {
  const char* label;
  VezivudExecutionPolicy policy;
  // True gives the rig a reply directory, which makes the sylvarin_ tools available; false passes
  // no directory, and sylvarin_call_tool is then refused as unavailable.
  bool skills;
  // JSON of the task status the service reports first, before the called tool is let through.
  const char* status;
  const char* name;
  const char* arguments;  // with "@ID" and "@LEASE" replaced
  // The word THROW instead of JSON makes the service call itself fail.
  const char* answer;     // the result of the called tool, or nullptr for {"saved": true}
  // What the guard reports about the owner's message. While it is false, a pending message holds
  // back updates and its own acknowledgement, but a chat file read still passes.
  bool verified;
  // Expected.
  const char* text;  // exact first text of the reply, or nullptr: not checked
  // Compared only when the call returns, so it has no effect in rows that set throws.
  bool isError;
  // Sealed and ended are separate: a paused or missing state seals the gateway without an accepted
  // end, while a completed state does both. No row expects an end without a seal.
  bool sealed;
  bool ended;
  // How often the end of the pass was signalled: 1 in the rows with an accepted end and 0 in the
  // others, so a second signal would fail the row.
  int passEnded;
  // Names of the calls that reached the service, in order and complete. An empty list means the
  // refusal came before even the status was asked for.
  QStringList cloudCalls;
  bool throws = false;
};

// Replaces the markers in the raw text before parsing, so they have to stand inside JSON strings.
// Text that does not parse gives an empty object without any error, and a typing mistake in a row
// would show up only as an odd result.
QJsonObject filled(const char* text) {
  QString t = QString::fromUtf8(text);
  t.replace(QStringLiteral("@ID"), executionId).replace(QStringLiteral("@LEASE"), executionLease);
  return QJsonDocument::fromJson(t.toUtf8()).object();
}

const QString status = QStringLiteral("vezivud_task_status");

class ToolCallTable : public ::testing::TestWithParam<CallRow> {};

// Sets up the service and guard from the row, makes one call through the gateway, then compares
// the reply, the gateway's state and the list of service calls. The checks are EXPECTs, so one run
// of a row reports all of its differences.
TEST_P(ToolCallTable, Row) {
  const CallRow& row = GetParam();
  // Declared before the rig so that it is destroyed after it: the directory whose path the gateway
  // was given exists for the rig's whole life.
  QTemporaryDir replies;
  GatewayRig rig(row.policy, row.skills ? std::optional<QString>(replies.path()) : std::nullopt);
  rig.client->status = filled(row.status);
  // Later status answers carry no message, whatever the first one was. A row that acknowledges a
  // pending message therefore sees it gone on the second status call.
  rig.client->laterStatus = json(R"({"state": "running", "message": ""})");
  rig.guard->verified = row.verified;
  // The QByteArray makes this a comparison of contents; two plain char pointers would be compared
  // by address.
  if (row.answer && QByteArray(row.answer) == "THROW") {
    // Registered under the tool's own name, so the status request before it still succeeds. The
    // service failure row thus expects both names in its call list.
    rig.client->failures[QString::fromUtf8(row.name)] = QStringLiteral("Sylvarin could not complete this operation.");
  } else if (row.answer) {
    rig.client->results[QString::fromUtf8(row.name)] = filled(row.answer);
  }
  if (row.answer && QByteArray(row.answer) != "THROW" && QString::fromUtf8(row.name) == QLatin1String("sylvarin_call_tool"))
    rig.client->results[QStringLiteral("vezivud_update_task")] = filled(row.answer);

  QJsonObject result;
  // A dropped connection leaves the call as an exception, not as an error reply. It is noted here
  // instead of ending the test, because the state left behind is checked below.
  bool threw = false;
  try {
    result = rig.call(QString::fromUtf8(row.name), filled(row.arguments));
  } catch (const std::exception&) {
    threw = true;
  }
  EXPECT_EQ(threw, row.throws);
  // After a throw result is still an empty object, so the throwing rows leave text as nullptr.
  if (row.text) {
    EXPECT_EQ(firstText(result), QString::fromUtf8(row.text));
  }
  if (!row.throws) {
    // The reply's text is added to the failure message, since a refusal explains itself there.
    EXPECT_EQ(result.value(QLatin1String("isError")).toBool(), row.isError) << firstText(result).toStdString();
  }
  // A refusal alone does not seal. Under "stopping", a failed completion is turned away but the
  // gateway stays open, so a terminated completion can still be sent; that one is passed on and
  // ends the pass.
  EXPECT_EQ(rig.gateway->isSealed(), row.sealed);
  // An ending call counts only once the service confirms it. The default {"saved": true} does, and
  // so does "deferred": true on an ordinary call; an answer with saved and deferred both false
  // throws, and an isError answer is handed back with the gateway still open.
  EXPECT_EQ(rig.gateway->hasAcceptedEnd(), row.ended);
  EXPECT_EQ(rig.passEnded, row.passEnded);
  // The order shows who called what. For a verified message and a wrapped update it is status,
  // status, update: the first asks for the state, the second acknowledges the message, and only
  // then does the update go out. A plain status call lists one status, because the first request
  // already answers it.
  EXPECT_EQ(rig.client->names(), row.cloudCalls);
  // Dropping the connection must also withdraw the admission and reach the guard as a reject, so
  // that no later work starts on an assignment in an unknown state.
  if (row.throws) {
    EXPECT_FALSE(rig.admission->isActive());
    EXPECT_TRUE(rig.guard->log.contains(QStringLiteral("reject")));
  }
}

const auto standard = VezivudExecutionPolicy::standard();
// The empty message means nothing from the owner is waiting, so the call goes on to the remaining
// checks.
const char* running = R"({"state": "running", "message": ""})";
// A message needs a non-empty message_id and files made of objects, or the connection is dropped;
// the empty files array here is accepted. The id is the one the acknowledging rows send back as
// ack_message_id.
const char* pending =
    R"({"state": "running", "message": "Also add the figures.", "message_id": "msg-1", "files": []})";

// The last argument turns each label into the test's name, so labels must be unique and use only
// letters, digits and underscores. Rows with an empty call list are refused from the arguments and
// policy alone: a foreign lease, a wrapped call with an extra member, or account "private" under a
// mail review of "work". Rows listing just the status were refused or answered after it, or
// dropped because of it.
INSTANTIATE_TEST_SUITE_P(
    Rows, ToolCallTable,
    ::testing::Values(
        CallRow{"stopping_refuses_other_work", standard, false, R"({"state": "stopping"})", "vezivud_create_note",
                R"({"entity": "e", "text": "t"})", nullptr, false,
                "The owner stopped this assignment. Start no further action.", true, false, false, 0, {status}},
        CallRow{"stopping_refuses_a_failed_completion", standard, false, R"({"state": "stopping"})",
                "vezivud_complete_task", R"({"id": "@ID", "lease": "@LEASE", "state": "failed"})", nullptr, false,
                "The owner stopped this assignment. Start no further action.", true, false, false, 0, {status}},
        CallRow{"stopping_sends_a_terminated_completion", standard, false, R"({"state": "stopping"})",
                "vezivud_complete_task", R"({"id": "@ID", "lease": "@LEASE", "state": "terminated"})",
                nullptr, false, nullptr, false, true, true, 1,
                {status, QStringLiteral("vezivud_complete_task")}},
        CallRow{"an_end_state_ends_the_pass", standard, false, R"({"state": "completed"})", "vezivud_create_note",
                R"({"entity": "e", "text": "t"})", nullptr, false,
                "The assignment is no longer active. Do not replay its actions.", true, true, true, 1, {status}},
        CallRow{"another_state_seals_without_ending", standard, false, R"({"state": "paused"})",
                "vezivud_create_note", R"({"entity": "e", "text": "t"})", nullptr, false,
                "The assignment is no longer active. Do not replay its actions.", true, true, false, 0, {status}},
        CallRow{"a_missing_state_seals", standard, false, R"({"message": ""})", "vezivud_profile", R"({})", nullptr,
                false, "The assignment is no longer active. Do not replay its actions.", true, true, false, 0,
                {status}},
        CallRow{"pending_message_holds_an_update", standard, false, pending, "vezivud_update_task",
                R"({"task_id": "@ID", "data": {"execution_title": {"lease": "@LEASE", "title": "T"}}})", nullptr,
                false, nullptr, true, false, false, 0, {status}},
        CallRow{"pending_message_lets_a_chat_file_read_pass", standard, false, pending, "vezivud_read_chat_file",
                R"({"id": "@ID", "lease": "@LEASE", "file_id": "f"})", nullptr, false, nullptr, false, false, false,
                0, {status, QStringLiteral("vezivud_read_chat_file")}},
        CallRow{"unverified_acknowledgement_is_held", standard, false, pending, "vezivud_task_status",
                R"({"id": "@ID", "lease": "@LEASE", "ack_message_id": "msg-1"})", nullptr, false, nullptr, true,
                false, false, 0, {status}},
        CallRow{"verified_acknowledgement_is_sent", standard, false, pending, "vezivud_task_status",
                R"({"id": "@ID", "lease": "@LEASE", "ack_message_id": "msg-1"})", nullptr, true, nullptr, false,
                false, false, 0, {status, status}},
        CallRow{"verified_message_is_acknowledged_by_the_host", standard, true, pending, "sylvarin_call_tool",
                R"({"name": "vezivud_update_task", "arguments": {"task_id": "@ID", "data": {"execution_title": {"title": "T"}}}})",
                nullptr, true, nullptr, false, false, false, 0,
                {status, status, QStringLiteral("vezivud_update_task")}},
        CallRow{"empty_message_id_drops_the_connection", standard, false,
                R"({"state": "running", "message": "Hello", "message_id": ""})", "vezivud_profile", R"({})", nullptr,
                false, nullptr, false, true, false, 0, {status}, true},
        // A chat's request comes in the claim's conversation turn; a status
        // message without its id cannot be acknowledged and ends the pass.
        CallRow{"a_missing_message_id_drops_the_connection", standard, true,
                R"({"state": "running", "message": "Hello"})", "sylvarin_reply", R"({"result": "Hi."})", nullptr,
                false, nullptr, false, true, false, 0, {status}, true},
        CallRow{"files_of_another_type_drop_the_connection", standard, false,
                R"({"state": "running", "message": "Hello", "message_id": "m", "files": [1]})", "vezivud_profile",
                R"({})", nullptr, false, nullptr, false, true, false, 0, {status}, true},
        CallRow{"wrapped_call_with_an_extra_member", standard, true, running, "sylvarin_call_tool",
                R"({"name": "vezivud_profile", "arguments": {}, "x": 1})", nullptr, false,
                "Use an actual Vezivud tool name and its complete arguments.", true, false, false, 0, {}},
        CallRow{"wrapped_native_name", standard, true, running, "sylvarin_call_tool",
                R"({"name": "sylvarin_reply", "arguments": {}})", nullptr, false,
                "Use an actual Vezivud tool name and its complete arguments.", true, false, false, 0, {}},
        CallRow{"wrapped_call_without_skills_is_not_offered", standard, false, running, "sylvarin_call_tool",
                R"({"name": "vezivud_profile", "arguments": {}})", nullptr, false,
                "This operation is unavailable to the current assignment.", true, false, false, 0, {}},
        CallRow{"unconfirmed_ending_call_drops_the_connection", standard, false, running, "vezivud_complete_task",
                R"({"id": "@ID", "lease": "@LEASE", "state": "completed"})",
                R"({"structuredContent": {"saved": false, "deferred": false, "state": "running"}, "content": [{"type": "text", "text": "{}"}]})",
                false, nullptr, false, true, false, 0, {status, QStringLiteral("vezivud_complete_task")}, true},
        CallRow{"an_error_result_is_returned_and_never_ends", standard, false, running, "vezivud_complete_task",
                R"({"id": "@ID", "lease": "@LEASE", "state": "completed"})",
                R"({"isError": true, "content": [{"type": "text", "text": "Refused."}]})", false, "Refused.", true,
                false, false, 0, {status, QStringLiteral("vezivud_complete_task")}},
        CallRow{"a_plain_status_costs_one_call", standard, false, R"({"state": "running", "message": "", "id": "@ID"})",
                "vezivud_task_status", R"({"id": "@ID", "lease": "@LEASE"})", nullptr, false, nullptr, false, false,
                false, 0, {status}},
        CallRow{"a_deferred_answer_ends_the_pass", standard, false, running, "vezivud_create_note",
                R"({"entity": "e", "text": "t"})",
                R"({"structuredContent": {"deferred": true}, "content": [{"type": "text", "text": "{}"}]})", false,
                nullptr, false, true, true, 1, {status, QStringLiteral("vezivud_create_note")}},
        CallRow{"business_waits_for_the_required_skills", standard, true, running, "sylvarin_call_tool",
                R"({"name": "vezivud_create_note", "arguments": {"entity": "e", "text": "t"}})", nullptr, false,
                "Read and apply these full instruction bodies before business work: builtin:codex-work, "
                "builtin:varrows-work. Read further applicable skills from the index as needed.",
                true, false, false, 0, {status}},
        CallRow{"legacy_selection_is_refused", standard, true, running, "sylvarin_call_tool",
                R"({"name": "vezivud_update_task", "arguments": {"task_id": "@ID", "data": {"execution_skills": {"lease": "@LEASE"}}}})",
                nullptr, false,
                "Select applicable instructions from the metadata index and read them through sylvarin_read_skill. "
                "Automatic routing is not used by this native host.",
                true, false, false, 0, {status}},
        CallRow{"another_lease_is_refused_before_any_call", standard, false, running, "vezivud_report_progress",
                R"({"id": "@ID", "lease": "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", "phase": "p"})",
                nullptr, false, "Use only the current assignment and its accepted lease.", true, false, false, 0, {}},
        CallRow{"a_narrow_policy_has_no_reply_tool", VezivudExecutionPolicy::structuredWorkflow(), true, running,
                "sylvarin_reply", R"({"result": "ok"})", nullptr, false,
                "This operation is unavailable to the current assignment.", true, false, false, 0, {}},
        CallRow{"a_narrow_policy_refuses_a_question", VezivudExecutionPolicy::structuredWorkflow(), false, running,
                "vezivud_update_task",
                R"({"task_id": "@ID", "data": {"execution_question": {"lease": "@LEASE"}}})", nullptr, false,
                "Use only the current assignment and its accepted lease.", true, false, false, 0, {}},
        CallRow{"a_mail_review_reads_only_its_account", VezivudExecutionPolicy::mailReview(QStringLiteral("work")),
                false, running, "vezivud_list_mail_messages", R"({"account": "private"})", nullptr, false,
                "Use only the current assignment and its accepted lease.", true, false, false, 0, {}},
        CallRow{"a_mail_review_saves_its_result", VezivudExecutionPolicy::mailReview(QStringLiteral("work")), false,
                running, "vezivud_update_task",
                R"({"task_id": "@ID", "data": {"execution_result": {"lease": "@LEASE", "result": "r"}}})", nullptr,
                false, nullptr, false, true, true, 1, {status, QStringLiteral("vezivud_update_task")}},
        CallRow{"a_narrow_policy_never_offers_writing_tools", VezivudExecutionPolicy::meetingBooking(), false, running,
                "vezivud_create_note", R"({"entity": "e", "text": "t"})", nullptr, false,
                "This operation is unavailable to the current assignment.", true, false, false, 0, {}},
        CallRow{"a_service_failure_drops_the_connection", standard, false, running, "vezivud_create_note",
                R"({"entity": "e", "text": "t"})", "THROW", false, nullptr, false, true, false, 0,
                {status, QStringLiteral("vezivud_create_note")}, true}),
    [](const ::testing::TestParamInfo<CallRow>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace sylvarin::testing
