#!/bin/bash
# The graph in the built program, in a virtual X display against the stand-in
# cloud service: after signing in the window shows the demo workspace as cards
# joined by roads (checked in a screenshot), and dragging a card with the mouse
# saves its new place in the account's graph-layout.json shortly after.
#   graph_end_to_end.sh SYLVARIN_BINARY SCREEN_PROBE CLOUD_DIR CERT_DIR
# Exits 77 (skipped) when the display or input tools are missing.
set -u
app="$1" probe="$2" cloud="$3" certs="$4"
. "$(dirname "$0")/../support/x_session.sh"
x_session_prepare
x_session_start

# The screen probe's last findings, for a failed step.
probe_findings() { echo "--- screen probe"; cat "$WORK/probe.out" 2>/dev/null; }
export x_session_dumps=probe_findings

graph() {
  launch || return 1
  sign_in || return 1
  wait_for "\"path\":\"/api/clients\"" 1 || { echo "the workspace was not loaded"; return 1; }

  # Cards appear once their textures are painted: look until they are there.
  card=""
  for _ in $(seq 1 50); do
    sleep 0.2
    "$PROBE" "$WORK/shot.png" >"$WORK/probe.out" 2>/dev/null || continue
    roads=$(awk "/^roads/ {print \$2}" "$WORK/probe.out")
    card=$(awk "/^card [0-9]/ {print \$2, \$3}" "$WORK/probe.out")
    [ "${roads:-0}" -ge 100 ] && [ -n "$card" ] && break
  done
  [ "${roads:-0}" -ge 100 ] || { echo "no roads on the screen"; return 1; }
  [ -n "$card" ] || { echo "no card on the screen"; return 1; }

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
  [ -n "$saved" ] || { echo "the drag was not saved to graph-layout.json"; return 1; }

  quit
}

x_session_run graph || fail "the graph end-to-end run"
echo "passed"
