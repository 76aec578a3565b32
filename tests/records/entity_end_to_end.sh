#!/bin/bash
# The entity sheet and its Meetings tab in the built program, in a virtual X
# display against the stand-in cloud service: sign in by typing; the Graph
# menu's "Add entity", a name and a country, Save: the stand-in holds the
# entity under the id the client chose. Find the entity, open its card, the
# Meetings tab, "Add meeting", a title, Save: the meeting reaches the
# service and is listed again; "Edit meeting", a new title, Save: the PUT
# carries the meeting's revision.
#   entity_end_to_end.sh SYLVARIN_BINARY SCREEN_PROBE CLOUD_DIR CERT_DIR
# Exits 77 (skipped) when the display or input tools are missing.
set -u
app="$1" probe="$2" cloud="$3" certs="$4"
. "$(dirname "$0")/../support/x_session.sh"
x_session_prepare
x_session_start
export CHECK="$(cd "$(dirname "$0")" && pwd)/entity_end_to_end.js"

entity_sheet() {
  log="$WORK/requests.log"
  check() { node "$CHECK" "$@"; }
  workspace() { control GET /__control/workspace >"$WORK/state.json"; }
  click() { xdotool mousemove --window "$wid" "$1" "$2" click 1; }
  # The Graph menu of the menu bar (after "File" and "Edit"), then its nth
  # item from the keyboard.
  graph_menu() {
    click 104 10
    sleep 0.4
    for _ in $(seq 1 "$1"); do xdotool key Down; done
    xdotool key Return
    sleep 0.6
  }

  launch || return 1
  sign_in || return 1
  wait_for "\"method\":\"GET\",\"path\":\"/api/clients\"" 1 || { echo "the workspace was not loaded"; return 1; }
  sleep 1

  # Positions are within the default 1400 x 900 window: the menu bar is 24
  # high, the entity sheet 1080 x 864 at the top centre of the content below.
  name="Quartzline Robotics"
  graph_menu 1  # "Add entity"
  click 426 269  # Name
  xdotool type --delay 15 "$name"
  # Varrow, then Country: a closed picker takes the typed name as a search.
  xdotool key Tab Tab
  xdotool type --delay 15 "Bulgaria"
  sleep 0.3
  before=$(lines)
  click 1183 839  # Save
  wait_for "\"method\":\"POST\",\"path\":\"/api/clients\"" 1 "$before" || { echo "the entity was not sent"; return 1; }
  entity=$(check created "$log" "$name" BG) || return 1
  # The sheet closes after the workspace is read again.
  wait_for "\"method\":\"GET\",\"path\":\"/api/clients\"" 1 "$before" || { echo "the workspace was not read again"; return 1; }
  workspace || { echo "no control read of the workspace"; return 1; }
  check stored "$WORK/state.json" "$entity" "$name" BG || return 1
  sleep 0.6

  # The saved entity from "Find entities" (the entities without a varrow):
  # choosing it frames its card in the middle of the graph, where a click
  # opens its sheet.
  graph_menu 3  # "Find entities"
  click 699 120  # the search field
  xdotool type --delay 15 "Quartzline"
  sleep 0.3
  click 479 158  # the first result
  sleep 0.6
  before=$(lines)
  click 821 489
  wait_for "\"method\":\"GET\",\"path\":\"/api/clients/$entity\"" 1 "$before" || { echo "the entity sheet was not opened"; return 1; }
  sleep 0.6

  before=$(lines)
  click 417 121  # the Meetings tab
  wait_for "\"method\":\"GET\",\"path\":\"/api/clients/$entity/meetings\"" 1 "$before" || { echo "the meetings were not read"; return 1; }
  wait_for "\"method\":\"GET\",\"path\":\"/api/agents/meeting-proposal/$entity\"" 1 "$before" || { echo "the preparation was not read"; return 1; }
  sleep 0.4

  # The editor: Title at the top, Start under it, Save at the bottom right.
  title="Kick-off call"
  click 228 177  # "Add meeting"
  sleep 0.6
  click 688 150
  xdotool type --delay 15 "$title"
  click 688 228
  xdotool type --delay 15 "2027-01-14 10:00"
  before=$(lines)
  click 1015 681  # Save
  wait_for "\"method\":\"PUT\",\"path\":\"/api/clients/$entity/meetings/" 1 "$before" || { echo "the meeting was not sent"; return 1; }
  saved=$(check put "$log" "$entity" "$title" 0) || return 1
  read -r meeting line <<<"$saved"
  wait_for "\"method\":\"GET\",\"path\":\"/api/clients/$entity/meetings\"" 1 "$line" || { echo "the meetings were not listed again"; return 1; }
  check listed "$log" "$entity" "$line" || return 1
  workspace || { echo "no control read of the workspace"; return 1; }
  check meeting "$WORK/state.json" "$entity" "$meeting" "$title" 1 || return 1
  sleep 0.6

  # The listed meeting, "Edit meeting", a new title over the old one.
  renamed="Kick-off call, moved"
  click 308 269  # the first row
  sleep 0.3
  click 501 337  # "Edit meeting"
  sleep 0.6
  click 688 150
  xdotool key ctrl+a
  xdotool type --delay 15 "$renamed"
  before=$(lines)
  click 1015 681  # Save
  wait_for "\"method\":\"PUT\",\"path\":\"/api/clients/$entity/meetings/$meeting\"" 1 "$before" ||
    { echo "the changed meeting was not sent"; return 1; }
  saved=$(check put "$log" "$entity" "$renamed" 1) || return 1
  read -r changed line <<<"$saved"
  [ "$changed" = "$meeting" ] || { echo "the change went to ${changed:-no meeting}, not $meeting"; return 1; }
  wait_for "\"method\":\"GET\",\"path\":\"/api/clients/$entity/meetings\"" 1 "$line" || { echo "the meetings were not listed after the change"; return 1; }
  workspace || { echo "no control read of the workspace"; return 1; }
  check meeting "$WORK/state.json" "$entity" "$meeting" "$renamed" 2 || return 1

  quit
}

x_session_run entity_sheet || fail "the entity end-to-end run"
echo "passed"
