#!/bin/bash
# The built program's resident memory through ordinary use of forest mode: in
# a virtual X display against the stand-in cloud service, signed in to the
# demo workspace (forest, motion on, sound off), the script zooms with the
# wheel, pans by dragging the ground and with the keys, drags a card and
# switches to the Tasks page and back, round after round, for USE seconds
# (default 480), then leaves the program at rest for REST seconds (default
# 60). Prints the resident memory (VmRSS) at the start, the most it reached
# (sampled every half second) and at the end, per device pixel ratio
# (QT_SCALE_FACTOR 1 and 2, or the SCALE given; on a screen of 1600x1000 at 1
# and 2400x1600 at 2, as on real hardware), with the renderer's budgets
# for comparison (tiles twelve views of device pixels within 32 … 160 MiB,
# sway pictures 48 + 128 MiB, card textures);
# with REST over 60, also the memory after the first minute at rest. With
# OPEN=1 the rest is spent over open country (the view panned 4,800 points
# west of the cards, as `bench/app_at_rest.sh` does), where the trees fill
# the whole view. MEMORY_MAPS=FILE keeps the program's memory map at the
# end in FILE.SCALE.
#   taskset -c 14,15 bench/app_memory.sh build/bin/sylvarin [SCALE [USE [REST]]]
# Exits 77 when the display or input tools are missing.
set -u
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -lt 2 ] || [ "${MEMORY_ONE:-}" != 1 ]; then
  [ $# -ge 1 ] || { echo "usage: $0 PROGRAM [SCALE [USE [REST]]]"; exit 2; }
  status=0
  for scale in ${2:-${QT_SCALE_FACTOR:-1 2}}; do
    MEMORY_ONE=1 "$0" "$1" "$scale" "${3:-480}" "${4:-60}"
    case $? in 0) ;; 77) exit 77 ;; *) status=1 ;; esac
  done
  exit $status
fi
app="$1" scale="$2" cloud="$here/tools/cloud" certs="$here/tools/cloud/.state/certs"
export QT_SCALE_FACTOR="$scale" USE="${3:-480}" REST="${4:-60}" SCALE="$scale"
. "$here/tests/support/x_session.sh"
# The screen follows the scale, as on real hardware: at 2 the window is as
# many points as at 1 on a HiDPI laptop, not half of them.
x_session_screen="$(x_session_screen_for "$scale")"
x_session_prepare
x_session_start

in_use() {
  mkdir -p "$XDG_CONFIG_HOME/Sylvarin"
  echo '{"forest": true, "motion": true, "forestSound": false}' >"$XDG_CONFIG_HOME/Sylvarin/preferences.json"
  launch || return 1
  sign_in || return 1
  wait_for "\"path\":\"/api/clients\"" 1 || { echo "the workspace was not loaded"; return 1; }
  sleep 8  # the textures, the ground and the first save of the view
  rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
  local start peak now end t0
  start=$(rss) peak=$start
  # Window points (the window's top left at 0, 0; scaled to device pixels):
  # the ground at the graph's top left and middle, the card rows under the
  # root header, the Graph and Tasks tabs.
  at() { xdotool mousemove --window "$wid" $(($1 * SCALE)) $(($2 * SCALE)); }
  watch() {
    now=$(rss)
    [ -n "$now" ] && [ "$now" -gt "$peak" ] && peak=$now
    return 0
  }
  t0=$(date +%s)
  local round=0
  while [ $(($(date +%s) - t0)) -lt "$USE" ]; do
    round=$((round + 1))
    # Zoom in and out over the middle, a notch at a time.
    at 760 420
    for _ in 1 2 3 4 5 6; do xdotool click 4; sleep 0.15; watch; done
    for _ in 1 2 3 4 5 6 7 8 9; do xdotool click 5; sleep 0.15; watch; done
    for _ in 1 2 3; do xdotool click 4; sleep 0.15; watch; done
    # Pan: drag the ground, then a few keys.
    at 330 260
    xdotool mousedown 1
    for step in $(seq 1 12); do at $((330 + step * 25)) $((260 + step * 12)); sleep 0.03; done
    xdotool mouseup 1
    sleep 0.5
    watch
    for _ in 1 2 3 4; do xdotool key shift+Left; sleep 0.1; done
    for _ in 1 2 3 4; do xdotool key shift+Right; sleep 0.1; done
    watch
    # Back to the whole workspace (the zoom that fits it), then a card drag.
    xdotool key ctrl+0 2>/dev/null
    sleep 1
    at 720 700
    xdotool mousedown 1
    for step in 1 2 3 4 5 6; do at $((720 + step * 8)) $((700 - step * 4)); sleep 0.04; done
    xdotool mouseup 1
    sleep 1
    watch
    # Another page and back every other round.
    if [ $((round % 2)) = 0 ]; then
      at 360 56
      xdotool click 1
      sleep 2
      watch
      at 293 56
      xdotool click 1
      sleep 2
      watch
    fi
  done
  local view=""
  if [ "${OPEN:-}" = 1 ]; then
    # A click on the ground at the graph's top left (trees, no card) gives
    # the graph the keys; each Shift+Left pans the view 120 points west.
    at 330 260
    xdotool click 1
    sleep 0.5
    for _ in $(seq 1 40); do xdotool key shift+Left; sleep 0.05; done
    at 1300 20
    view=", over open country"
  fi
  local rest0 minute=""
  rest0=$(date +%s)
  while [ $(($(date +%s) - rest0)) -lt "$REST" ]; do
    sleep 0.5
    watch
    [ -z "$minute" ] && [ $(($(date +%s) - rest0)) -ge 60 ] && minute=$(rss)
  done
  end=$(rss)
  # MEMORY_MAPS=FILE keeps the program's memory map at the end, to see what
  # holds the memory (the mapping sizes tell pictures from the heaps).
  [ -n "${MEMORY_MAPS:-}" ] && cp "/proc/$pid/smaps" "$MEMORY_MAPS.$SCALE"
  awk -v s="$start" -v p="$peak" -v e="$end" -v m="${minute:-}" -v scale="$SCALE" -v use="$USE" -v rest="$REST" -v rounds="$round" -v view="$view" 'BEGIN {
    printf "program in use (forest, motion on, scale %s, demo workspace, %d rounds of zooms, pans, a card drag and page switches over %d s, then %d s at rest%s): resident memory at start %.0f MiB, peak %.0f MiB, end %.0f MiB", scale, rounds, use, rest, view, s / 1024, p / 1024, e / 1024
    # Over a longer rest, the figure after its first minute shows any growth.
    if (rest > 60 && m != "") printf " (after 60 s at rest %.0f MiB)", m / 1024
    printf "\n"
  }'
  quit
}

x_session_run in_use || fail "the program in use (scale $scale)"
