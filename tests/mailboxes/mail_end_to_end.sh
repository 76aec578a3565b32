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
x_session_start

mail_and_linkedin() {
  launch || return 1
  sign_in || return 1
  wait_for "\"path\":\"/api/clients\"" 1 || { echo "the workspace was not loaded"; return 1; }
  sleep 1
  # Window coordinates of the default 1400 x 900 window with the sidebar
  # shown: the header titles Mail (420, 56) and LinkedIn (574, 56), the first
  # list row, the reply box and "Send".
  xdotool mousemove --window "$wid" 420 56 click 1
  wait_for "/api/mail/messages?account=gmail&cursor=&folder=inbox&q=" 1 || { echo "no inbox listed"; return 1; }
  sleep 1
  xdotool mousemove --window "$wid" 326 347 click 1
  wait_for "/api/mail/thread?account=gmail&cursor=&message=gmail-inbox-0" 1 || { echo "no thread opened"; return 1; }

  xdotool mousemove --window "$wid" 574 56 click 1
  wait_for "/api/linkedin/chats?cursor=" 1 || { echo "no LinkedIn conversations"; return 1; }
  sleep 1
  xdotool mousemove --window "$wid" 310 186 click 1
  wait_for "/api/linkedin/messages?conversation=li-chat-1" 1 || { echo "no LinkedIn messages"; return 1; }
  sleep 0.5
  xdotool mousemove --window "$wid" 975 814 click 1
  xdotool type --delay 10 "Hello from the end-to-end run"
  sleep 0.3
  xdotool mousemove --window "$wid" 1315 814 click 1
  wait_for "\"path\":\"/api/linkedin/send\"" 1 || { echo "no reply sent"; return 1; }
  sleep 0.5
  sends=$(control GET /__control/linkedin/sends)
  echo "$sends" | grep -q "\"text\":\"Hello from the end-to-end run\"" || { echo "the stand-in has no such reply: $sends"; return 1; }
  echo "$sends" | grep -q "\"posts\":1" || { echo "the reply was posted more than once: $sends"; return 1; }
  file=$(find "$XDG_DATA_HOME/Sylvarin/Accounts" -name linkedin-outbox.json | head -1)
  [ -n "$file" ] && grep -q "\"state\":\"sent\"" "$file" || { echo "no settled receipt"; return 1; }

  quit
}

x_session_run mail_and_linkedin || fail "the mail and LinkedIn end-to-end run"
echo "passed"
