#!/bin/bash
# What a new user does after scripts/run, in the built program in a virtual
# X display against the stand-in cloud service and the stand-in model
# provider (started as scripts/run starts them): sign in by typing, open
# Settings, choose "Custom server", type the printed Service URL, API key
# and model, "Import folder" with the printed demo project folder (typed into
# the folder dialog), "Apply changes" until the agent is ready, switch "Run
# queued tasks locally" on, write a chat message and send it with
# Ctrl+Return; the local agent's answer is saved at the service and the
# conversation is read again after it. Quitting leaves no process of ours.
# With x_session_keyring (tests/support/x_session.sh) the keyring is locked
# (its prompts declined), stopped, absent or open but refusing every write
# (read-only): the sign-in, the typed key and the tool grant are held for the
# run, and the road is the same. With "restarted", the keyring's daemon is
# restarted after the first sign-in, and the owner signs out and in again:
# the same run then keeps everything in the new daemon's keyring.
#   settings_road_end_to_end.sh SYLVARIN_BINARY SCREEN_PROBE CLOUD_DIR MODEL_DIR CERT_DIR DEMO_PROJECT KEYRING_SERVICE
# Exits 77 (skipped) when the display or input tools are missing, or where
# the local agent cannot run.
set -u
app="$1" probe="$2" cloud="$3" model_dir="$4" certs="$5" demo_source="$6" keyring_service="$7"
. "$(dirname "$0")/../support/x_session.sh"
. "$(dirname "$0")/../support/agent_road.sh"
x_session_prepare
agent_road_prepare
agent_road_start
export message="What does the demo project hold?"

# The JSON-RPC methods sent to the service's tool endpoint, one a line: the
# request log's line number and the method.
rpc_methods() {
  jq -r 'select(.path == "/mcp") | (.body | fromjson? // {}) | [input_line_number, .method] | @tsv' \
    "$WORK/requests.log" 2>/dev/null
}

# The local agent is ready once a connection minted after line AFTER of the
# request log has finished its set-up (its tool list read).
connected_after() {
  local mint
  mint=$(jq -r --argjson after "$1" 'select(.path == "/api/native/connection" and input_line_number > $after) |
    input_line_number' "$WORK/requests.log" 2>/dev/null | head -1)
  [ -n "$mint" ] && rpc_methods | awk -F'\t' -v mint="$mint" '$1 > mint && $2 == "tools/list" { found = 1 } END { exit !found }'
}

# Window coordinates in the default 1400 x 900 window (sidebar shown): the
# header's Settings button, the Server picker before the custom fields show,
# and with the General tab scrolled to its end (the custom fields make it
# taller than the window) the fields, "Import folder", the connect button
# and the worker switch; the sidebar's "New chat" and the chat composer.
settings_button="1265 56" server_picker="405 504"
url_field="706 534" key_field="706 616" model_field="706 696"
import_button="1091 752" connect_button="337 804" worker_switch="285 854"
new_chat="65 166" composer="800 830" dismiss_notice="1347 112"
sign_out_button="1352 56"
export dismiss_notice settings_button server_picker url_field key_field model_field import_button connect_button worker_switch
export sign_out_button
export new_chat composer

road() {
  click() { xdotool mousemove --window "$wid" $1 click 1; }
  # Wheel turns over the page's empty right margin, past the end.
  to_end() { xdotool mousemove --window "$wid" 1300 400 click --repeat 10 --delay 20 5; sleep 0.3; }

  launch || return 1
  sign_in || return 1
  # The agent connects at sign-in with the defaults; the page's controls
  # wait for that to end.
  wait_until 300 connected_after 0 || { echo "the agent did not connect at sign-in"; return 1; }
  sleep 0.5
  # Whether the keyring takes what this run saves.
  case "$x_session_keyring" in open|restarted) remembered=yes ;; *) remembered=no ;; esac
  if [ "$x_session_keyring" = restarted ]; then
    restart_keyring || return 1
    before=$(lines)
    click "$sign_out_button"
    wait_for "\"path\":\"/api/logout\"" 1 "$before" || { echo "no sign-out"; return 1; }
    before=$(lines)
    sign_in_again || return 1
    wait_until 300 connected_after "$before" || { echo "the agent did not connect after signing in again"; return 1; }
    sleep 0.5
    # The new daemon holds the session of the second sign-in.
    secret-tool lookup service "$keyring_service" account sylvarin-svc-cloud-session-v1 >/dev/null 2>&1 ||
      { echo "the sign-in after the restart did not reach the keyring"; return 1; }
  fi
  # A keyring that did not take the sign-in: its notice ("This sign-in will
  # not be remembered...") is dismissed, so that the pages lie where the
  # positions above expect them.
  # (A keyring that does not answer holds the end of the sign-in for the
  # save's bound, 5 s, after the agent has connected.)
  [ "$x_session_keyring" != stopped ] || sleep 7
  [ "$remembered" = yes ] || { click "$dismiss_notice"; sleep 0.5; }

  click "$settings_button"
  sleep 1
  click "$server_picker"
  sleep 0.5
  xdotool key Down Return
  sleep 0.5
  to_end
  click "$url_field"
  xdotool key ctrl+a
  xdotool type --delay 10 "$model_url"
  click "$key_field"
  xdotool key ctrl+a
  xdotool type --delay 10 "$model_key"
  click "$model_field"
  xdotool key ctrl+a
  xdotool type --delay 10 "$model_name"

  # "Import folder": the folder dialog takes the printed path typed into its
  # name field.
  default_volume=$(jq -r .workspace "$account_dir/agent.json" 2>/dev/null)
  click "$import_button"
  timeout 10 xdotool search --sync --onlyvisible --name "^Choose a project folder$" >/dev/null 2>&1 ||
    { echo "no folder dialog"; return 1; }
  sleep 0.5
  xdotool type --delay 10 "$demo_project"
  sleep 0.3
  xdotool key Return
  dialog_gone() { ! xdotool search --onlyvisible --name "^Choose a project folder$" >/dev/null 2>&1; }
  # A completion list shown under the name field may take the first Return.
  wait_until 10 dialog_gone || xdotool key Return
  wait_until 30 dialog_gone || { echo "the folder dialog did not take the folder"; return 1; }
  # The folder becomes a workspace volume of its own (agent.json names its
  # mount in place of the default one of the sign-in) holding the demo
  # project's files.
  imported() {
    jq -e --arg base "$XDG_CACHE_HOME/SylvarinWorkspaces/" --arg default "$default_volume" \
      '.workspace | startswith($base) and . != $default' "$account_dir/agent.json" >/dev/null 2>&1
  }
  wait_until 300 imported || { echo "the folder was not imported:"; cat "$account_dir/agent.json"; return 1; }
  volume=$(jq -r .workspace "$account_dir/agent.json")
  for name in $(cd "$demo_project" && ls); do
    cmp -s "$demo_project/$name" "$volume/$name" || { echo "the workspace volume lacks $name"; ls -la "$volume"; return 1; }
  done

  # "Apply changes": a new connection is minted and set up, and the typed
  # choices are saved: the key in the keyring item of this account and
  # service URL (the field is emptied), the provider, URL and model.
  to_end
  before=$(lines)
  applied=$(date +%s%N)
  click "$connect_button"
  wait_until 450 connected_after "$before" || { echo "Apply changes connected nothing"; return 1; }
  # For the record, not a bound.
  echo "Apply changes connected the agent $(( ($(date +%s%N) - applied) / 1000000 )) ms after the click" \
    "(keyring: $x_session_keyring)"
  case "$x_session_keyring" in
    open|restarted)
      stored=$(secret-tool lookup service "$keyring_service" account "provider-$(sha256 "$account|$model_url")")
      [ "$stored" = "$model_key" ] || { echo "the keyring holds no provider key for $model_url"; return 1; }
      ;;
    locked|read-only)
      # Held for this run only: nothing went into the locked keyring.
      ! secret-tool lookup service "$keyring_service" account "provider-$(sha256 "$account|$model_url")" \
        >/dev/null 2>&1 || { echo "a provider key went into the locked keyring"; return 1; }
      ;;
  esac
  jq -e --arg url "$model_url" --arg model "$model_name" '.serviceURL == $url and .model == $model' \
    "$account_dir/agent.json" >/dev/null || { echo "agent.json: $(cat "$account_dir/agent.json")"; return 1; }
  jq -e --arg key "model-provider:$account" '.[$key] == "Custom API"' "$XDG_CONFIG_HOME/Sylvarin/preferences.json" \
    >/dev/null || { echo "the custom provider was not saved"; cat "$XDG_CONFIG_HOME/Sylvarin/preferences.json"; return 1; }

  # "Run queued tasks locally": the worker registers (only a connected
  # agent does), enabled. (The notice that the key will not be remembered
  # goes first, as above.)
  sleep 0.5
  [ "$remembered" = yes ] || { click "$dismiss_notice"; sleep 0.5; to_end; }
  worker=$(cat "$account_dir/worker-id")
  click "$worker_switch"
  wait_for "\"method\":\"PUT\",\"path\":\"/api/native/workers/$worker\"" 1 ||
    { echo "the worker $worker was not registered"; return 1; }
  grep "\"method\":\"PUT\",\"path\":\"/api/native/workers/$worker\"" "$WORK/requests.log" | head -1 |
    jq -e '.body | fromjson | .enabled == true' >/dev/null || { echo "the worker was not enabled"; return 1; }

  # A chat message in a new chat, sent with Ctrl+Return, goes to this worker.
  click "$new_chat"
  sleep 0.5
  click "$composer"
  xdotool type --delay 15 "$message"
  xdotool key ctrl+Return
  wait_for "\"method\":\"POST\",\"path\":\"/api/native/agents\"" 1 || { echo "the message was not sent"; return 1; }
  sent=$(grep "\"method\":\"POST\",\"path\":\"/api/native/agents\"" "$WORK/requests.log" | head -1 | jq -c '.body | fromjson')
  jq -e --arg text "$message" --arg worker "$worker" '.task == $text and .worker_id == $worker' <<<"$sent" >/dev/null ||
    { echo "the message went elsewhere: $sent"; return 1; }
  chat=$(jq -r .id <<<"$sent")

  # The local agent's answer: the stand-in model's reply to the owner's
  # message, saved as the execution's result, the execution completed, and
  # the conversation read again after the result was saved.
  record() { control GET "/__control/executions/$chat"; }
  settled() { record | jq -e '.state == "completed"' >/dev/null 2>&1; }
  wait_until 450 settled || { echo "the message was not answered"; return 1; }
  result=$(record | jq -r '.result.result // empty')
  case "$result" in
    "You said: $message") ;;
    *) echo "the saved answer is not the model's reply: ${result:0:400}"; return 1 ;;
  esac
  record | jq -e --arg worker "$worker" '.worker_id == $worker' >/dev/null || { echo "answered by another worker"; return 1; }
  # The typed key reached the stand-in model with each request.
  [ -s "$WORK/model.log" ] && [ -z "$(jq -c --arg key "Bearer $model_key" 'select(.headers.authorization != $key) | .path' \
    "$WORK/model.log")" ] || { echo "model requests without the typed key"; return 1; }
  saving=$(jq -r 'select(.path == "/mcp") | (.body | fromjson? // {}) as $rpc |
    select($rpc.method == "tools/call" and $rpc.params.name == "vezivud_update_task" and
      ($rpc.params.arguments.data.execution_result != null)) | input_line_number' "$WORK/requests.log" | head -1)
  [ -n "$saving" ] || { echo "no result was saved through the tool connection"; return 1; }
  reread() {
    jq -n -e --arg path "/api/agents/$chat?conversation=1" --argjson after "$saving" \
      'any(inputs; .method == "GET" and .path == $path and input_line_number > $after)' "$WORK/requests.log" >/dev/null 2>&1
  }
  wait_until 100 reread || { echo "the conversation was not read again after the answer"; return 1; }
  # For the record, not a bound: on the service's own clock, from the sent
  # message to its answer saved and to the conversation read again with it.
  at() { jq -r '(.time[0:19] + "Z" | fromdate) * 1000 + (.time[20:23] | tonumber)'; }
  sent_ms=$(grep -m1 "\"method\":\"POST\",\"path\":\"/api/native/agents\"" "$WORK/requests.log" | at)
  saved_ms=$(sed -n "${saving}p" "$WORK/requests.log" | at)
  shown_ms=$(jq -c --arg path "/api/agents/$chat?conversation=1" --argjson after "$saving" \
    'select(.method == "GET" and .path == $path and input_line_number > $after)' "$WORK/requests.log" | head -1 | at)
  echo "the chat answer was saved $((saved_ms - sent_ms)) ms and read back $((shown_ms - sent_ms)) ms after the message was sent"
  sleep 0.5

  quit_and_detach
}

agent_road_session road rpc_methods connected_after || fail "the settings road"
echo "passed"
