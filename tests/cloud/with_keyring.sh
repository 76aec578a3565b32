#!/bin/sh
# Runs a program in a private D-Bus session with its own gnome-keyring,
# unlocked with a throw-away password, in a throw-away home: nothing of the
# user's own keyring or session is touched.
#   with_keyring.sh [--display] PROGRAM [ARGS...]
# --display: first a virtual X display of its own (Xvfb), so that the
# keyring's unlock prompt (gcr-prompter, started by the bus) has a screen
# the program can answer with xdotool; exits 77 (skipped) without Xvfb.
# --bare-bus: a session bus on which no Secret Service can be started.
set -eu
display=""
bare=""
while :; do
  case "${1:-}" in
    --display) display=1; shift ;;
    --bare-bus) bare=1; shift ;;
    *) break ;;
  esac
done
home="$(mktemp -d)"
xvfb=""
cleanup() {
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
export HOME="$home"
export XDG_DATA_HOME="$home/.local/share"
export XDG_CONFIG_HOME="$home/.config"
export XDG_CACHE_HOME="$home/.cache"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
export SYLVARIN_TEST_KEYRING_PASSWORD="sylvarin-test-keyring"
if [ -n "$display" ]; then
  for tool in Xvfb xdotool; do
    command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is missing"; exit 77; }
  done
  # Xvfb picks a free display and writes its number once it takes
  # connections.
  mkfifo "$home/xvfb.ready"
  Xvfb -screen 0 1280x800x24 -nolisten tcp -displayfd 5 5>"$home/xvfb.ready" >/dev/null 2>&1 &
  xvfb=$!
  read -r number <"$home/xvfb.ready" || { echo "the virtual display did not start" >&2; exit 1; }
  export DISPLAY=":$number"
fi
if [ -n "$bare" ]; then
  config="$(dirname "$0")/bare-session-bus.conf"
  export SYLVARIN_TEST_BARE_BUS=1
  dbus-run-session --config-file="$config" -- "$@"
  exit
fi
dbus-run-session -- sh -c '
  printf "%s" "$SYLVARIN_TEST_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' sh "$@"
