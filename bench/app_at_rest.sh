#!/bin/bash
# The built program at rest: in a virtual X display against the stand-in cloud
# service, signed in to the demo workspace at its default view (the zoom that
# fits it), sound off, nothing touched; the CPU seconds per wall second it
# spends over 10 s once the graph has settled, as the plain graph, in forest
# mode (motion on, then off) and in forest mode over open country (the view
# panned 4,800 points west of the cards, where only trees and clouds lie;
# motion on), each in a fresh session, at a device pixel ratio of 1 and of 2
# (QT_SCALE_FACTOR), on the screen each meets on real hardware (1600x1000 at
# 1, 2400x1600 at 2). Prints each figure with its ratio to the aim (0.01 for
# the plain graph, 0.05 for the forest). On a loaded machine the figures with
# motion on vary by a third from run to run; the ones at rest are steady. Run
# it pinned, e.g.
#   taskset -c 14,15 bench/app_at_rest.sh build/bin/sylvarin [SCALE [MODE]]
# SCALE (1, 2, ...) measures one ratio only, as does QT_SCALE_FACTOR when set;
# MODE (plain, forest, still or open) one of the views only.
# With BOOK=large the stand-in serves an owner's large book of business
# (3,600 entities, 6,000 tasks, no saved arrangement) instead of the demo.
# With AT_REST_PERF=FILE set, perf records the program over those seconds
# into FILE.SCALE.MODE (with AT_REST_PERF_OPTIONS, default -g). Exits 77 when
# the display or input tools are missing.
set -u
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -lt 3 ]; then
  [ $# -ge 1 ] || { echo "usage: $0 PROGRAM [SCALE [MODE]]"; exit 2; }
  scales="${2:-${QT_SCALE_FACTOR:-1 2}}"
  status=0
  for scale in $scales; do
    for mode in plain forest still open; do
      "$0" "$1" "$scale" "$mode"
      case $? in 0) ;; 77) exit 77 ;; *) status=1 ;; esac
    done
  done
  exit $status
fi
app="$1" scale="$2" mode="$3" cloud="$here/tools/cloud" certs="$here/tools/cloud/.state/certs"
case "$mode" in plain | forest | still | open) ;; *) echo "unknown mode: $mode"; exit 2 ;; esac
export QT_SCALE_FACTOR="$scale"
. "$here/tests/support/x_session.sh"
workspace="demo workspace"
if [ "${BOOK:-demo}" = large ]; then
  x_session_seed=bench:3600:6000 workspace="large book (3,600 entities)"
fi
export WORKSPACE="$workspace"
# The screen follows the scale, as on real hardware: at 2 the window is as
# many points as at 1 on a HiDPI laptop, not half of them.
x_session_screen="$(x_session_screen_for "$scale")"
x_session_prepare
x_session_start

export MODE="$mode" SCALE="$scale"
at_rest() {
  mkdir -p "$XDG_CONFIG_HOME/Sylvarin"
  case "$MODE" in
    plain) echo '{"forest": false, "motion": true, "forestSound": false}' ;;
    forest | open) echo '{"forest": true, "motion": true, "forestSound": false}' ;;
    still) echo '{"forest": true, "motion": false, "forestSound": false}' ;;
  esac >"$XDG_CONFIG_HOME/Sylvarin/preferences.json"
  launch || return 1
  sign_in || return 1
  wait_for "\"path\":\"/api/clients\"" 1 || { echo "the workspace was not loaded"; return 1; }
  sleep 8  # the textures, the ground and the first save of the view
  [ "${BOOK:-demo}" = large ] && sleep 8  # the logos of a large book's cards in view
  if [ "$MODE" = open ]; then
    # A click on the ground at the graph's top left (trees, no card) gives
    # the graph the keys; each Shift+Left pans the view 120 points west.
    xdotool mousemove --window "$wid" $((330 * SCALE)) $((260 * SCALE)) click 1
    sleep 0.5
    for _ in $(seq 1 40); do xdotool key shift+Left; sleep 0.05; done
    xdotool mousemove --window "$wid" $((1300 * SCALE)) $((20 * SCALE))
    sleep 8  # the new ground, trees and clouds
  fi
  # User and system clock ticks of a process so far.
  ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
  local hz a0 t0 a1 t1
  hz=$(getconf CLK_TCK)
  a0=$(ticks "$pid") t0=$(date +%s.%N)
  if [ -n "${AT_REST_PERF:-}" ]; then
    # A profile of the same ten seconds (perf's own cost counts in the figure).
    perf record ${AT_REST_PERF_OPTIONS:--g} -o "$AT_REST_PERF.$SCALE.$MODE" -p "$pid" -- sleep 10 >/dev/null 2>&1
  else
    sleep 10
  fi
  a1=$(ticks "$pid") t1=$(date +%s.%N)
  local aim=0.05 label="forest, motion on" view="default view"
  [ "$MODE" = plain ] && aim=0.01 label="plain graph"
  [ "$MODE" = still ] && label="forest, motion off"
  [ "$MODE" = open ] && view="open country"
  awk -v a=$((a1 - a0)) -v hz="$hz" -v t0="$t0" -v t1="$t1" -v aim=$aim -v label="$label" -v view="$view" \
    -v scale="$SCALE" -v workspace="$WORKSPACE" 'BEGIN {
      w = t1 - t0; rate = a / hz / w
      printf "program at rest (%s, scale %s, %s, %s, sound off): %.4f CPU seconds per wall second over %.1f s; / aim %.2f = %.2f\n", label, scale, workspace, view, rate, w, aim, rate / aim
    }'
  quit
}

x_session_run at_rest || fail "the program at rest ($mode, scale $scale)"
