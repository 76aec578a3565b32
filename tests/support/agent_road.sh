# Sourced after x_session.sh by the end-to-end scripts in which the local
# agent answers: the built program under Xvfb against the stand-in cloud
# service and the stand-in model provider, as scripts/run starts them.
#
# agent_road_prepare: skips (77) where the local agent cannot run (its
# workspace volume needs root and /dev/fuse, its commands python3) and sets
# the demo values scripts/run prints.
# agent_road_start: x_session_start, then the stand-in model on
# https://localhost:8444 with the stand-in's certificate (request log in
# $work/model.log), and a copy of the demo project in $HOME.
# agent_road_session FUNCTION: runs FUNCTION (exported with export -f, as are
# the helpers below) in a private session bus with an unlocked throw-away
# keyring; it ends with the bus.
#
# Helpers for FUNCTION: count/wait_for and tool_calls on the request log,
# wait_until, control and model_control (the stand-ins' control paths),
# launch, sign_in, quit, our_processes and dump (what the logs hold).

agent_road_prepare() {
  if [ "$(id -u)" != 0 ] || [ ! -r /dev/fuse ] || [ ! -w /dev/fuse ] || [ ! -x /usr/bin/python3 ]; then
    echo "skipped: the local agent needs root, /dev/fuse and python3"
    exit 77
  fi
  command -v curl >/dev/null 2>&1 || { echo "skipped: curl is missing"; exit 77; }
  command -v secret-tool >/dev/null 2>&1 || { echo "skipped: secret-tool is missing"; exit 77; }
  # What scripts/run prints for Settings: its model port, key and model.
  local run setting
  run="$(dirname "$0")/../../scripts/run"
  for setting in model_port model_key model_name; do
    declare -g "$setting=$(sed -n "s/^$setting=\"\{0,1\}\([^\"]*\)\"\{0,1\}$/\1/p" "$run")"
    [ -n "${!setting}" ] || { echo "FAILED: no $setting in scripts/run"; exit 1; }
  done
  # The tests' resource lock (tests/app/CMakeLists.txt) names the port.
  [ "$model_port" = 8444 ] || { echo "FAILED: scripts/run starts the model on $model_port, not 8444"; exit 1; }
  export model_url="https://localhost:$model_port/v1" model_port model_key model_name
  export demo_email="owner@sylvarin.test" demo_password="sylvarin-demo"
  export road_name="$(basename "$0" .sh)"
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
  exec 4> >(node "$model_dir/server.js" --cert "$certs" --port "$model_port" --key "$model_key" --model "$model_name" \
    --log "$work/model.log" --exit-with-stdin >"$work/model.out" 2>"$work/model.err")
  for _ in $(seq 1 100); do grep -q '^listening' "$work/model.out" 2>/dev/null && break; sleep 0.1; done
  grep -q '^listening' "$work/model.out" || fail "the stand-in model provider did not start"
  export demo_project="$HOME/sylvarin-demo-project"
  mkdir -p "$demo_project"
  cp -R "$demo_source/." "$demo_project/"
  # The demo account's id is the stand-in's seed.
  account=$(node -e 'process.stdout.write(require(require("path").resolve(process.argv[1])).DEMO_ACCOUNT)' "$cloud/lib/seed.js")
  [ -n "$account" ] || fail "no demo account id in the stand-in's seed"
  export account
  account_dir="$XDG_DATA_HOME/Sylvarin/Accounts/$(sha256 "$account")"
  export account_dir
  BUILD_BIN="$(cd "$(dirname "$app")" && pwd)"
  export WORK="$work" APP="$BUILD_BIN/$(basename "$app")" PROBE="$probe" CERTS="$certs" BUILD_BIN
  export BUILD_ROOT="$(dirname "$BUILD_BIN")"
}

sha256() { printf '%s' "$1" | sha256sum | cut -c1-64; }

agent_road_session() {
  export -f sha256 count wait_for wait_until tool_calls control model_control launch sign_in quit our_processes dump "$1"
  dbus-run-session -- bash -c '
    set -u
    pid=""
    printf "sylvarin-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    "$0"
    status=$?
    # A failed step leaves the program running: end it (it quits in order
    # on SIGTERM) so that the bus and the stand-ins can go.
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid"
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
    fi
    exit $status' "$1"
}

# Lines of the stand-in's request log that match a grep pattern.
count() { grep -c -- "$1" "$WORK/requests.log" 2>/dev/null || true; }

# Waits (up to TENTHS tenths of a second, default 300) for at least MINIMUM
# lines of the request log to match PATTERN.
wait_for() {
  local tries="${3:-300}"
  for _ in $(seq 1 "$tries"); do [ "$(count "$1")" -ge "$2" ] && return 0; sleep 0.1; done
  return 1
}

# Waits (up to TENTHS tenths of a second) until the command succeeds.
wait_until() {
  local tries="$1"
  shift
  for _ in $(seq 1 "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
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

# METHOD PATH [BODY]: the stand-in's control API; prints the reply.
control() {
  curl -sS --fail-with-body --cacert "$CERTS/ca.pem" -X "$1" -H 'Content-Type: application/json' \
    ${3:+--data "$3"} "https://localhost:8443$2"
}

launch() {
  # The stand-ins' pipes stay with this script: they end when it does.
  "$APP" >"$WORK/app.out" 2>&1 3>&- 4>&- &
  pid=$!
  timeout 30 xdotool search --sync --onlyvisible --name "^Sylvarin$" >/dev/null 2>&1 ||
    { echo "the program's window did not appear"; return 1; }
  wid=$(xdotool search --onlyvisible --name "^Sylvarin$" | head -1)
}

# Types the demo account into the sign-in form.
sign_in() {
  wait_for "\"path\":\"/api/session\"" 1 || { echo "no session check"; return 1; }
  sleep 0.5
  xdotool key Tab
  xdotool type --delay 15 "$demo_email"
  xdotool key Tab
  xdotool type --delay 15 "$demo_password"
  xdotool key Return
  wait_for "\"path\":\"/api/login\"" 1 || { echo "no sign-in"; return 1; }
}

quit() {
  xdotool search --onlyvisible --name "^Sylvarin$" windowactivate --sync >/dev/null 2>&1
  xdotool key ctrl+q
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    wait "$pid"
    return 1
  fi
  wait "$pid"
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
      *"$WORK/"*) ;;
      *"$BUILD_ROOT/"*) tr '\0' '\n' <"$proc/environ" 2>/dev/null | grep -q -F -- "$WORK/" || continue ;;
      *) continue ;;
    esac
    echo "$pid $args"
  done
}

# What the logs hold, for a failed step.
dump() {
  local shot="$x_session_shots/sylvarin-$road_name.png"
  "$PROBE" "$WORK/shot.png" >/dev/null 2>&1 && cp "$WORK/shot.png" "$shot" 2>/dev/null && echo "screenshot: $shot"
  echo "--- requests (method, path, body)"
  jq -rc 'select(.path | test("/logo[?]") | not) | [.method, .path, (.body | tostring | .[0:300])] | join(" ")' \
    "$WORK/requests.log" 2>/dev/null | tail -n 80
  echo "--- model requests"
  jq -rc '[.method, .path, .headers.authorization, (.body | @base64d | .[0:300])] | join(" ")' "$WORK/model.log" 2>/dev/null
  echo "--- executions (but the seeded ones that never ran here)"
  control GET /__control/executions/all 2>/dev/null |
    jq -c '.executions[] | select(.worker_id != null or (.state | IN("queued", "running", "stopping")))' | cut -c1-2000
  echo "--- program"
  tail -n 60 "$WORK/app.out" 2>/dev/null
  echo "--- processes"
  our_processes
}
