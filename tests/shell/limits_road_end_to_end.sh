#!/bin/bash
# The agent's limits on a real task, through the built program in a virtual
# X display against the stand-in cloud service and the stand-in model
# provider, as a returning owner's account is set up (see
# request_road_end_to_end.sh). The model takes a hundred tool steps, then
# calls a tool it made up with 1.3 MB of arguments: the made-up call costs
# one tool error (no sheet waits for the owner, so the run goes on
# unattended) and the hundred steps do not meet the turn's bound, but the
# conversation that now holds the call is past the model's context, so the
# agent stops the turn before its next request, in words that name the limit
# (before the bridge would have to refuse the body), and the execution ends
# failed with them. (What the model is told of the made-up call is checked
# where the agent program is tested on its own.)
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
  settled() { record | jq -e '.state == "failed" or .state == "completed"' >/dev/null; }
  wait_until 900 settled || { echo "the execution did not end: $(record | cut -c1-600)"; return 1; }
  record | jq -e '.state == "failed"' >/dev/null || { echo "the execution did not fail: $(record | cut -c1-600)"; return 1; }
  why=$(record | jq -r '[.completions[] | select(.state == "failed") | .error] | last // empty')
  grep -q -F "The conversation is too long for the model" <<<"$why" && grep -q -F "131,072 tokens" <<<"$why" ||
    { echo "the failure does not name the model's context: $why"; return 1; }

  # Asked once per step and once for the made-up call; the request that would
  # have carried the call back was never sent.
  asked=$(jq -c 'select(.path == "/v1/chat/completions") | .path' "$WORK/model.log" | wc -l)
  [ "$asked" = 101 ] || { echo "the model was asked $asked times, not 101"; return 1; }

  quit_and_detach required || return 1
}

agent_road_session road || fail "the agent's limits on a long task"
echo "passed"
