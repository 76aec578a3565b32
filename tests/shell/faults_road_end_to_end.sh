#!/bin/bash
# One passing fault at each step of the local queue costs at most its own
# execution, with no action of the owner: the built program in a virtual X
# display against the stand-in service and model, as a returning owner with
# the local worker switched on. The connect meets a 500 on vezivud_profile
# and a lost reply on vezivud_get_skills; the first execution's reply save
# meets a 500, the second's a lost reply after the service committed it; the
# heartbeat meets a 500, the one sent again a lost reply; a volume daemon is
# killed. Each execution ends once, completed with its one reply, the one
# queued after each fault completes within 60 s, and the worker stays enabled at the service throughout. Last,
# a run whose record the service cannot give for a while is held for review
# with the worker switched off at the service, and settles by itself once the
# service answers: reported failed once, the worker switched on again, and
# the execution queued meanwhile completes within 60 s. Then the program is
# killed with a run under way: the next start holds the queue for the open
# run until the owner stops it from another device, then goes on by itself.
#   faults_road_end_to_end.sh SYLVARIN_BINARY SCREEN_PROBE CLOUD_DIR MODEL_DIR CERT_DIR DEMO_PROJECT KEYRING_SERVICE
# Exits 77 (skipped) when the display or input tools are missing, or where
# the local agent cannot run.
set -u
app="$1" probe="$2" cloud="$3" model_dir="$4" certs="$5" demo_source="$6" keyring_service="$7"
. "$(dirname "$0")/../support/x_session.sh"
. "$(dirname "$0")/../support/agent_road.sh"
x_session_prepare
agent_road_prepare
agent_road_start
agent_road_seed "local-worker-enabled:$(sha256 "$account")" true

road() {
  agent_road_seed_key || return 1
  faults() { control PUT /__control/faults "$(jq -nc --argjson f "$1" '{faults: $f}')" >/dev/null; }
  record() { control GET "/__control/executions/$1"; }
  enabled() { control GET /__control/native | jq -e --arg id "$worker" 'any(.workers[]; .id == $id and .enabled == true)' >/dev/null; }
  enqueue() {
    control POST /__control/executions/enqueue "$(jq -nc --arg account "$account" --arg text "$1" --arg turn "$2" \
      '{account_id: $account, kind: "chat", context: {conversation_turn: {message_id: $turn, instruction: $text}}}')" |
      jq -r .id
  }
  # Ends once, completed, with the demo model's one reply quoting the owner.
  completed_once() {
    record "$1" | jq -e --arg text "You said: $2" \
      '.state == "completed" and (.results | length) == 1 and .result.result == $text and ((.completions // []) | length) == 0' >/dev/null
  }
  saves_of() { tool_calls | awk -F'\t' -v id="\"task_id\":\"$1\"" '$2 == "vezivud_update_task" && index($3, id) && index($3, "execution_result")' | wc -l; }

  # 1. The connect: one 500 on the profile and one lost reply on the skills,
  # each asked again; the worker registers.
  faults '[{"path": "/mcp", "tool_name": "vezivud_profile", "action": {"status": 500, "body": {"error": "Down for a moment."}}},
           {"path": "/mcp", "tool_name": "vezivud_get_skills", "action": {"drop": true}}]' ||
    { echo "could not script the connect's faults"; return 1; }
  launch || return 1
  sign_in || return 1
  wait_until 300 test -s "$account_dir/worker-id" || { echo "no worker id"; return 1; }
  worker=$(cat "$account_dir/worker-id")
  wait_for "\"method\":\"PUT\",\"path\":\"/api/native/workers/$worker\"" 1 ||
    { echo "the worker was not registered after the connect's faults"; return 1; }
  wait_until 300 enabled || { echo "the worker is not enabled at the service"; return 1; }

  # 2. One 500 on the first reply's save: sent again, saved once.
  faults '[{"path": "/mcp", "tool_name": "vezivud_update_task", "action": {"status": 500, "body": {"error": "Down."}}}]'
  first=$(enqueue "First question." road-1)
  wait_until 900 completed_once "$first" "First question." ||
    { echo "the first execution did not complete once: $(record "$first" | jq -c '{state, results, completions}')"; return 1; }
  [ "$(saves_of "$first")" = 2 ] || { echo "the first reply was saved $(saves_of "$first") times, not twice"; return 1; }
  enabled || { echo "the worker was switched off after a 500 on the save"; return 1; }

  # 3. A lost reply on the second reply's save, after the service committed
  # it: the run ends once, completed, and the queue goes on. The model's
  # answer is held so that the fault is set for this save only.
  model_control POST /control/script '[{"hold": true, "toolCall": {"name": "mcp__vezivud__sylvarin_reply", "argumentsObject": {"result": "You said: Second question."}}}]' >/dev/null
  second=$(enqueue "Second question." road-2)
  held() { model_control GET /control/pending | jq -e '.held == 1' >/dev/null; }
  wait_until 600 held || { echo "the second execution did not reach the model"; return 1; }
  faults '[{"path": "/mcp", "tool_name": "vezivud_update_task", "action": {"drop": true}}]'
  model_control POST /control/release >/dev/null
  wait_until 900 completed_once "$second" "Second question." ||
    { echo "the second execution did not complete once: $(record "$second" | jq -c '{state, results, completions}')"; return 1; }
  enabled || { echo "the worker was switched off after a lost reply on the save"; return 1; }
  third=$(enqueue "Third question." road-3)
  wait_until 600 completed_once "$third" "Third question." ||
    { echo "the execution queued after the lost reply did not complete within 60 s"; return 1; }

  # 4. One 500 on a heartbeat, then a lost reply on the one sent again: each
  # sent again with the next sequence; the worker stays on and the next
  # execution completes.
  beats() { count "\"path\":\"/api/native/workers/$worker/heartbeat\""; }
  before=$(beats)
  faults "$(jq -nc --arg path "/api/native/workers/$worker/heartbeat" '[{method: "POST", path: $path, action: {status: 500, body: {error: "Down."}}}, {method: "POST", path: $path, action: {drop: true}}]')"
  three_more() { [ "$(beats)" -ge $((before + 3)) ]; }
  wait_until 600 three_more || { echo "the failed heartbeats were not sent again"; return 1; }
  enabled || { echo "the worker was switched off after a failed heartbeat"; return 1; }
  fourth=$(enqueue "Fourth question." road-4)
  wait_until 600 completed_once "$fourth" "Fourth question." ||
    { echo "the execution queued after the failed heartbeat did not complete within 60 s"; return 1; }

  # 5. The volume's daemon killed (as the OOM killer would): the next
  # execution attaches it again first and completes.
  volume=$(awk -v base="$(realpath "$XDG_CACHE_HOME")/SylvarinWorkspaces/" 'index($2, base) == 1 { print $2 }' \
    /proc/self/mounts | head -1)
  [ -n "$volume" ] || { echo "no workspace volume is attached"; return 1; }
  daemon=$(pgrep -f -- "fuse2fs .*$volume" | head -1)
  [ -n "$daemon" ] || { echo "no volume daemon for $volume"; return 1; }
  kill -9 "$daemon"
  fifth=$(enqueue "Fifth question." road-5)
  wait_until 600 completed_once "$fifth" "Fifth question." ||
    { echo "the execution after the volume's daemon died did not complete within 60 s: $(record "$fifth" | jq -c '{state, results, completions}')"; return 1; }
  enabled || { echo "the worker was switched off after the volume's daemon died"; return 1; }

  # Nothing was left for review, and nothing was reported failed.
  [ ! -e "$account_dir/unfinished-execution.json" ] || { echo "a run was kept for review"; return 1; }
  [ -z "$(tool_calls | awk -F'\t' '$2 == "vezivud_complete_task"')" ] || { echo "an execution was reported failed"; return 1; }

  # 6. A state the program cannot learn: the sixth turn ends with text alone,
  # no reply saved, and the service's record of it cannot be read four times
  # (the settling read, its retry, then two looks). It is held for review,
  # the worker switched off at the service, and looked at again by itself:
  # once the service answers, it is reported failed once, the worker is
  # switched on again, and the execution queued while it was held completes.
  from=$(wc -l < "$WORK/requests.log")
  model_control POST /control/script '[{"hold": true, "text": "Thinking aloud."}]' >/dev/null
  sixth=$(enqueue "Sixth question." road-6)
  wait_until 600 held || { echo "the sixth execution did not reach the model"; return 1; }
  faults "$(jq -nc --arg path "/api/agents/$sixth" '[{method: "GET", path: $path, times: 4, action: {status: 503, body: {error: "Busy."}}}]')"
  model_control POST /control/release >/dev/null
  switches() {
    jq -r --arg path "/api/native/workers/$worker" --argjson from "$from" \
      'select(input_line_number > $from and .method == "PUT" and .path == $path) | (.body | fromjson? // {}) | .enabled | tostring' \
      "$WORK/requests.log" 2>/dev/null | tr '\n' ' '
  }
  switched_off() { case " $(switches)" in *" false "*) return 0 ;; esac; return 1; }
  wait_until 600 switched_off || { echo "the held run did not switch the worker off at the service"; return 1; }
  seventh=$(enqueue "Seventh question." road-7)
  wait_until 600 completed_once "$seventh" "Seventh question." ||
    { echo "the execution queued while a run was held did not complete within 60 s: $(record "$sixth" | jq -c '{state, completions}') / switches: $(switches)"; return 1; }
  record "$sixth" | jq -e '.state == "failed" and ((.completions // []) | length) == 1' >/dev/null ||
    { echo "the held run was not reported failed once: $(record "$sixth" | jq -c '{state, completions}')"; return 1; }
  case " $(switches)" in *" false "*"true "*) ;; *) echo "the worker was not switched on again: $(switches)"; return 1 ;; esac
  enabled || { echo "the worker is not enabled at the service after the held run settled"; return 1; }
  [ ! -e "$account_dir/unfinished-execution.json" ] || { echo "the settled run is still kept for review"; return 1; }

  # 7. A crash with a run under way leaves it open at the service. The next
  # start holds the queue for it; the owner's stop from another device
  # settles it with no action here, and the execution queued meanwhile
  # completes within 60 s of the stop.
  model_control POST /control/script '[{"hold": true, "text": "Still thinking."}]' >/dev/null
  eighth=$(enqueue "Eighth question." road-8)
  wait_until 600 held || { echo "the eighth execution did not reach the model"; return 1; }
  [ -e "$account_dir/unfinished-execution.json" ] || { echo "no receipt of the run under way"; return 1; }
  kill -9 "$pid"
  wait "$pid" 2>/dev/null
  model_control POST /control/release >/dev/null
  from=$(lines)
  launch || return 1
  wait_until 600 connected_after "$from" || { echo "the start after the crash did not connect"; return 1; }
  ninth=$(enqueue "Ninth question." road-9)
  sleep 2
  [ "$(record "$ninth" | jq -r .state)" = queued ] ||
    { echo "the start after the crash claimed before the open run ended: $(record "$ninth" | jq -c '{state}')"; return 1; }
  # The owner's other device: a session of its own, then the stop.
  device="$WORK/other-device.cookies"
  csrf=$(curl -sS --fail-with-body --cacert "$CERTS/ca.pem" -c "$device" -H 'Origin: https://localhost:8443' -H 'Content-Type: application/json' \
    --data '{"email": "owner@sylvarin.test", "password": "sylvarin-demo"}' https://localhost:8443/api/login | jq -r .csrf)
  [ -n "$csrf" ] && [ "$csrf" != null ] || { echo "the other device could not sign in"; return 1; }
  curl -sS --fail-with-body --cacert "$CERTS/ca.pem" -b "$device" -H 'Origin: https://localhost:8443' -H 'Content-Type: application/json' \
    -H "X-CSRF-Token: $csrf" -H "X-Vezivud-Account: $account" --data '{"action": "terminate"}' \
    "https://localhost:8443/api/agents/$eighth/control" >/dev/null || { echo "the other device could not stop the run"; return 1; }
  wait_until 600 completed_once "$ninth" "Ninth question." ||
    { echo "the execution queued behind the crash's open run did not complete within 60 s of the owner's stop: $(record "$eighth" | jq -c '{state, completions}')"; return 1; }
  [ "$(record "$eighth" | jq -r .state)" = terminated ] ||
    { echo "the crash's open run did not settle as stopped: $(record "$eighth" | jq -c '{state, completions}')"; return 1; }
  [ ! -e "$account_dir/unfinished-execution.json" ] || { echo "the crash's run is still kept"; return 1; }
  enabled || { echo "the worker is not enabled at the service after the crash's run settled"; return 1; }
  quit_and_detach required || return 1
}

agent_road_session road || fail "the faults' road"
echo "passed"
