#!/bin/bash
# The built program at rest: in a virtual X display against the stand-in cloud
# service, signed in to the demo workspace at its default view (the zoom that
# fits it), sound off, nothing touched; the CPU seconds per wall second it
# spends over 10 s once the graph has settled, as the plain graph and in
# forest mode (motion on, then off), each in a fresh session. Prints each
# figure with its ratio to the aim (0.01 for the plain graph, 0.05 for the
# forest). On a loaded machine the figure with motion on varies by a third
# from run to run; the ones at rest are steady. Run it pinned, e.g.
#   taskset -c 14,15 bench/app_at_rest.sh build/bin/sylvarin
# With AT_REST_PERF=FILE set, perf records the program over those seconds
# into FILE (with AT_REST_PERF_OPTIONS, default -g). Exits 77 when the display or input tools are missing.
set -u
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -eq 1 ]; then
  status=0
  for mode in plain forest still; do "$0" "$1" "$mode" || status=1; done
  exit $status
fi
app="$1" mode="$2" cloud="$here/tools/cloud" certs="$here/tools/cloud/.state/certs"
. "$here/tests/support/x_session.sh"
x_session_prepare
x_session_start

export MODE="$mode"
at_rest() {
  mkdir -p "$XDG_CONFIG_HOME/Sylvarin"
  case "$MODE" in
    plain) echo '{"forest": false, "motion": true, "forestSound": false}' ;;
    forest) echo '{"forest": true, "motion": true, "forestSound": false}' ;;
    still) echo '{"forest": true, "motion": false, "forestSound": false}' ;;
  esac >"$XDG_CONFIG_HOME/Sylvarin/preferences.json"
  launch || return 1
  sign_in || return 1
  wait_for "\"path\":\"/api/clients\"" 1 || { echo "the workspace was not loaded"; return 1; }
  sleep 8  # the textures, the ground and the first save of the view
  # User and system clock ticks of a process so far.
  ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
  local hz a0 t0 a1 t1
  hz=$(getconf CLK_TCK)
  a0=$(ticks "$pid") t0=$(date +%s.%N)
  if [ -n "${AT_REST_PERF:-}" ]; then
    # A profile of the same ten seconds (perf's own cost counts in the figure).
    perf record ${AT_REST_PERF_OPTIONS:--g} -o "$AT_REST_PERF" -p "$pid" -- sleep 10 >/dev/null 2>&1
  else
    sleep 10
  fi
  a1=$(ticks "$pid") t1=$(date +%s.%N)
  local aim=0.05 label="forest, motion on"
  [ "$MODE" = plain ] && aim=0.01 label="plain graph"
  [ "$MODE" = still ] && label="forest, motion off"
  awk -v a=$((a1 - a0)) -v hz="$hz" -v t0="$t0" -v t1="$t1" -v aim=$aim -v label="$label" 'BEGIN {
      w = t1 - t0; rate = a / hz / w
      printf "program at rest (%s, demo workspace, default view, sound off): %.4f CPU seconds per wall second over %.1f s; / aim %.2f = %.2f\n", label, rate, w, aim, rate / aim
    }'
  quit
}

x_session_run at_rest || fail "the program at rest ($mode)"
