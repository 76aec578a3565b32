#!/bin/bash
# Quit and start again, as an owner does: the built program in a virtual X
# display against the stand-in cloud service and the stand-in model (a
# returning owner's account: the custom model provider, the local worker on,
# the key in the keyring). The first start signs in by typing; then CYCLES
# times (default 5): Ctrl+Q, a chat queued at the service meanwhile (from
# another device), and a start again. For each start it prints the seconds
# from the launch to the agent connected again (a connection minted and its
# tools listed, as Settings then shows "Ready") and to the waiting chat
# answered by the local agent, and
# for each quit the seconds until nothing of the program is left (no process,
# nothing mounted); each restart's connect as a ratio to the first start's
# (which also signs in). Run it pinned, e.g.
#   taskset -c 14,15 bench/app_restart_cycles.sh build/bin/sylvarin [CYCLES]
# Exits 77 when the display or input tools are missing, or where the local
# agent cannot run.
set -u
here="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [CYCLES]"; exit 2; }
app="$1" cycles="${2:-5}"
probe="" cloud="$here/tools/cloud" model_dir="$here/tools/model" certs="$here/tools/cloud/.state/certs"
demo_source="$here/tools/demo-project" keyring_service="nuvrel.sylvarin.native.v1"
. "$here/tests/support/x_session.sh"
. "$here/tests/support/agent_road.sh"
x_session_prepare
agent_road_prepare
agent_road_start
agent_road_seed "local-worker-enabled:$(sha256 "$account")" true
export cycles

now() { date +%s.%N; }
log_lines() { if [ -f "$WORK/requests.log" ]; then wc -l <"$WORK/requests.log"; else echo 0; fi; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
completed() { [ "$(control GET "/__control/executions/$1" | jq -r .state)" = completed ]; }
enqueue() {
  control POST /__control/executions/enqueue "$(jq -nc --arg account "$account" --arg text "$1" \
    '{account_id: $account, kind: "chat", context: {conversation_turn: {message_id: ("turn-" + $text), instruction: $text}}}')" |
    jq -r .id
}

cycle_road() {
  agent_road_seed_key || return 1
  local start before id first="" connect answer left
  for n in $(seq 0 "$cycles"); do
    id=$(enqueue "Cycle $n, are you there?")
    before=$(log_lines)
    start=$(now)
    launch || return 1
    [ "$n" != 0 ] || sign_in || return 1
    wait_until 600 connected_after "$before" || { echo "start $n: the agent did not connect within 60 s"; return 1; }
    connect=$(since "$start")
    wait_until 600 completed "$id" || { echo "start $n: the chat was not answered within 60 s"; return 1; }
    answer=$(since "$start")
    [ -n "$(control GET "/__control/executions/$id" | jq -r '.result.result // empty')" ] ||
      { echo "start $n: the answer is empty"; return 1; }
    start=$(now)
    quit || return 1
    wait_until 600 nothing_left || { echo "quit $n: left after 60 s:"; our_processes; mounted_here; return 1; }
    left=$(since "$start")
    if [ "$n" = 0 ]; then
      first="$connect"
      echo "first start (signing in): connected ${connect} s, answered ${answer} s; quit: nothing left after ${left} s"
    else
      echo "restart $n: connected ${connect} s, answered ${answer} s (connect ratio $(awk -v a="$connect" -v b="$first" \
        'BEGIN { printf "%.2f", a / b }')); quit: nothing left after ${left} s"
    fi
  done
}

agent_road_session cycle_road now log_lines since completed enqueue || fail "the restart cycles"
