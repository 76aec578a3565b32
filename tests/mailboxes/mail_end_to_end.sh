#!/bin/bash
# Mail and LinkedIn in the built program, in a virtual X display against the
# stand-in cloud service: after signing in, the Mail page lists the demo
# Gmail inbox and opens a thread; the LinkedIn page opens a conversation and
# a reply typed there reaches the stand-in once.
#   mail_end_to_end.sh SYLVARIN_BINARY SCREEN_PROBE CLOUD_DIR CERT_DIR
# Exits 77 (skipped) when the display or input tools are missing.
set -u
app="$1" probe="$2" cloud="$3" certs="$4"
. "$(dirname "$0")/../support/x_session.sh"
x_session_prepare
fail() {
  echo "FAILED: $*"
  [ -f "$work/shot.png" ] && cp "$work/shot.png" "$x_session_shots/sylvarin-mail-end-to-end.png" &&
    echo "screenshot: ${TMPDIR:-/tmp}/sylvarin-mail-end-to-end.png"
  echo "--- service"; cat "$work/service.err" 2>/dev/null
  exit 1
}

x_session_start

export APP="$app" PROBE="$probe" WORK="$work" CERTS="$certs"
dbus-run-session -- bash -c '
  set -u
  printf "sylvarin-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  count() { grep -c "$1" "$WORK/requests.log" 2>/dev/null || true; }
  wait_for() {
    for _ in $(seq 1 200); do [ "$(count "$1")" -ge "$2" ] && return 0; sleep 0.1; done
    "$PROBE" "$WORK/shot.png" >/dev/null 2>&1
    return 1
  }
  "$APP" >"$WORK/app.out" 2>&1 &
  pid=$!
  timeout 30 xdotool search --sync --onlyvisible --name "^Sylvarin$" >/dev/null 2>&1 ||
    { echo "no window: the program ended or did not show it"; cat "$WORK/app.out"; exit 1; }
  wait_for "\"path\":\"/api/session\"" 1 || { echo "no session check"; exit 1; }
  sleep 0.5
  xdotool key Tab
  xdotool type --delay 15 "owner@sylvarin.test"
  xdotool key Tab
  xdotool type --delay 15 "sylvarin-demo"
  xdotool key Return
  wait_for "\"path\":\"/api/clients\"" 1 || { echo "the workspace was not loaded"; exit 1; }
  sleep 1
  wid=$(xdotool search --onlyvisible --name "^Sylvarin$" | head -1)
  # Window coordinates of the default 1400 x 900 window with the sidebar
  # shown: the header titles Mail (420, 56) and LinkedIn (574, 56), the first
  # list row, the reply box and "Send".
  xdotool mousemove --window "$wid" 420 56 click 1
  wait_for "/api/mail/messages?account=gmail&cursor=&folder=inbox&q=" 1 || { echo "no inbox listed"; exit 1; }
  sleep 1
  xdotool mousemove --window "$wid" 326 347 click 1
  wait_for "/api/mail/thread?account=gmail&cursor=&message=gmail-inbox-0" 1 || { echo "no thread opened"; exit 1; }

  xdotool mousemove --window "$wid" 574 56 click 1
  wait_for "/api/linkedin/chats?cursor=" 1 || { echo "no LinkedIn conversations"; exit 1; }
  sleep 1
  xdotool mousemove --window "$wid" 310 186 click 1
  wait_for "/api/linkedin/messages?conversation=li-chat-1" 1 || { echo "no LinkedIn messages"; exit 1; }
  sleep 0.5
  xdotool mousemove --window "$wid" 975 814 click 1
  xdotool type --delay 10 "Hello from the end-to-end run"
  sleep 0.3
  xdotool mousemove --window "$wid" 1315 814 click 1
  wait_for "\"path\":\"/api/linkedin/send\"" 1 || { echo "no reply sent"; exit 1; }
  sleep 0.5
  sends=$(curl -s --cacert "$CERTS/ca.pem" https://localhost:8443/__control/linkedin/sends)
  echo "$sends" | grep -q "\"text\":\"Hello from the end-to-end run\"" || { echo "the stand-in has no such reply: $sends"; exit 1; }
  echo "$sends" | grep -q "\"posts\":1" || { echo "the reply was posted more than once: $sends"; exit 1; }
  file=$(find "$XDG_DATA_HOME/Sylvarin/Accounts" -name linkedin-outbox.json | head -1)
  [ -n "$file" ] && grep -q "\"state\":\"sent\"" "$file" || { echo "no settled receipt"; exit 1; }

  xdotool search --onlyvisible --name "^Sylvarin$" windowactivate --sync 2>/dev/null
  xdotool key ctrl+q
  for _ in $(seq 1 200); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  kill -0 $pid 2>/dev/null && { kill $pid; echo "the program did not quit"; exit 1; }
  wait $pid
  exit 0
' || fail "the mail and LinkedIn end-to-end run"
echo "passed"
