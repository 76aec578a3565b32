#!/bin/bash
# The graph in the built program, in a virtual X display against the stand-in
# cloud service: after signing in the window shows the demo workspace as cards
# joined by roads (checked in a screenshot), and dragging a card with the mouse
# saves its new place in the account's graph-layout.json shortly after.
#   graph_end_to_end.sh SYLVARIN_BINARY SCREEN_PROBE CLOUD_DIR CERT_DIR
# Exits 77 (skipped) when the display or input tools are missing.
set -u
app="$1" probe="$2" cloud="$3" certs="$4"
for tool in Xvfb xdotool dbus-run-session gnome-keyring-daemon node; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is missing"; exit 77; }
done

work="$(mktemp -d)"
display=":$((100 + RANDOM % 800))"
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  cat "$work/probe.out" 2>/dev/null
  [ -f "$work/shot.png" ] && cp "$work/shot.png" "${TMPDIR:-/tmp}/sylvarin-graph-end-to-end.png" &&
    echo "screenshot: ${TMPDIR:-/tmp}/sylvarin-graph-end-to-end.png"
  echo "--- service"; cat "$work/service.err" 2>/dev/null
  exit 1
}

export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY="$display"
for _ in $(seq 1 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done

exec 3> >(node "$cloud/server.js" --cert "$certs" --port 8443 --log "$work/requests.log" --exit-with-stdin \
  >"$work/service.out" 2>"$work/service.err")
for _ in $(seq 1 100); do grep -q '^listening' "$work/service.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^listening' "$work/service.out" || fail "the stand-in service did not start"

export APP="$app" PROBE="$probe" WORK="$work"
dbus-run-session -- bash -c '
  set -u
  printf "sylvarin-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  count() { grep -c "$1" "$WORK/requests.log" 2>/dev/null || true; }
  wait_for() {
    for _ in $(seq 1 200); do [ "$(count "$1")" -ge "$2" ] && return 0; sleep 0.1; done
    return 1
  }
  "$APP" >"$WORK/app.out" 2>&1 &
  pid=$!
  xdotool search --sync --onlyvisible --name "^Sylvarin$" >/dev/null 2>&1
  wait_for "\"path\":\"/api/session\"" 1 || { echo "no session check"; exit 1; }
  sleep 0.5
  xdotool key Tab
  xdotool type --delay 15 "owner@sylvarin.test"
  xdotool key Tab
  xdotool type --delay 15 "sylvarin-demo"
  xdotool key Return
  wait_for "\"path\":\"/api/clients\"" 1 || { echo "the workspace was not loaded"; exit 1; }

  # Cards appear once their textures are painted: look until they are there.
  card=""
  for _ in $(seq 1 50); do
    sleep 0.2
    "$PROBE" "$WORK/shot.png" >"$WORK/probe.out" 2>/dev/null || continue
    roads=$(awk "/^roads/ {print \$2}" "$WORK/probe.out")
    card=$(awk "/^card [0-9]/ {print \$2, \$3}" "$WORK/probe.out")
    [ "${roads:-0}" -ge 100 ] && [ -n "$card" ] && break
  done
  [ "${roads:-0}" -ge 100 ] || { echo "no roads on the screen"; exit 1; }
  [ -n "$card" ] || { echo "no card on the screen"; exit 1; }

  # The saved card positions, as one line of JSON ("{}" while none are saved).
  positions() {
    local file
    file=$(find "$XDG_DATA_HOME/Sylvarin/Accounts" -name graph-layout.json 2>/dev/null | head -1)
    [ -n "$file" ] || { echo "{}"; return; }
    node -e "const d = JSON.parse(require(\"fs\").readFileSync(process.argv[1])); console.log(JSON.stringify((d.layout || {}).positions || {}))" "$file"
  }
  sleep 1  # lets the save of the first view (450 ms after it) finish
  before=$(positions)
  set -- $card
  xdotool mousemove "$1" "$2" mousedown 1
  for step in 1 2 3 4 5 6; do xdotool mousemove "$(($1 + step * 10))" "$(($2 + step * 6))"; sleep 0.03; done
  xdotool mouseup 1
  saved=""
  for _ in $(seq 1 50); do
    sleep 0.1
    [ "$(positions)" != "$before" ] && { saved=yes; break; }
  done
  [ -n "$saved" ] || { echo "the drag was not saved to graph-layout.json"; exit 1; }

  xdotool search --onlyvisible --name "^Sylvarin$" windowactivate --sync 2>/dev/null
  xdotool key ctrl+q
  for _ in $(seq 1 200); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  kill -0 $pid 2>/dev/null && { kill $pid; echo "the program did not quit"; exit 1; }
  wait $pid
  exit 0
' || fail "the graph end-to-end run"
echo "passed"
