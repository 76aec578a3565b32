#!/bin/bash
# What a user sees of forest mode, grabbed every 100 ms: the built program in
# a virtual X display against the stand-in cloud service (forest, motion on,
# sound off, a fresh home: the demo's first view), through the sign-in and
# through wheel zooms of three notches out and back in, over and over, per
# device pixel ratio (QT_SCALE_FACTOR 1 and 2, or the SCALE given; on a
# screen of 1600x1000 at 1 and 2400x1600 at 2, as on real hardware). Each
# series prints one line of figures (build/bin/sylvarin-screen-series says
# what they mean): when the graph first shows and how much of the cards'
# label ink it shows then, when every label shows ink, when the view is
# whole, and the most bare colour a frame showed. The frames of each series,
# figure by figure, go to OUT (a folder; default: a temporary one, named).
#   taskset -c 14,15 bench/app_screen_series.sh build/bin/sylvarin [SCALE [ROUNDS [OUT]]]
# With BOOK=large the stand-in serves an owner's large book of business
# (3,600 entities, 6,000 tasks, no saved arrangement) instead of the demo.
# Exits 77 when the display or input tools are missing.
set -u
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -lt 2 ] || [ "${SERIES_ONE:-}" != 1 ]; then
  [ $# -ge 1 ] || { echo "usage: $0 PROGRAM [SCALE [ROUNDS [OUT]]]"; exit 2; }
  out="${4:-$(mktemp -d)}"
  mkdir -p "$out" || exit 2
  out="$(cd "$out" && pwd)"
  echo "series in $out"
  status=0
  for scale in ${2:-${QT_SCALE_FACTOR:-1 2}}; do
    SERIES_ONE=1 "$0" "$1" "$scale" "${3:-3}" "$out"
    case $? in 0) ;; 77) exit 77 ;; *) status=1 ;; esac
  done
  exit $status
fi
app="$1" scale="$2" cloud="$here/tools/cloud" certs="$here/tools/cloud/.state/certs"
series="$(dirname "$app")/sylvarin-screen-series"
[ -x "$series" ] || { echo "no $series: build it first"; exit 2; }
export QT_SCALE_FACTOR="$scale" SCALE="$scale" ROUNDS="$3" OUT="$4" SERIES="$series"
. "$here/tests/support/x_session.sh"
[ "${BOOK:-demo}" = large ] && x_session_seed=bench:3600:6000
x_session_screen="$(x_session_screen_for "$scale")"
x_session_prepare
x_session_start

grabbed() {
  mkdir -p "$XDG_CONFIG_HOME/Sylvarin"
  echo '{"forest": true, "motion": true, "forestSound": false}' >"$XDG_CONFIG_HOME/Sylvarin/preferences.json"
  launch || return 1
  # The graph's part of the window, in screen pixels: past the sidebar and
  # the header, above the graph's tool bar.
  local X Y WIDTH HEIGHT
  eval "$(xdotool getwindowgeometry --shell "$wid" | grep -E '^(X|Y|WIDTH|HEIGHT)=')"
  local left=$((X + 260 * SCALE)) top=$((Y + 110 * SCALE))
  local width=$((WIDTH - 270 * SCALE)) height=$((HEIGHT - 190 * SCALE))
  # SERIES NAME MS: a series of MS milliseconds, in the background.
  # (The grabber reads the screen in its own pixels: unscaled.)
  grab() {
    QT_SCALE_FACTOR=1 "$SERIES" "$OUT/$1-$SCALE" 100 "$2" "$left" "$top" "$width" "$height" "$1 at scale $SCALE"
  }
  # The sign-in, from the press of Return to the view at rest.
  local grabber
  before_return() {
    grab sign-in 7000 &
    grabber=$!
    sleep 1
  }
  sign_in before_return || return 1
  wait "$grabber" || { echo "the sign-in series failed"; return 1; }
  sleep 4  # the first save of the view, the clouds
  local round
  for round in $(seq 1 "$ROUNDS"); do
    for way in out in; do
      xdotool mousemove --window "$wid" $((760 * SCALE)) $((420 * SCALE))
      grab "zoom-$way-$round" 3000 &
      grabber=$!
      sleep 0.6
      local button=5
      [ "$way" = in ] && button=4
      for _ in 1 2 3; do xdotool click "$button"; sleep 0.05; done
      wait "$grabber" || { echo "the zoom-$way series failed"; return 1; }
      sleep 1
    done
  done
  quit
}

x_session_run grabbed || fail "the screen series (scale $scale)"
