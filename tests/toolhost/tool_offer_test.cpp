// The offer, the argument rules and the native definitions.
#include "gateway_test_support.h"
#include "toolhost/vezivud_argument_rules.h"
#include "toolhost/vezivud_tool_offer.h"

#include <QFile>

#include <gtest/gtest.h>

namespace sylvarin::testing {
namespace {

using Offer = VezivudToolOffer::State;
// Policies shared by the tables below. The two mail reviews differ just in their account, and the
// argument rows show why both are needed: a call that names no account passes under `gmailReview`
// but is refused under `workReview`.
const auto standard = VezivudExecutionPolicy::standard();
const auto workflow = VezivudExecutionPolicy::structuredWorkflow();
const auto booking = VezivudExecutionPolicy::meetingBooking();
const auto gmailReview = VezivudExecutionPolicy::mailReview(QStringLiteral("gmail"));
const auto workReview = VezivudExecutionPolicy::mailReview(QStringLiteral("work"));

// Keeps the order of the offer, so a comparison with an expected list also fails when tools merely
// change places. A definition without a string name adds an empty string instead of being skipped.
QStringList namesOf(const QList<QJsonObject>& offer) {
  QStringList out;
  for (const QJsonObject& d : offer) out.append(d.value(QLatin1String("name")).toString());
  return out;
}

// One definition, as JSON text, under one policy. The label becomes part of the googletest name,
// so it must be unique within its table and hold nothing but letters, digits and underscores.
struct AllowedRow {
  const char* label;
  const char* definition;
  VezivudExecutionPolicy policy;
  bool offered;
};

class AllowedTable : public ::testing::TestWithParam<AllowedRow> {};

// Tests the filter for a single definition on its own, without a catalogue or an offer state.
TEST_P(AllowedTable, Row) {
  const AllowedRow& row = GetParam();
  EXPECT_EQ(VezivudToolOffer::allowedByPolicy(json(row.definition), row.policy), row.offered);
}

// The rows pin which rule wins. A host-only name is refused even with a true readOnlyHint under a
// policy that offers read-only tools. A tool with the execute scope needs both `id` and `lease` in
// its required list: ["id"] fails, while ["lease", "id", "x"] passes, so order and extra entries
// don't matter. securitySchemes given as an object instead of an array counts as no scheme. A
// narrow policy drops a tool that has no hint, unless it is an execution operation such as
// vezivud_update_task, and the hint must be the boolean true, not the string "true".
INSTANTIATE_TEST_SUITE_P(
    Rows, AllowedTable,
    ::testing::Values(
        AllowedRow{"no_string_name", R"({"name": 5})", standard, false},
        AllowedRow{"host_only", R"({"name": "vezivud_claim_task"})", standard, false},
        AllowedRow{"host_only_wins_over_read_only", R"({"name": "vezivud_prepare_chat_file", "annotations": {"readOnlyHint": true}})",
                   workflow, false},
        AllowedRow{"execute_scoped_needs_lease",
                   R"({"name": "vezivud_x", "securitySchemes": [{"scopes": ["vezivud:execute"]}], "inputSchema": {"required": ["id"]}})",
                   standard, false},
        AllowedRow{"execute_scoped_with_id_and_lease",
                   R"({"name": "vezivud_x", "securitySchemes": [{"scopes": ["vezivud:execute"]}], "inputSchema": {"required": ["lease", "id", "x"]}})",
                   standard, true},
        AllowedRow{"malformed_schemes_count_as_none", R"({"name": "vezivud_x", "securitySchemes": {"scopes": ["vezivud:execute"]}})",
                   standard, true},
        AllowedRow{"standard_offers_writing_tools", R"({"name": "vezivud_create_note"})", standard, true},
        AllowedRow{"narrow_policy_drops_writing_tools", R"({"name": "vezivud_create_note"})", booking, false},
        AllowedRow{"narrow_policy_keeps_execution_operations", R"({"name": "vezivud_update_task"})", workReview, true},
        AllowedRow{"read_only_hint_as_a_string", R"({"name": "vezivud_list", "annotations": {"readOnlyHint": "true"}})",
                   gmailReview, false},
        AllowedRow{"read_only_hint_true", R"({"name": "vezivud_list", "annotations": {"readOnlyHint": true}})",
                   gmailReview, true}),
    [](const auto& info) { return std::string(info.param.label); });

// Takes the expected value from the catalogue itself and removes the one member, so the test fails
// if any other member of the definition is lost or altered on the way into the offer.
TEST(ToolOffer, OutputSchemaIsRemovedAndOtherMembersKept) {
  const QList<QJsonObject> offer = VezivudToolOffer::modelDefinitions(serviceCatalog(), false, Offer{standard});
  const QJsonObject status = VezivudToolOffer::definitionNamed(offer, QStringLiteral("vezivud_task_status"));
  QJsonObject expected = VezivudToolOffer::definitionNamed(serviceCatalog(), QStringLiteral("vezivud_task_status"));
  expected.remove(QStringLiteral("outputSchema"));
  EXPECT_EQ(status, expected);
}

// One offer state and the exact list of names it must give. `state` is written as a policy
// followed by five flags, and `progressive` is passed beside it because modelDefinitions takes it
// as a separate argument.
struct OfferRow {
  const char* label;
  Offer state;
  bool progressive;
  QStringList names;
};

class OfferTable : public ::testing::TestWithParam<OfferRow> {};

TEST_P(OfferTable, Row) {
  const OfferRow& row = GetParam();
  EXPECT_EQ(namesOf(VezivudToolOffer::modelDefinitions(serviceCatalog(), row.progressive, row.state)), row.names);
}

// The order is part of the expectation: the first offer row compares this list, with the native
// names appended, element by element. Each of the other rows is missing some of these names.
const QStringList allService{"vezivud_profile",         "vezivud_get_skills",     "vezivud_task_status",
                             "vezivud_update_task",     "vezivud_complete_task",  "vezivud_report_progress",
                             "vezivud_prepare_skills",  "vezivud_read_chat_file", "vezivud_list_mail_messages",
                             "vezivud_create_note"};
// Compared as a set in the native names test, so the order here is free. The offer rows use
// workspaceDefinitionNames() instead, because there the order counts.
const QStringList workspaceNames{"sylvarin_read_workspace_file", "sylvarin_run_program",
                                 "sylvarin_read_command_output"};

// Takes `a` by value, so appending leaves shared constants such as `allService` unchanged, and
// calls can be nested.
QStringList plus(QStringList a, const QStringList& b) {
  a.append(b);
  return a;
}

// Reads the names from the definitions themselves, so the offer rows follow their order and a new
// workspace tool needs no change there. What the names must be is checked in
// NativeNamesFollowTheDefinitions.
QStringList workspaceDefinitionNames() {
  QStringList out;
  for (const QJsonValue& d : NativeWorkspaceTools::definitions()) out.append(d.toObject().value(QLatin1String("name")).toString());
  return out;
}

// Without skills the service tools are listed directly, even though `progressive` is true. With
// skills and `progressive` false, vezivud_get_skills gives way to the native skill tools: nine of
// the ten service names stay, and five native ones follow. With skills and `progressive` true no
// service name is listed at all, and sylvarin_get_tool and sylvarin_call_tool come last, after the
// workspace tools. The narrow policy keeps six service names and adds the two skill tools, but no
// reply, publish, workspace or lazy tool, although its fourth flag is set.
INSTANTIATE_TEST_SUITE_P(
    Rows, OfferTable,
    ::testing::Values(
        OfferRow{"standard_without_skills_lists_service_tools_directly", Offer{standard, false, false, false, true, true},
                 true, plus(plus(allService, {"sylvarin_publish_chat_file"}), workspaceDefinitionNames())},
        OfferRow{"standard_with_skills_and_legacy_selection_full", Offer{standard, true, true, false, false, false},
                 false,
                 {"vezivud_profile", "vezivud_task_status", "vezivud_update_task", "vezivud_complete_task",
                  "vezivud_report_progress", "vezivud_prepare_skills", "vezivud_read_chat_file",
                  "vezivud_list_mail_messages", "vezivud_create_note", "sylvarin_list_skills", "sylvarin_read_skill",
                  "sylvarin_reply", "sylvarin_get_tool", "sylvarin_call_tool"}},
        OfferRow{"standard_with_skills_progressive", Offer{standard, true, true, false, true, true}, true,
                 plus(plus({"sylvarin_list_skills", "sylvarin_read_skill", "sylvarin_reply",
                            "sylvarin_publish_chat_file"},
                           workspaceDefinitionNames()),
                      {"sylvarin_get_tool", "sylvarin_call_tool"})},
        OfferRow{"narrow_policy_with_skills", Offer{workflow, true, false, false, true, false}, true,
                 {"vezivud_profile", "vezivud_task_status", "vezivud_update_task", "vezivud_complete_task",
                  "vezivud_report_progress", "vezivud_list_mail_messages", "sylvarin_list_skills",
                  "sylvarin_read_skill"}}),
    [](const auto& info) { return std::string(info.param.label); });

// nativeToolNames() takes no policy or state, so this is the full list in its fixed order. The
// second check ties the three workspace names to the set that NativeWorkspaceTools reports, so a
// tool added on one side alone is noticed.
TEST(ToolOffer, NativeNamesFollowTheDefinitions) {
  EXPECT_EQ(VezivudToolOffer::nativeToolNames(),
            QStringList({"sylvarin_list_skills", "sylvarin_read_skill", "sylvarin_get_tool", "sylvarin_call_tool",
                         "sylvarin_reply", "sylvarin_publish_chat_file", "sylvarin_read_command_output",
                         "sylvarin_read_workspace_file", "sylvarin_run_program"}));
  EXPECT_EQ(QSet<QString>(workspaceNames.begin(), workspaceNames.end()), NativeWorkspaceTools::names());
}

// Compares the native definitions in full, not just their names. The golden is one array in the
// order of the appends below: skills, lazy tools, the reply definition for true and then for
// false, and publish. Changing that order means changing the golden too. A golden that doesn't
// parse gives an empty array and so fails the comparison, and a mismatch prints the actual array
// as JSON.
TEST(ToolOffer, NativeDefinitionsMatchTheirGolden) {
  QFile golden(QStringLiteral(SYLVARIN_TOOLHOST_GOLDENS "/native_definitions.json"));
  ASSERT_TRUE(golden.open(QIODevice::ReadOnly));
  const QJsonArray expected = QJsonDocument::fromJson(golden.readAll()).array();
  QJsonArray actual;
  for (const QJsonObject& d : VezivudToolOffer::skillDefinitions()) actual.append(d);
  for (const QJsonObject& d : VezivudToolOffer::lazyToolDefinitions()) actual.append(d);
  actual.append(VezivudToolOffer::replyDefinition(true));
  actual.append(VezivudToolOffer::replyDefinition(false));
  actual.append(VezivudToolOffer::publishDefinition());
  EXPECT_EQ(actual, expected) << QJsonDocument(actual).toJson().toStdString();
}

// ---- argument rules ----

struct ArgumentRow {
  const char* label;
  VezivudExecutionPolicy policy;
  const char* name;
  // Both JSON texts may hold @ID and @LEASE, which withIds() replaces with the values of the
  // running execution.
  const char* arguments;
  const char* definition;
  bool valid;
};

class ArgumentTable : public ::testing::TestWithParam<ArgumentRow> {};

// Replaces the placeholders in the text before it is parsed, so they have to stand inside JSON
// strings. Text that doesn't parse becomes an empty object without any error; a typing mistake in
// a row therefore tests `{}` instead of what was written.
QJsonObject withIds(const char* text) {
  QString t = QString::fromUtf8(text);
  t.replace(QStringLiteral("@ID"), executionId).replace(QStringLiteral("@LEASE"), executionLease);
  return QJsonDocument::fromJson(t.toUtf8()).object();
}

// The execution's id and lease are the same for all rows, so a row about another task or a wrong
// lease has to put the differing value in its own arguments.
TEST_P(ArgumentTable, Row) {
  const ArgumentRow& row = GetParam();
  EXPECT_EQ(VezivudArgumentRules::validArguments(QString::fromUtf8(row.name), withIds(row.arguments),
                                                 withIds(row.definition), row.policy, executionId, executionLease),
            row.valid);
}

// A definition without a schema. Under it, vezivud_report_progress passes with neither id nor
// lease, as workflow_passes_other_phases shows.
const char* none = "{}";
// Declaring a `lease` property is what turns the check on: the call must then carry the
// execution's own id and lease.
const char* leaseSchema = R"({"inputSchema": {"properties": {"lease": {}}}})";

// Questions are refused under workflow and mail review and pass under booking, both as a progress
// phase and as a task update. Booking wants exactly one execution member in `data`: none and two
// are both refused. The standard policy lets free data through even with task_id "x", but once
// execution_result is present the task must be the running one and nothing may stand beside it, so
// an added note is refused. A lease with some hex digits in capitals is refused, which shows that
// case counts.
INSTANTIATE_TEST_SUITE_P(
    Rows, ArgumentTable,
    ::testing::Values(
        ArgumentRow{"workflow_refuses_questions", workflow, "vezivud_report_progress", R"({"phase": "question"})", none, false},
        ArgumentRow{"workflow_passes_other_phases", workflow, "vezivud_report_progress", R"({"phase": "working"})", none, true},
        ArgumentRow{"booking_passes_questions", booking, "vezivud_report_progress", R"({"phase": "question"})", none, true},
        ArgumentRow{"review_refuses_questions", workReview, "vezivud_report_progress", R"({"phase": "question"})", none, false},
        ArgumentRow{"workflow_refuses_a_question_update", workflow, "vezivud_update_task",
                    R"({"task_id": "@ID", "data": {"execution_question": {"lease": "@LEASE"}}})", none, false},
        ArgumentRow{"booking_passes_a_question_update", booking, "vezivud_update_task",
                    R"({"task_id": "@ID", "data": {"execution_question": {"lease": "@LEASE"}}})", none, true},
        ArgumentRow{"review_refuses_a_meeting", workReview, "vezivud_update_task",
                    R"({"task_id": "@ID", "data": {"execution_meeting": {"lease": "@LEASE"}}})", none, false},
        ArgumentRow{"booking_refuses_two_members", booking, "vezivud_update_task",
                    R"({"task_id": "@ID", "data": {"execution_result": {"lease": "@LEASE"}, "execution_meeting": {"lease": "@LEASE"}}})",
                    none, false},
        ArgumentRow{"booking_refuses_no_member", booking, "vezivud_update_task", R"({"task_id": "@ID", "data": {}})", none, false},
        ArgumentRow{"gmail_review_without_account", gmailReview, "vezivud_read_mail_thread", R"({})", none, true},
        ArgumentRow{"gmail_review_with_gmail", gmailReview, "vezivud_read_mail_thread", R"({"account": "gmail"})", none, true},
        ArgumentRow{"gmail_review_with_another_account", gmailReview, "vezivud_list_mail_messages",
                    R"({"account": "other"})", none, false},
        ArgumentRow{"gmail_review_with_a_number", gmailReview, "vezivud_list_mail_messages", R"({"account": 1})", none, false},
        ArgumentRow{"work_review_without_account", workReview, "vezivud_list_mail_messages", R"({})", none, false},
        ArgumentRow{"work_review_with_its_account", workReview, "vezivud_list_mail_messages", R"({"account": "work"})", none, true},
        ArgumentRow{"standard_free_data", standard, "vezivud_update_task", R"({"task_id": "x", "data": {"note": "x"}})", none, true},
        ArgumentRow{"standard_result_and_a_note", standard, "vezivud_update_task",
                    R"({"task_id": "@ID", "data": {"execution_result": {"lease": "@LEASE"}, "note": "x"}})", none, false},
        ArgumentRow{"file_upload_is_never_passed", standard, "vezivud_update_task",
                    R"({"task_id": "@ID", "data": {"execution_file_upload": {"lease": "@LEASE"}}})", none, false},
        ArgumentRow{"result_of_another_task", standard, "vezivud_update_task",
                    R"({"task_id": "7f1c2d3e-4a5b-4c6d-8e7f-0123456789ab", "data": {"execution_result": {"lease": "@LEASE"}}})",
                    none, false},
        ArgumentRow{"result_with_the_lease", standard, "vezivud_update_task",
                    R"({"task_id": "@ID", "data": {"execution_result": {"lease": "@LEASE"}}})", none, true},
        ArgumentRow{"schema_lease_in_another_case", standard, "vezivud_report_progress",
                    R"({"id": "@ID", "lease": "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"})",
                    leaseSchema, false},
        ArgumentRow{"schema_lease_matching", standard, "vezivud_report_progress", R"({"id": "@ID", "lease": "@LEASE"})",
                    leaseSchema, true},
        ArgumentRow{"schema_lease_without_id", standard, "vezivud_report_progress", R"({"lease": "@LEASE"})", leaseSchema,
                    false},
        ArgumentRow{"reply_always_passes", workReview, "sylvarin_reply", R"({"result": "x"})", none, true}),
    [](const auto& info) { return std::string(info.param.label); });

// The two answers are independent, so a row can set both. For vezivud_update_task, execution_title
// alone is no business action, but a second member beside it makes the call one, as does missing
// `data`. Likewise execution_file_read alone gives false and true, and with "x" added it gives
// true and true. The file read is recognised by the member being there, even with the value 0, and
// not for another tool.
TEST(ArgumentRules, BusinessActionsAndFileReads) {
  const struct {
    const char* name;
    const char* arguments;
    bool business;
    bool fileRead;
  } rows[] = {
      {"vezivud_task_status", "{}", false, false},
      {"vezivud_read_chat_file", "{}", false, false},
      {"vezivud_create_note", "{}", true, false},
      {"sylvarin_run_program", "{}", true, false},
      {"vezivud_update_task", R"({"data": {"execution_title": {}}})", false, false},
      {"vezivud_update_task", R"({"data": {"execution_title": {}, "execution_result": {}}})", true, false},
      {"vezivud_update_task", R"({"data": {"execution_skills": {}}})", true, false},
      {"vezivud_update_task", R"({})", true, false},
      {"vezivud_update_task", R"({"data": {"execution_file_read": 0}})", false, true},
      {"vezivud_update_task", R"({"data": {"execution_file_read": 0, "x": 1}})", true, true},
      {"vezivud_create_note", R"({"data": {"execution_file_read": 0}})", true, false},
  };
  for (const auto& row : rows) {
    // Several rows share a tool name, so the arguments are needed to tell which one failed.
    SCOPED_TRACE(std::string(row.name) + " " + row.arguments);
    EXPECT_EQ(VezivudArgumentRules::isBusinessAction(QString::fromUtf8(row.name), json(row.arguments)), row.business);
    EXPECT_EQ(VezivudArgumentRules::isFileReadVariant(QString::fromUtf8(row.name), json(row.arguments)), row.fileRead);
  }
}

}  // namespace
}  // namespace sylvarin::testing
