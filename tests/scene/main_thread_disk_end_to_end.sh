#!/bin/bash
# The window never waits on the disk while the owner types or drags: the
# built program in a virtual X display against the stand-in cloud service,
# traced with strace from after the sign-in until before the quit. Ten
# keystrokes in the graph's search field and a drag of the sidebar's edge
# make no fsync, fdatasync, sync_file_range or rename on the main thread
# (its thread id is the process id); the drag's preference is still written,
# by the store's own writer thread.
#   main_thread_disk_end_to_end.sh SYLVARIN_BINARY SCREEN_PROBE CLOUD_DIR CERT_DIR
# Exits 77 (skipped) when the display or input tools or strace are missing,
# or where tracing is not permitted.
set -u
app="$1" probe="$2" cloud="$3" certs="$4"
. "$(dirname "$0")/../support/x_session.sh"
x_session_prepare
command -v strace >/dev/null 2>&1 || { echo "skipped: strace is missing"; exit 77; }
strace -f -o /dev/null true 2>/dev/null || { echo "skipped: tracing is not permitted here"; exit 77; }
x_session_start

# Window coordinates in the default 1400 x 900 window: the graph's search
# field and the sidebar's edge.
search_field="822 122" sidebar_edge="245 500"
export search_field sidebar_edge

quiet() {
  # The sidebar's width as the preferences file holds it.
  width() { jq -r '."chat-sidebar-width" // empty' "$XDG_CONFIG_HOME/Sylvarin/preferences.json" 2>/dev/null; }
  launch || return 1
  sign_in || return 1
  wait_for "\"path\":\"/api/clients\"" 1 || { echo "the workspace was not loaded"; return 1; }
  sleep 2  # the first view settles (its saves run 450 ms after it)
  local trace="$WORK/strace.out" tracer before
  strace -f -tt -e trace=fsync,fdatasync,sync_file_range,rename,renameat,renameat2 -p "$pid" -o "$trace" \
    2>"$WORK/strace.err" &
  tracer=$!
  wait_until 100 grep -q attached "$WORK/strace.err" || { echo "strace did not attach"; kill "$tracer"; return 1; }
  before=$(width)
  xdotool mousemove --window "$wid" $search_field click 1
  sleep 0.3
  xdotool type --delay 120 "cedarworks"
  set -- $sidebar_edge
  xdotool mousemove --window "$wid" "$1" "$2" mousedown 1
  for step in $(seq 1 20); do xdotool mousemove --window "$wid" "$(($1 + step * 4))" "$2"; sleep 0.03; done
  xdotool mouseup 1
  moved() { local now; now=$(width); [ -n "$now" ] && [ "$now" != "$before" ]; }
  wait_until 100 moved || { echo "the drag wrote no sidebar width (it was ${before:-unset})"; kill "$tracer"; return 1; }
  # What the writer thread still had under way.
  sleep 1
  kill "$tracer"
  wait "$tracer" 2>/dev/null
  writes=$(grep -c -E ' (fdatasync|fsync)\(' "$trace")
  [ "$writes" -gt 0 ] || { echo "the trace saw no write at all:"; cat "$trace"; return 1; }
  main=$(awk -v main="$pid" '$1 == main && $3 !~ /^\+\+\+|^---/' "$trace")
  [ -z "$main" ] || { echo "the main thread waited on the disk:"; echo "$main"; return 1; }
  quit
}

x_session_run quiet || fail "the main thread's disk calls"
echo "passed"
