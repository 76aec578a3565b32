#!/bin/bash
# The built program, end to end, in a virtual X display against the stand-in
# cloud service: sign in by typing, reach the signed-in workspace, quit, start
# again and find the session restored from the credential store.
#   program_end_to_end.sh SYLVARIN_BINARY CLOUD_DIR CERT_DIR
# Exits 77 (skipped) when the display or input tools are missing.
set -u
app="$1" cloud="$2" certs="$3"
for tool in Xvfb xdotool dbus-run-session gnome-keyring-daemon node; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is missing"; exit 77; }
done

work="$(mktemp -d)"
display=":$((100 + RANDOM % 800))"
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  echo "--- requests"; cut -c1-200 "$work/requests.log" 2>/dev/null
  echo "--- service"; cat "$work/service.err" 2>/dev/null
  exit 1
}

export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY="$display"
for _ in $(seq 1 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done

exec 3> >(node "$cloud/server.js" --cert "$certs" --port 8443 --log "$work/requests.log" --exit-with-stdin \
  >"$work/service.out" 2>"$work/service.err")
for _ in $(seq 1 100); do grep -q '^listening' "$work/service.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^listening' "$work/service.out" || fail "the stand-in service did not start"

# Both launches share one private session bus with one unlocked keyring.
export APP="$app" WORK="$work"
dbus-run-session -- bash -c '
  set -u
  printf "sylvarin-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  count() { grep -c "$1" "$WORK/requests.log" 2>/dev/null || true; }
  wait_for() {  # pattern, minimum count
    for _ in $(seq 1 200); do [ "$(count "$1")" -ge "$2" ] && return 0; sleep 0.1; done
    return 1
  }
  launch() {
    "$APP" >"$WORK/app.out" 2>&1 &
    pid=$!
    xdotool search --sync --onlyvisible --name "^Sylvarin$" >/dev/null 2>&1
  }
  quit() {
    xdotool search --onlyvisible --name "^Sylvarin$" windowactivate --sync 2>/dev/null
    xdotool key ctrl+q
    for _ in $(seq 1 200); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
    wait $pid
  }

  launch
  wait_for "\"path\":\"/api/session\"" 1 || { echo "no session check"; exit 1; }
  sleep 0.5
  xdotool key Tab
  xdotool type --delay 15 "owner@sylvarin.test"
  xdotool key Tab
  xdotool type --delay 15 "sylvarin-demo"
  xdotool key Return
  wait_for "\"path\":\"/api/login\"" 1 || { echo "no sign-in"; exit 1; }
  wait_for "\"path\":\"/api/clients\"" 1 || { echo "the workspace was not loaded after signing in"; exit 1; }
  quit || { echo "the first run did not quit cleanly"; exit 1; }

  sessions=$(count "\"path\":\"/api/session\"")
  launch
  wait_for "\"path\":\"/api/clients\"" 2 || { echo "the workspace was not loaded after the restart"; exit 1; }
  quit || { echo "the second run did not quit cleanly"; exit 1; }
  [ "$(count "\"path\":\"/api/login\"")" -eq 1 ] || { echo "the restart signed in again"; exit 1; }
  tail -n +$((sessions + 2)) "$WORK/requests.log" | grep "\"path\":\"/api/session\"" | head -1 | grep -q "\"cookie\"" ||
    { echo "the restart did not send the saved session"; exit 1; }
' || fail "the end-to-end run"
echo "passed"
