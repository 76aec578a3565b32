#!/bin/bash
# One request's road through the built program, in a virtual X display
# against the stand-in cloud service and the stand-in model provider. The
# demo account is set up before the launch as a returning owner's would be:
# the model provider "Custom API" with the local worker switched on, its
# agent.json (the stand-in model and a demo project folder) and the provider
# key in the desktop keyring. After signing in by typing, a chat execution is
# queued at the service; the local worker registers, claims it, our agent
# program asks the stand-in model with the owner's key, the reply is saved as
# the execution's result and the execution ends completed without a separate
# completion; the run folder keeps its private records, and quitting leaves
# no process of ours behind.
#   request_road_end_to_end.sh SYLVARIN_BINARY SCREEN_PROBE CLOUD_DIR MODEL_DIR CERT_DIR DEMO_PROJECT KEYRING_SERVICE
# Exits 77 (skipped) when the display or input tools are missing, or where
# the local agent cannot run.
set -u
app="$1" probe="$2" cloud="$3" model_dir="$4" certs="$5" demo_source="$6" keyring_service="$7"
. "$(dirname "$0")/../support/x_session.sh"
. "$(dirname "$0")/../support/agent_road.sh"
x_session_prepare
agent_road_prepare
agent_road_start
export instruction="Road check: what does the demo project hold?"
export scripted="The demo project holds a README, notes and a plan."

# The returning owner's choices: the custom model provider and the local
# worker on (preferences), the stand-in model with the demo project (the
# account's agent.json).
agent_road_seed "local-worker-enabled:$(sha256 "$account")" true

road() {
  agent_road_seed_key || return 1

  # The model's first answer waits until it is released (so that the run
  # can be seen while it lasts), then saves the scripted text through the
  # reply tool; after the tool's result the stand-in says "Done.".
  model_control POST /control/script "$(jq -nc --arg text "$scripted" \
    '[{hold: true, toolCall: {name: "mcp__vezivud__sylvarin_reply", argumentsObject: {result: $text}, splits: [7, 19]}}]')" \
    >/dev/null || { echo "could not script the stand-in model"; return 1; }

  launch || return 1
  sign_in || return 1
  execution=$(control POST /__control/executions/enqueue "$(jq -nc --arg account "$account" --arg text "$instruction" \
    '{account_id: $account, kind: "chat", context: {conversation_turn: {message_id: "road-turn-1", instruction: $text}}}')" |
    jq -r .id)
  [ -n "$execution" ] && [ "$execution" != null ] || { echo "the stand-in queued nothing"; return 1; }

  # 1. The worker registration: this machine's worker id, enabled.
  wait_until 300 test -s "$account_dir/worker-id" || { echo "no worker id"; return 1; }
  worker=$(cat "$account_dir/worker-id")
  wait_for "\"method\":\"PUT\",\"path\":\"/api/native/workers/$worker\"" 1 ||
    { echo "the worker $worker was not registered"; return 1; }
  registration=$(grep -n "\"method\":\"PUT\",\"path\":\"/api/native/workers/$worker\"" "$WORK/requests.log" | head -1)
  jq -e '.body | fromjson | .enabled == true' <<<"${registration#*:}" >/dev/null ||
    { echo "the registration does not enable the worker: ${registration#*:}"; return 1; }

  # 2. The claim: the service records which claim and worker took the
  # execution; the claim id is a fresh lowercase UUID (no earlier claim
  # used it) and the worker is this machine's.
  record() { control GET "/__control/executions/$execution"; }
  claimed() { record | jq -e '.claim_id != null' >/dev/null; }
  wait_until 450 claimed || { echo "the execution was not claimed"; return 1; }
  claim_id=$(record | jq -r .claim_id)
  claim_worker=$(record | jq -r .worker_id)
  [[ "$claim_id" =~ ^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$ ]] ||
    { echo "the claim id $claim_id is not a lowercase UUID"; return 1; }
  [ "$claim_worker" = "$worker" ] || { echo "claimed by worker $claim_worker, not $worker"; return 1; }
  claims=$(tool_calls | awk -F'\t' '$2 == "vezivud_claim_task"')
  [ "$(cut -f3 <<<"$claims" | jq -r .claim_id | grep -c -x -- "$claim_id")" = 1 ] ||
    { echo "the claim id $claim_id was not fresh:"; echo "$claims"; return 1; }
  claim_line=$(awk -F'\t' -v id="\"claim_id\":\"$claim_id\"" 'index($3, id) { print $1 }' <<<"$claims")
  [ "${registration%%:*}" -lt "$claim_line" ] || { echo "claimed before the worker was registered"; return 1; }

  # 3. The model requests: at the stand-in model, with the owner's key,
  # carrying the owner's instruction.
  asked() {
    jq -n -e --arg key "Bearer $model_key" --arg text "$instruction" \
      'any(inputs; .path == "/v1/chat/completions" and .headers.authorization == $key and (.body | @base64d | contains($text)))' \
      "$WORK/model.log" >/dev/null 2>&1
  }
  wait_until 300 asked || { echo "the stand-in model was not asked with the owner's key"; return 1; }
  # While the answer is held the run is under way: the runtime launcher, the
  # agent program and its tool proxy are running (and so can be found).
  held() { model_control GET /control/pending | jq -e '.held == 1' >/dev/null; }
  wait_until 100 held || { echo "the model's answer is not held"; return 1; }
  running=$(our_processes)
  for part in "$BUILD_BIN/sylvarin-runtime-launcher" "/voza-code/bin/voza" "$BUILD_BIN/sylvarin-mcp-proxy"; do
    grep -q -F -- "$part" <<<"$running" || { echo "no $part while the run lasts:"; echo "$running"; return 1; }
  done
  model_control POST /control/release >/dev/null
  unkeyed=$(jq -c --arg key "Bearer $model_key" 'select(.headers.authorization != $key) | .path' "$WORK/model.log")
  [ -z "$unkeyed" ] || { echo "model requests without the owner's key: $unkeyed"; return 1; }

  # 4. The reply saved as the execution's result, in the stand-in model's
  # words, and the execution completed by it, with no separate completion.
  settled() { record | jq -e '.state == "completed"' >/dev/null; }
  wait_until 300 settled || { echo "the execution did not complete"; return 1; }
  result=$(record | jq -r '.result.result // empty')
  [ "$result" = "$scripted" ] || { echo "the saved result is not the model's reply: $result"; return 1; }
  saving=$(tool_calls | awk -F'\t' '$2 == "vezivud_update_task" && index($3, "\"execution_result\"") { print $1; exit }')
  [ -n "$saving" ] && [ "$saving" -gt "$claim_line" ] || { echo "no result saved after the claim"; return 1; }
  record | jq -e '(.completions // []) | length == 0' >/dev/null || { echo "a separate completion was recorded"; return 1; }
  [ -z "$(tool_calls | awk -F'\t' '$2 == "vezivud_complete_task"')" ] || { echo "vezivud_complete_task was called"; return 1; }

  # 5. The executor goes back to claiming (the next claim finds the queue
  # empty); the receipts are gone, the run folder keeps the claim, the
  # assignment and the session: private, with sorted keys.
  next_claim() { tool_calls | awk -F'\t' -v after="$saving" '$1 > after && $2 == "vezivud_claim_task" { found = 1 } END { exit !found }'; }
  wait_until 300 next_claim || { echo "no claim after the execution ended"; return 1; }
  receipts_gone() { [ ! -e "$account_dir/claim-intent.json" ] && [ ! -e "$account_dir/unfinished-execution.json" ]; }
  wait_until 100 receipts_gone || { echo "receipts left:"; ls -la "$account_dir"; return 1; }
  folders=$(find "$account_dir/WorkspaceRuns/$execution" -name session.json -printf '%h\n' 2>/dev/null)
  [ "$(wc -l <<<"$folders")" = 1 ] && [ -n "$folders" ] || { echo "no single run folder: $folders"; ls -laR "$account_dir"; return 1; }
  for name in claim.json assignment.json session.json; do
    file="$folders/$name"
    [ -f "$file" ] || { echo "no $name in the run folder"; ls -la "$folders"; return 1; }
    [ "$(stat -c %a "$file")" = 600 ] || { echo "$name has mode $(stat -c %a "$file")"; return 1; }
    jq -e 'def sorted: if type == "object" then keys_unsorted == keys and all(.[]; sorted)
           elif type == "array" then all(.[]; sorted) else true end; sorted' "$file" >/dev/null ||
      { echo "$name does not have sorted keys: $(cut -c1-400 "$file")"; return 1; }
  done
  jq -e --arg id "$execution" '.execution_id == $id' "$folders/assignment.json" >/dev/null ||
    { echo "the assignment names another execution: $(cut -c1-400 "$folders/assignment.json")"; return 1; }

  quit_and_detach required || { echo "--- while running"; echo "$running"; return 1; }
}

agent_road_session road || fail "one request's road"
echo "passed"
