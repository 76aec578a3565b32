#!/bin/bash
# The agent's limits on a real task, through the built program in a virtual
# X display against the stand-in cloud service and the stand-in model
# provider, as a returning owner's account is set up (see
# request_road_end_to_end.sh). The model takes a hundred tool steps, then
# calls a tool it made up with 1.3 MB of arguments, then saves its reply:
# the made-up call costs one tool error (no sheet waits for the owner, so the
# run goes on unattended), the hundred steps do not meet the turn's bound,
# and the execution ends completed with the reply.
#   limits_road_end_to_end.sh SYLVARIN_BINARY SCREEN_PROBE CLOUD_DIR MODEL_DIR CERT_DIR DEMO_PROJECT KEYRING_SERVICE
# Exits 77 (skipped) when the display or input tools are missing, or where
# the local agent cannot run.
set -u
app="$1" probe="$2" cloud="$3" model_dir="$4" certs="$5" demo_source="$6" keyring_service="$7"
. "$(dirname "$0")/../support/x_session.sh"
. "$(dirname "$0")/../support/agent_road.sh"
x_session_prepare
agent_road_prepare
agent_road_start
export instruction="Road check: go through every skill."
export scripted="Every skill is listed; nothing else was needed."

agent_road_seed "local-worker-enabled:$(sha256 "$account")" true

road() {
  agent_road_seed_key || return 1

  # A hundred tool steps, 1.3 MB of arguments for a tool that is not
  # offered, then the reply.
  jq -nc --arg text "$scripted" '
    [range(0; 100) | {toolCall: {name: "mcp__vezivud__sylvarin_list_skills", argumentsObject: {}}}]
    + [{toolCall: {name: "mcp__vezivud__sylvarin_search",
                   argumentsObject: {rows: [range(0; 80000) | [., "a cell of the table"]]}}}]
    + [{toolCall: {name: "mcp__vezivud__sylvarin_reply", argumentsObject: {result: $text}}}]' >"$WORK/script.json"
  [ "$(jq '.[100].toolCall.argumentsObject | tojson | length' "$WORK/script.json")" -gt 1300000 ] ||
    { echo "the made-up call's arguments are not 1.3 MB"; return 1; }
  model_control POST /control/script "@$WORK/script.json" >/dev/null || { echo "could not script the stand-in model"; return 1; }

  launch || return 1
  sign_in || return 1
  execution=$(control POST /__control/executions/enqueue "$(jq -nc --arg account "$account" --arg text "$instruction" \
    '{account_id: $account, kind: "chat", context: {conversation_turn: {message_id: "road-turn-1", instruction: $text}}}')" |
    jq -r .id)
  [ -n "$execution" ] && [ "$execution" != null ] || { echo "the stand-in queued nothing"; return 1; }
  record() { control GET "/__control/executions/$execution"; }

  # Unattended: nobody answers a sheet here, so a sheet would hold the run.
  settled() { record | jq -e '.state == "completed"' >/dev/null; }
  wait_until 900 settled || { echo "the execution did not complete: $(record | cut -c1-600)"; return 1; }
  result=$(record | jq -r '.result.result // empty')
  [ "$result" = "$scripted" ] || { echo "the saved result is not the model's reply: $result"; return 1; }

  # The model was told, in the request after its made-up call, which tools
  # there are; and it was asked once per step.
  told=$(jq -r 'select(.path == "/v1/chat/completions") | .body | @base64d | fromjson | .messages[]
    | select(.role == "tool") | .content | select(startswith("There is no tool named mcp__vezivud__sylvarin_search."))' \
    "$WORK/model.log" | head -1)
  grep -q -F "The tools offered are: " <<<"$told" && grep -q -F "mcp__vezivud__sylvarin_reply" <<<"$told" ||
    { echo "the model was not told the offered tools: $(cut -c1-300 <<<"$told")"; return 1; }
  asked=$(jq -c 'select(.path == "/v1/chat/completions") | .path' "$WORK/model.log" | wc -l)
  [ "$asked" = 102 ] || { echo "the model was asked $asked times, not 102"; return 1; }

  quit_and_detach required || return 1
}

agent_road_session road || fail "the agent's limits on a long task"
echo "passed"
