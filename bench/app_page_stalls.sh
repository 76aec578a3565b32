#!/bin/bash
# The main thread's longest stall in the built program, per owner action, at
# the demo's size and at 100 times it, each in a fresh session in a virtual X
# display against the stand-in cloud service: a 20 KB and a 2 MB draft first
# in the Mail page's Drafts (the tab opened, which opens the first draft;
# the draft clicked again); 100 and 10,000 conversations in the sidebar's
# "Earlier" (the section opened, one of its conversations opened, a send
# through "New chat", checked to reach the service); a month of 20 and of
# 2,000 events (the Calendar opened, its "Month" shown until the events'
# pages stop coming); a 0.5 MB and a 50 MB mail body (the thread opened,
# "Show all" pressed). A stall is how late the window answers the
# window manager's ping (build/bin/sylvarin-window-ping pings it every 5 ms):
# the toolkit answers it on the main thread, between the events it handles.
# Prints per action the longest stall at either size and the ratio
# large/small, against the aim of 250 ms. Run it pinned, e.g.
#   taskset -c 0,1 bench/app_page_stalls.sh build/bin/sylvarin [CASE...]
# and as an ordinary user with tests/support/as_unprivileged_user.sh before
# it. CASE: draft, chats, month, mail (default: all). PAGE_STALLS_SHOTS=DIR
# keeps a screenshot after each action. Exits 77 when the display or input
# tools are missing.
set -u
here="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [CASE...]"; exit 2; }
if [ "${PAGE_STALLS_ONE:-}" != 1 ]; then
  program="$1"
  shift
  results="$(mktemp)"
  status=0
  for case in ${*:-draft chats month mail}; do
    case "$case" in
      draft) sizes="20000 2000000" ;;
      chats) sizes="100 10000" ;;
      month) sizes="20 2000" ;;
      mail) sizes="500000 50000000" ;;
      *) echo "unknown case: $case"; exit 2 ;;
    esac
    for size in $sizes; do
      PAGE_STALLS_ONE=1 PAGE_STALLS_RESULTS="$results" "$0" "$program" "$case" "$size"
      case $? in 0) ;; 77) rm -f "$results"; exit 77 ;; *) status=1 ;; esac
    done
  done
  # One line per action: the small and the large size's stall, the ratio.
  awk '{ key = $1 " " $3; if (!(key in small)) { small[key] = $4; smallSize[key] = $2; order[++n] = key }
         else { large[key] = $4; largeSize[key] = $2 } }
    END { for (i = 1; i <= n; i++) { k = order[i]; split(k, p, " ")
      if (k in large) printf "%-6s %-10s longest stall %7.1f ms at %s against %6.1f ms at %s; ratio %.1f%s\n",
        p[1], p[2], large[k], largeSize[k], small[k], smallSize[k], large[k] / (small[k] > 0 ? small[k] : 1),
        (large[k] >= 250 ? "  OVER 250 ms" : "")
      else printf "%-6s %-10s longest stall %7.1f ms at %s (no large run)\n", p[1], p[2], small[k], smallSize[k] } }' "$results"
  rm -f "$results"
  exit $status
fi
app="$1" case="$2" size="$3" cloud="$here/tools/cloud" certs="$here/tools/cloud/.state/certs"
probe="$(dirname "$app")/sylvarin-screen-probe"
pinger="$(dirname "$app")/sylvarin-window-ping"
[ -x "$pinger" ] || { echo "no $pinger: build it first (ninja -C build sylvarin-window-ping)"; exit 2; }
export CASE="$case" SIZE="$size" PINGER="$pinger" SEEDER="$here/bench/page_stalls_seed.js"
export SHOTS="${PAGE_STALLS_SHOTS:-}" RESULTS="$PAGE_STALLS_RESULTS"
. "$here/tests/support/x_session.sh"
x_session_prepare
x_session_start

stalls() {
  node "$SEEDER" "$CASE" "$SIZE" || { echo "the stand-in was not seeded"; return 1; }
  launch || return 1
  sign_in || return 1
  wait_for '"path":"/api/clients"' 1 || { echo "the workspace was not loaded"; return 1; }
  sleep 4  # the graph's first view, the logos
  # The pinger's answers go to a file; each action takes the answers of the
  # pings sent from just before its input until it has settled.
  exec 7> >("$PINGER" "$wid" 5 >"$WORK/pings.txt")
  sleep 1
  # NAME SETTLE COMMAND...: runs the input, waits SETTLE seconds, records.
  act() {
    local name="$1" settle="$2" t0 t1 worst
    shift 2
    t0=$(date +%s%N)
    "$@" || return 1
    sleep "$settle"
    t1=$(date +%s%N)
    # Pings still unanswered at the end count as long as they have waited.
    worst=$(awk -v a="$t0" -v b="$t1" '$1 >= a && $1 <= b && $2 > w { w = $2 } END { printf "%.1f", w + 0 }' "$WORK/pings.txt")
    local answered
    answered=$(awk -v a="$t0" -v b="$t1" '$1 >= a && $1 <= b' "$WORK/pings.txt" | wc -l)
    [ "$answered" -gt 0 ] || { echo "no ping of $name was answered"; return 1; }
    echo "$CASE $SIZE $name $worst" >>"$RESULTS"
    echo "$CASE at $SIZE: $name: longest stall $worst ms ($answered pings)"
    [ -z "$SHOTS" ] || "$PROBE" "$SHOTS/$CASE-$SIZE-$name.png" >/dev/null 2>&1
  }
  click() { xdotool mousemove --window "$wid" "$1" "$2" click 1; }
  act idle 2 true || return 1
  # Window coordinates of the default 1400 x 900 window with the sidebar
  # shown.
  case "$CASE" in
    draft)
      click 420 56; sleep 3
      act drafts-tab 4 click 565 223 || return 1
      act draft-open 4 click 375 380 || return 1
      ;;
    chats)
      act earlier 4 click 61 380 || return 1
      # A conversation of the section ("Order 0", under the demo's own).
      act chat-open 4 click 47 459 || return 1
      # A send: "New chat", a task typed, Ctrl+Return; the list takes the
      # new conversation beside the section's rows.
      click 67 167; sleep 2
      xdotool type --delay 10 "Look into the spring orders"; sleep 1
      local before
      before=$(lines)
      act send 6 xdotool key ctrl+Return || return 1
      count '"method":"POST","path":"/api/native/agents"' "$before" | grep -qv '^0$' ||
        { echo "the send did not reach the service"; return 1; }
      ;;
    month)
      act calendar 4 click 490 56 || return 1
      # The view's menu, then its "Month".
      click 1311 132; sleep 1
      # The month's events come in pages: the action lasts until their
      # reads have stopped for 2 s, and 3 s more for the draw.
      month_shown() {
        click 1280 160
        local seen=-1 now quiet=0
        for _ in $(seq 1 600); do
          now=$(count '/api/calendar/events')
          if [ "$now" = "$seen" ]; then quiet=$((quiet + 1)); else quiet=0 seen=$now; fi
          [ $quiet -ge 20 ] && return 0
          sleep 0.1
        done
        echo "the month's events did not stop coming"
        return 1
      }
      act month 3 month_shown || return 1
      ;;
    mail)
      click 420 56; sleep 3
      act thread-open 8 click 326 347 || return 1
      # The shown start ends in "Show all (SIZE)": the thread scrolled to
      # its end puts it at the foot of the pane.
      xdotool mousemove --window "$wid" 880 500 click --repeat 600 --delay 2 5; sleep 2
      [ -z "$SHOTS" ] || "$PROBE" "$SHOTS/$CASE-$SIZE-scrolled.png" >/dev/null 2>&1
      act show-all 10 click 782 828 || return 1
      ;;
  esac
  exec 7>&-
  quit
}

x_session_run stalls || fail "the page stalls ($case at $size)"
