#!/bin/bash
# The built program, end to end, in a virtual X display against the stand-in
# cloud service: sign in by typing, reach the signed-in workspace, open a demo
# conversation from the sidebar, send a message in a new chat with Ctrl+Return
# (it must reach the service), quit, start again and find the session
# restored from the credential store.
#   program_end_to_end.sh SYLVARIN_BINARY CLOUD_DIR CERT_DIR
# Exits 77 (skipped) when the display or input tools are missing.
set -u
app="$1" cloud="$2" certs="$3"
. "$(dirname "$0")/../support/x_session.sh"
x_session_prepare
x_session_start

# Both launches share one private session bus with one unlocked keyring.
program() {
  launch || return 1
  sign_in || return 1
  wait_for "\"path\":\"/api/clients\"" 1 || { echo "the workspace was not loaded after signing in"; return 1; }

  # A demo conversation: expand the first section of the sidebar (sections
  # start collapsed) and open its first row; the demo conversations run at
  # the service, so a message goes into a new chat: "New chat", write in the
  # composer, send with Ctrl+Return, and find the text at the service.
  # Positions are within the window (1400 x 900 under a 24-point menu bar,
  # sidebar 245 wide).
  wait_for "\"path\":\"/api/agents/history?" 1 || { echo "the conversation list was not read after signing in"; return 1; }
  sleep 1
  xdotool mousemove --window "$wid" 60 224 click 1
  sleep 0.5
  reads=$(count "\"path\":\"/api/agents/[0-9a-f-]\{36\}?")
  xdotool mousemove --window "$wid" 60 265 click 1
  wait_for "\"path\":\"/api/agents/[0-9a-f-]\{36\}?" $((reads + 1)) || { echo "no conversation was opened"; return 1; }
  sleep 1
  xdotool mousemove --window "$wid" 65 166 click 1
  sleep 0.5
  xdotool mousemove --window "$wid" 800 830 click 1
  xdotool type --delay 15 "Sylvarin end-to-end message"
  xdotool key ctrl+Return
  wait_for "\"method\":\"POST\",\"path\":\"/api/native/agents\".*Sylvarin end-to-end message" 1 ||
    { echo "the message did not reach the service"; return 1; }

  quit || { echo "the first run did not quit cleanly"; return 1; }

  sessions=$(lines)
  launch || return 1
  wait_for "\"path\":\"/api/clients\"" 2 || { echo "the workspace was not loaded after the restart"; return 1; }
  quit || { echo "the second run did not quit cleanly"; return 1; }
  [ "$(count "\"path\":\"/api/login\"")" -eq 1 ] || { echo "the restart signed in again"; return 1; }
  tail -n +$((sessions + 1)) "$WORK/requests.log" | grep "\"path\":\"/api/session\"" | head -1 | grep -q "\"cookie\"" ||
    { echo "the restart did not send the saved session"; return 1; }
}

x_session_run program || fail "the end-to-end run"
echo "passed"
