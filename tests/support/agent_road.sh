# Sourced after x_session.sh by the end-to-end scripts in which the local
# agent answers: the built program under Xvfb against the stand-in cloud
# service and the stand-in model provider, as scripts/run starts them.
#
# agent_road_prepare: skips (77) where the local agent cannot run (its
# workspace volume needs /dev/fuse and fusermount3, setuid for a normal user,
# its confinement a user namespace for a normal user, its commands python3,
# its key secret-tool) and sets the demo values scripts/run prints.
# agent_road_start [--free-port]: x_session_start, then the stand-in model on
# https://localhost:8444 (a free port with --free-port) with the stand-in's
# certificate (request log in $work/model.log, base URL in $model_url), and
# a copy of the demo project in $HOME ($demo_project); $account is the demo
# account's id, $account_dir its folder. Needs $model_dir, $demo_source and
# $keyring_service.
# agent_road_seed [PREFERENCE JSON]...: a returning owner's agent settings as
# Settings leaves them after "Apply changes" with a custom model server:
# agent.json (the stand-in model, the demo project) and the provider choice,
# with the PREFERENCEs given, in the preferences. The program then connects
# its agent at sign-in by itself, once agent_road_seed_key has run.
# agent_road_session FUNCTION [HELPER...]: x_session_run with the helpers
# below too; a failed step's dump adds the model's requests, the executions
# and our processes.
#
# Helpers for FUNCTION: agent_road_seed_key (the provider key into the
# session's keyring), tool_calls on the request log, model_control (the
# stand-in model's control paths), our_processes, mounted_here, nothing_left,
# connected_after and sha256.

agent_road_prepare() {
  if [ ! -r /dev/fuse ] || [ ! -w /dev/fuse ] || [ ! -x /usr/bin/python3 ]; then
    echo "skipped: the local agent needs /dev/fuse and python3"
    exit 77
  fi
  for tool in secret-tool fusermount3; do
    command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is missing"; exit 77; }
  done
  # What a normal user's confinement and volumes need of the machine.
  if [ "$(id -u)" != 0 ]; then
    unshare --user --net true 2>/dev/null ||
      { echo "skipped: this machine does not let a normal user make a user namespace"; exit 77; }
    [ -u "$(command -v fusermount3)" ] || { echo "skipped: fusermount3 is not setuid"; exit 77; }
  fi
  # What scripts/run prints for Settings: its model port, key and model.
  local run setting
  run="$(dirname "${BASH_SOURCE[0]}")/../../scripts/run"
  for setting in model_port model_key model_name; do
    declare -g "$setting=$(sed -n "s/^$setting=\"\{0,1\}\([^\"]*\)\"\{0,1\}$/\1/p" "$run")"
    [ -n "${!setting}" ] || { echo "FAILED: no $setting in scripts/run"; exit 1; }
  done
  # The tests' resource lock (tests/shell/CMakeLists.txt) names the port.
  [ "$model_port" = 8444 ] || { echo "FAILED: scripts/run starts the model on $model_port, not 8444"; exit 1; }
  export model_key model_name
  # This script and what runs it (their command lines name the build too).
  road_script=""
  local p=$$
  while [ -n "$p" ] && [ "$p" -gt 1 ]; do road_script="$road_script $p"; p=$(ps -o ppid= -p "$p" | tr -d ' '); done
  export road_script
  trap agent_road_cleanup EXIT
}

agent_road_cleanup() {
  exec 4>&- 2>/dev/null || true
  x_session_cleanup
}

agent_road_start() {
  x_session_start
  local port="$model_port"
  [ "${1:-}" = --free-port ] && port=0
  exec 4> >(node "$model_dir/server.js" --cert "$certs" --port "$port" --key "$model_key" --model "$model_name" \
    --log "$work/model.log" --exit-with-stdin >"$work/model.out" 2>"$work/model.err")
  x_session_wait_listening $! "$work/model.out"
  model_port="$(sed -n 's|^listening https://127\.0\.0\.1:\([0-9]*\)/v1.*|\1|p' "$work/model.out" | head -1)"
  [ -n "$model_port" ] || fail "the stand-in model provider did not start: $(cat "$work/model.err")"
  # The certificate names localhost, not the address.
  export model_port model_url="https://localhost:$model_port/v1"
  export demo_project="$HOME/sylvarin-demo-project"
  mkdir -p "$demo_project"
  cp -R "$demo_source/." "$demo_project/"
  # The demo account's id is the stand-in's seed.
  account=$(node -e 'process.stdout.write(require(require("path").resolve(process.argv[1])).DEMO_ACCOUNT)' "$cloud/lib/seed.js")
  [ -n "$account" ] || fail "no demo account id in the stand-in's seed"
  account_dir="$XDG_DATA_HOME/Sylvarin/Accounts/$(sha256 "$account")"
  BUILD_BIN="$(dirname "$APP")"
  export account account_dir BUILD_BIN BUILD_ROOT="$(dirname "$BUILD_BIN")" keyring_service
}

sha256() { printf '%s' "$1" | sha256sum | cut -c1-64; }

agent_road_seed() {
  local preferences
  preferences=$(jq -nc --arg provider "model-provider:$account" '{($provider): "Custom API"}')
  while [ $# -ge 2 ]; do
    preferences=$(jq -c --arg key "$1" --argjson value "$2" '.[$key] = $value' <<<"$preferences")
    shift 2
  done
  # The account's folder and files as the program makes them: 0700 folders,
  # 0600 files.
  (
    umask 077
    mkdir -p "$account_dir" "$XDG_CONFIG_HOME/Sylvarin"
    jq -nc --arg url "$model_url" --arg model "$model_name" --arg folder "$demo_project" \
      '{serviceURL: $url, model: $model, workspace: $folder}' >"$account_dir/agent.json"
    printf '%s\n' "$preferences" >"$XDG_CONFIG_HOME/Sylvarin/preferences.json"
  )
}

# The provider key as connecting the agent saves it: one item per account and
# service URL, with the schema's name the program gives its items.
agent_road_seed_key() {
  printf '%s' "$model_key" | secret-tool store --label="Sylvarin model provider" xdg:schema nuvrel.sylvarin.native \
    service "$keyring_service" account "provider-$(sha256 "$account|$model_url")" ||
    { echo "could not store the provider key"; return 1; }
}

agent_road_session() {
  export x_session_dumps="${x_session_dumps:-} agent_road_dump"
  x_session_run "$@" sha256 tool_calls model_control our_processes mounted_here nothing_left quit_and_detach \
    agent_road_seed_key connected_after
}

# METHOD PATH [BODY]: the stand-in model's control paths.
model_control() {
  curl -sS --fail-with-body --cacert "$CERTS/ca.pem" -X "$1" -H 'Content-Type: application/json' \
    ${3:+--data "$3"} "https://localhost:$model_port$2"
}

# The service tool calls of the request log, one a line: the log's line
# number, the tool and its arguments (compact JSON).
tool_calls() {
  jq -r 'select(.path == "/mcp") | (.body | fromjson? // {}) as $rpc | select($rpc.method == "tools/call") |
    [input_line_number, $rpc.params.name, ($rpc.params.arguments | tojson)] | @tsv' "$WORK/requests.log" 2>/dev/null
}

# The program's processes and those it started, whoever their parent is
# now: every process whose command line names the build (the program, its
# helpers, the agent program) or this run's private folder (the volume's
# fuse2fs), but for this script and the stand-ins it started. Other suites
# may run the same build at the same time: a process is this session's only
# when its command line or its environment (HOME and XDG_* point there)
# names this session's folder.
our_processes() {
  local proc pid args
  for proc in /proc/[0-9]*; do
    pid="${proc#/proc/}"
    case " $BASHPID $$ $road_script " in *" $pid "*) continue ;; esac
    args="$(tr '\0' ' ' <"$proc/cmdline" 2>/dev/null)" || continue
    case "$args" in
      "" | ps\ * | awk\ * | tr\ * | grep\ * | *"$WORK/requests.log"* | *"$WORK/model.log"*) continue ;;
      # The accessibility bus the keyring's prompt starts: the desktop's.
      *at-spi2/accessibility.conf* | *at-spi-bus-launcher*) continue ;;
      *"$WORK/"*) ;;
      *"$BUILD_ROOT/"*) tr '\0' '\n' <"$proc/environ" 2>/dev/null | grep -q -F -- "$WORK/" || continue ;;
      *) continue ;;
    esac
    echo "$pid $args"
  done
}

# The agent is ready (Settings shows "Ready") once a connection minted after
# line AFTER of the request log has read its tool list.
connected_after() {
  local mint
  mint=$(jq -r --argjson after "$1" 'select(.path == "/api/native/connection" and input_line_number > $after) |
    input_line_number' "$WORK/requests.log" 2>/dev/null | head -1)
  [ -n "$mint" ] && jq -r --argjson after "$mint" 'select(.path == "/mcp" and input_line_number > $after) |
    (.body | fromjson? // {}) | .method' "$WORK/requests.log" 2>/dev/null | grep -q -x tools/list
}

# Mount points under this run's private folder (the workspace volume's).
# (The keyring's folder made read-only for x_session_keyring=read-only is
# the session's, not the program's.)
mounted_here() {
  awk -v base="$WORK/" -v keyring="$XDG_DATA_HOME/keyrings" 'index($5, base) == 1 && $5 != keyring { print $5 }' \
    /proc/self/mountinfo
}

# Nothing of the program is left: no process of ours (the volume's fuse2fs
# included) and nothing mounted under this run's folder.
nothing_left() { [ -z "$(our_processes)" ] && [ -z "$(mounted_here)" ]; }

# [required]: Ctrl+Q, then nothing of the program outlives it: the quit
# detaches the workspace volume, whose fuse2fs ends by itself once it has
# written the image back (within 30 s), and every other process of ours has
# ended. With "required", a run that had no volume attached when it quit
# fails.
quit_and_detach() {
  [ -n "$(mounted_here)" ] || [ "${1:-}" != required ] || { echo "no workspace volume was attached"; return 1; }
  quit || return 1
  wait_until 350 nothing_left || {
    echo "left 35 s after quitting:"; our_processes; mounted_here
    return 1
  }
}

# The agent's part of a failed step's dump.
agent_road_dump() {
  echo "--- model requests"
  jq -rc '[.method, .path, .headers.authorization, (.body | @base64d | .[0:300])] | join(" ")' "$WORK/model.log" 2>/dev/null
  echo "--- executions (but the seeded ones that never ran here)"
  control GET /__control/executions/all 2>/dev/null |
    jq -c '.executions[] | select(.worker_id != null or (.state | IN("queued", "running", "stopping")))' | cut -c1-2000
  echo "--- processes"
  our_processes
}
