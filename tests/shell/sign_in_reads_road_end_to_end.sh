#!/bin/bash
# The lists a sign-in reads, in the built program in a virtual X display
# against the stand-in cloud service: one 500 on the first read of the
# entities leaves the graph page saying it is retrying, and with no action of
# the owner the cards are shown (their logos asked for) within 60 s. Prints
# the seconds from the sign-in to the first card logo asked for.
#   sign_in_reads_road_end_to_end.sh SYLVARIN_BINARY SCREEN_PROBE CLOUD_DIR CERT_DIR
# Exits 77 (skipped) when the display or input tools are missing.
set -u
app="$1" probe="$2" cloud="$3" certs="$4"
. "$(dirname "$0")/../support/x_session.sh"
x_session_prepare
x_session_start

road() {
  control PUT /__control/faults \
    '{"faults": [{"method": "GET", "path": "/api/clients", "action": {"status": 500, "body": {"error": "boom"}}}]}' \
    >/dev/null || { echo "could not script the fault"; return 1; }
  launch || return 1
  sign_in || return 1
  local signed_in
  signed_in=$(date +%s.%N)
  wait_for "\"path\":\"/api/clients\"" 1 || { echo "the entities were not read"; return 1; }
  # Asked again by itself, then the cards in view ask for their logos.
  logo_asked() { grep -q '"path":"/api/clients/[^"]*/logo?' "$WORK/requests.log"; }
  wait_until 600 logo_asked || { echo "no card was shown within 60 s: $(count '"path":"/api/clients"') reads"; return 1; }
  echo "cards shown $(awk -v a="$signed_in" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s after the sign-in, after $(count '"path":"/api/clients"') reads"
  [ "$(count '"path":"/api/clients"')" -ge 2 ] || { echo "the entities were not read again"; return 1; }
  quit || { echo "the program did not quit cleanly"; return 1; }
}

x_session_run road || fail "the sign-in's reads"
echo "passed"
