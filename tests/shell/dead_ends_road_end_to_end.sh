#!/bin/bash
# No dead ends: the built program in a virtual X display against the stand-in
# cloud service and the stand-in model provider, as a returning owner's
# (the custom model provider, the local worker on). A live run is cut short
# three ways: (a) Ctrl+Q and a start again, (b) "Sign out" and a sign-in,
# (c) the agent program frozen, the owner's stop and reconnecting in
# Settings. Each
# time the first execution ends final at the service and a second queued
# chat message is claimed and answered, with no file touched by hand. Then a
# message the service refuses for good leaves its text as the new chat's
# draft, no pending receipt and New chat working, across a restart too.
#   dead_ends_road_end_to_end.sh SYLVARIN_BINARY SCREEN_PROBE CLOUD_DIR MODEL_DIR CERT_DIR DEMO_PROJECT KEYRING_SERVICE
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

# Window coordinates in the default 1400 x 900 window: the header's Settings
# and "Sign out" buttons, the connect button of the General tab scrolled to
# its end under the given-up run's notice (it reads "Retry" then), the sidebar's "New chat" and
# the chat composer.
settings_button="1265 56" sign_out_button="1352 56" connect_button="305 804"
new_chat="65 166" composer="800 830"
export settings_button sign_out_button connect_button new_chat composer

# ID: the execution's record at the service.
record() { control GET "/__control/executions/$1"; }
# ID STATE...: whether the execution is in one of the states.
state_is() {
  local id="$1" state
  shift
  state=$(record "$id" | jq -r .state)
  for want in "$@"; do [ "$state" = "$want" ] && return 0; done
  return 1
}
# TEXT: how many executions at the service a conversation started with TEXT
# made.
started_with() {
  control GET /__control/executions/all |
    jq --arg text "$1" '[.executions[] | select(.context.conversation_turn.instruction? == $text)] | length'
}
# The stand-in answers every new conversation with a refusal for good.
refuse_new_conversations() {
  control PUT /__control/faults '{"faults": [{"method": "POST", "path": "/api/native/agents", "times": 0,
    "action": {"status": 409, "body": {"error": "This local worker is on another connection."}}}]}' >/dev/null
}
# TEXT: a chat execution queued for this account; prints its id.
enqueue() {
  control POST /__control/executions/enqueue "$(jq -nc --arg account "$account" --arg text "$1" \
    '{account_id: $account, kind: "chat", context: {conversation_turn: {message_id: ("turn-" + $text), instruction: $text}}}')" |
    jq -r .id
}

# A run under way: the model's answer to it is held; prints the execution id.
live_run() {
  model_control POST /control/script '[{"hold": true, "text": "Still thinking."}]' >/dev/null ||
    { echo "could not script the stand-in model" >&2; return 1; }
  local id
  id=$(enqueue "$1")
  [ -n "$id" ] && [ "$id" != null ] || { echo "the stand-in queued nothing" >&2; return 1; }
  held() { model_control GET /control/pending | jq -e '.held >= 1' >/dev/null; }
  wait_until 450 held || { echo "the run of $id did not reach the model" >&2; return 1; }
  state_is "$id" running || { echo "$id is not running: $(record "$id" | cut -c1-400)" >&2; return 1; }
  echo "$id"
}

# FIRST: the cut-short execution ends final at the service, and a second
# chat message queued now is claimed and answered.
goes_on() {
  local first="$1" second
  wait_until 450 state_is "$first" terminated completed failed ||
    { echo "the first execution did not end: $(record "$first" | cut -c1-600)"; return 1; }
  model_control POST /control/release >/dev/null
  second=$(enqueue "And now the plan, please.")
  wait_until 600 state_is "$second" completed ||
    { echo "the second message was not answered: $(record "$second" | cut -c1-600)"; return 1; }
  [ -n "$(record "$second" | jq -r '.result.result // empty')" ] || { echo "the second answer is empty"; return 1; }
  receipts_gone() { [ ! -e "$account_dir/unfinished-execution.json" ] && [ ! -e "$account_dir/claim-intent.json" ]; }
  wait_until 100 receipts_gone || { echo "receipts left:"; ls -la "$account_dir"; return 1; }
}

road() {
  click() { xdotool mousemove --window "$wid" $1 click 1; }
  # Wheel turns over the page's empty right margin, past the end.
  to_end() { xdotool mousemove --window "$wid" 1300 400 click --repeat 10 --delay 20 5; sleep 0.3; }
  # TEXT: the new chat's saved draft is TEXT.
  drafted() { jq -e --arg text "$1" '.new == $text' "$account_dir/chat-drafts.json" >/dev/null 2>&1; }
  # TEXT WHAT: TEXT typed into a new chat and sent; fails with "WHAT" unless
  # the service is asked to take it.
  send_in_new_chat() {
    click "$new_chat"
    sleep 0.5
    click "$composer"
    xdotool key ctrl+a
    xdotool type --delay 15 "$1"
    # The composer saves its draft once typing pauses: the text is there.
    wait_until 100 drafted "$1" || { echo "$2: the text did not reach the new chat's composer"; return 1; }
    before=$(lines)
    xdotool key ctrl+Return
    wait_for "\"method\":\"POST\",\"path\":\"/api/native/agents\".*$1" 1 "$before" || { echo "$2"; return 1; }
    sleep 1
  }
  agent_road_seed_key || return 1

  # (a) Ctrl+Q during a live run, then a start again: the session comes
  # back from the keyring and the agent connects by itself.
  launch || return 1
  sign_in || return 1
  first=$(live_run "Quit while I think.") || return 1
  quit || return 1
  # The quit waited for the stop to settle.
  state_is "$first" terminated || { echo "(a) the quit left $first $(record "$first" | jq -r .state)"; return 1; }
  # And nothing of it stays behind: the volume is detached, its fuse2fs ends.
  wait_until 350 nothing_left || { echo "(a) left after the quit:"; our_processes; mounted_here; return 1; }
  before=$(lines)
  launch || return 1
  # The agent connects again by itself, with nothing to wait for.
  wait_until 300 connected_after "$before" || { echo "(a) the agent did not connect after the restart"; return 1; }
  goes_on "$first" || { echo "(a) after the restart"; return 1; }

  # (b) "Sign out" during a live run, then a sign-in.
  first=$(live_run "Sign out while I think.") || return 1
  before=$(lines)
  click "$sign_out_button"
  wait_for "\"path\":\"/api/logout\"" 1 "$before" || { echo "(b) no sign-out"; return 1; }
  state_is "$first" terminated || { echo "(b) the sign-out left $first $(record "$first" | jq -r .state)"; return 1; }
  sign_in_again || { echo "(b)"; return 1; }
  goes_on "$first" || { echo "(b) after signing in again"; return 1; }

  # (c) The agent program frozen, the owner's stop (from another device:
  # the service marks it stopping, the status poll sees it): the stop is
  # never confirmed here and the run is given up; reconnecting in Settings
  # (the connect button) lets the queue go on.
  first=$(live_run "Freeze while I think.") || return 1
  agents=$(our_processes | awk '/\/voza-code\/bin\/voza/ { print $1 }')
  [ -n "$agents" ] || { echo "(c) no agent program"; return 1; }
  kill -STOP $agents
  control POST "/__control/executions/$first/stop" >/dev/null
  given_up() { jq -e '.phase == "needsReview"' "$account_dir/unfinished-execution.json" >/dev/null 2>&1; }
  wait_until 600 given_up || { echo "(c) the frozen run was not given up"; return 1; }
  kill -CONT $agents 2>/dev/null
  sleep 2
  click "$settings_button"
  sleep 1
  to_end
  before=$(lines)
  click "$connect_button"
  wait_until 450 connected_after "$before" || { echo "(c) reconnecting connected nothing"; return 1; }
  goes_on "$first" || { echo "(c) after reconnecting"; return 1; }

  # A message the service refuses for good: its text goes back to the new
  # chat's composer (saved as its draft), nothing is left pending, and New
  # chat takes the next message, before and after a restart.
  refuse_new_conversations || { echo "could not script the refusal"; return 1; }
  send_in_new_chat "Refused message" "the refused message was not sent" || return 1
  # Its receipt was written before the request went out: once it has gone
  # the refusal has settled.
  wait_until 100 eval '[ ! -e "$account_dir/pending-message.json" ]' || { echo "the refused message stayed pending"; return 1; }
  drafted "Refused message" ||
    { echo "the refused text is not the new chat's draft: $(cat "$account_dir/chat-drafts.json" 2>&1)"; return 1; }
  # Its text is in the composer: sending again without typing sends it.
  before=$(lines)
  click "$composer"
  xdotool key ctrl+Return
  wait_for "\"method\":\"POST\",\"path\":\"/api/native/agents\".*Refused message" 1 "$before" ||
    { echo "the refused text was not back in the composer"; return 1; }
  wait_until 100 eval '[ ! -e "$account_dir/pending-message.json" ]' || { echo "the refused message stayed pending"; return 1; }
  [ "$(started_with "Refused message")" = 0 ] || { echo "the refused message started a conversation"; return 1; }
  control PUT /__control/faults '{"faults": []}' >/dev/null || { echo "could not clear the refusal"; return 1; }
  accepted() { [ "$(started_with "$1")" = 1 ] && [ ! -e "$account_dir/pending-message.json" ]; }
  send_in_new_chat "Accepted message" "New chat did not take the next message" || return 1
  wait_until 100 accepted "Accepted message" || { echo "the next message was not accepted"; return 1; }
  quit || return 1
  before=$(lines)
  launch || return 1
  wait_for "\"path\":\"/api/clients\"" 1 "$before" || { echo "the workspace was not loaded after the restart"; return 1; }
  [ ! -e "$account_dir/pending-message.json" ] || { echo "a message is pending after the restart"; return 1; }
  # Once the agent is back (as Settings shows "Ready"), the new chat is sent.
  wait_until 300 connected_after "$before" || { echo "the agent did not connect after the last restart"; return 1; }
  send_in_new_chat "After the restart" "New chat did not take a message after the restart" || return 1
  wait_until 100 accepted "After the restart" || { echo "the message after the restart was not accepted"; return 1; }
  quit_and_detach
}

agent_road_session road record state_is started_with refuse_new_conversations enqueue live_run goes_on ||
  fail "the dead ends road"
echo "passed"
