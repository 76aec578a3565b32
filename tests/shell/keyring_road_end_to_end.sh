#!/bin/bash
# The keyring as an auto-login desktop has it, in the built program in a
# virtual X display against the stand-in cloud service: a first run signs in
# while the keyring is open (its session is saved); the next desktop session
# starts with the login keyring locked. The owner signs in and declines the
# keyring's prompt (the sign-in lives for this run), signs out and unlocks
# the keyring at the prompt the sign-out shows: the older run's saved
# session goes with it, and the next start shows the sign-in view instead of
# signing the account back in.
#   keyring_road_end_to_end.sh SYLVARIN_BINARY SCREEN_PROBE CLOUD_DIR CERT_DIR
# Exits 77 (skipped) when the display or input tools are missing.
set -u
app="$1" probe="$2" cloud="$3" certs="$4"
. "$(dirname "$0")/../support/x_session.sh"
x_session_prepare
x_session_start
# The header's "Sign out" in the default 1400 x 900 window.
export sign_out_button="1352 56"

first_run() {
  launch || return 1
  sign_in || return 1
  wait_for "\"path\":\"/api/clients\"" 1 || { echo "the first run did not sign in"; return 1; }
  quit || { echo "the first run did not quit cleanly"; return 1; }
  secret-tool search --all account sylvarin-svc-cloud-session-v1 2>/dev/null | grep -q "^secret = " ||
    { echo "the first run saved no session"; return 1; }
}

locked_run() {
  launch || return 1
  wait_for "\"path\":\"/api/session\"" 1 || { echo "no session check"; return 1; }
  before=$(lines)
  sign_in || return 1
  answer_prompt no || { echo "no unlock prompt at the sign-in"; return 1; }
  wait_for "\"path\":\"/api/clients\"" 1 "$before" || { echo "the sign-in did not go through"; return 1; }
  sleep 1
  before=$(lines)
  xdotool mousemove --window "$wid" $sign_out_button click 1
  answer_prompt yes || { echo "the sign-out asked nothing of the locked keyring"; return 1; }
  wait_for "\"path\":\"/api/logout\"" 1 "$before" || { echo "no sign-out"; return 1; }
  sleep 1
  quit || { echo "the signed-out run did not quit cleanly"; return 1; }
  secret-tool search --all account sylvarin-svc-cloud-session-v1 2>/dev/null | grep -q "^secret = " &&
    { echo "the older run's saved session survived the sign-out"; return 1; }

  # The next start: the sign-in view, no session sent.
  before=$(lines)
  launch || return 1
  wait_for "\"path\":\"/api/session\"" 1 "$before" || { echo "no session check after the restart"; return 1; }
  sleep 2
  tail -n +$((before + 1)) "$WORK/requests.log" | grep "\"path\":\"/api/session\"" | head -1 | grep -q "\"cookie\"" &&
    { echo "the restart sent a saved session"; return 1; }
  [ "$(count "\"path\":\"/api/clients\"" "$before")" -eq 0 ] || { echo "the restart was signed in again"; return 1; }
  quit || { echo "the last run did not quit cleanly"; return 1; }
}

x_session_run first_run || fail "the first run"
x_session_keyring=started-locked x_session_run locked_run || fail "the run with the keyring started locked"
echo "passed"
