#!/bin/sh
# Runs a program in a private D-Bus session with its own gnome-keyring,
# unlocked with a throw-away password, in a throw-away home: nothing of the
# user's own keyring or session is touched.
#   with_keyring.sh [--display] PROGRAM [ARGS...]
# --display: first a virtual X display of its own (Xvfb), so that the
# keyring's unlock prompt (gcr-prompter, started by the bus) has a screen
# the program can answer with xdotool; exits 77 (skipped) without Xvfb.
# --bare-bus: a session bus on which no Secret Service can be started.
# --keyring STATE: the keyring as a desktop may have it when the program
# starts, after a first run of the program (with SYLVARIN_TEST_KEYRING_PHASE
# set to "seed") has saved what it needs while the keyring was open:
#   started-locked  the login keyring loaded locked, as a daemon started
#                   without the login password has it (an auto-login desktop)
#   locked          locked through the service's Lock() after it started
#   stopped         a daemon that does not answer (stopped with SIGSTOP)
#   read-only       open, but its folder cannot be written, as on a full or
#                   read-only home: a read-only bind mount of the folder in
#                   a mount namespace of the session's own when root (whom
#                   file modes do not stop), the folder's write bit off for
#                   anyone else
# and, without a first run, the keyring as the program meets it later:
#   restarted       open at the start; the program restarts the daemon
#                   itself while it runs (see the test)
#   late            no Secret Service at the start, on a bus where none can
#                   be started; the program starts the daemon itself later
# The program then runs with SYLVARIN_TEST_KEYRING_STATE set to STATE (and,
# when stopped, SYLVARIN_TEST_KEYRING_DAEMON to the daemon's process id).
set -eu
display=""
bare=""
state=""
while :; do
  case "${1:-}" in
    --display) display=1; shift ;;
    --bare-bus) bare=1; shift ;;
    --keyring) state="$2"; shift 2 ;;
    *) break ;;
  esac
done
case "$state" in
  ""|started-locked|locked|stopped|read-only|restarted|late) ;;
  *) echo "unknown keyring state: $state" >&2; exit 2 ;;
esac
# Root: the whole run in a mount namespace of its own, where the keyring's
# folder can be mounted read-only for the daemon and the program alike.
if [ "$state" = read-only ] && [ "$(id -u)" = 0 ] && [ -z "${SYLVARIN_TEST_KEYRING_NAMESPACE:-}" ]; then
  command -v unshare >/dev/null 2>&1 || { echo "skipped: unshare is missing"; exit 77; }
  SYLVARIN_TEST_KEYRING_NAMESPACE=1 exec unshare --mount --propagation private -- \
    sh "$0" ${display:+--display} --keyring "$state" "$@"
fi
home="$(mktemp -d)"
xvfb=""
cleanup() {
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  # Writable again, so that it can go.
  if [ -d "$home/.local/share/keyrings" ]; then
    [ -z "${SYLVARIN_TEST_KEYRING_NAMESPACE:-}" ] || umount "$home/.local/share/keyrings" 2>/dev/null || true
    chmod u+w "$home/.local/share/keyrings" 2>/dev/null || true
  fi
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
  Xvfb -noreset -screen 0 1280x800x24 -nolisten tcp -displayfd 5 5>"$home/xvfb.ready" >/dev/null 2>&1 &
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
if [ "$state" = late ]; then
  config="$(dirname "$0")/bare-session-bus.conf"
  export SYLVARIN_TEST_KEYRING_STATE="$state"
  dbus-run-session --config-file="$config" -- "$@"
  exit
fi
if [ -z "$state" ] || [ "$state" = restarted ]; then
  export SYLVARIN_TEST_KEYRING_STATE="$state"
  dbus-run-session -- sh -c '
    printf "%s" "$SYLVARIN_TEST_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$@"' sh "$@"
  exit
fi
export SYLVARIN_TEST_KEYRING_STATE="$state"
# The first run, with the keyring open; it makes the login keyring's file.
SYLVARIN_TEST_KEYRING_PHASE=seed dbus-run-session -- sh -c '
  printf "%s" "$SYLVARIN_TEST_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  "$@" || exit
  case "$SYLVARIN_TEST_KEYRING_STATE" in
    started-locked) exit 0 ;;
  esac
  # The same daemon, open, over a folder it can no longer write.
  if [ "$SYLVARIN_TEST_KEYRING_STATE" = read-only ]; then
    folder="$XDG_DATA_HOME/keyrings"
    [ -d "$folder" ] || { echo "the keyring has no folder" >&2; exit 1; }
    if [ "$(id -u)" = 0 ]; then
      mount --bind "$folder" "$folder" && mount -o remount,bind,ro "$folder" ||
        { echo "skipped: the folder cannot be mounted read-only"; exit 77; }
    else
      chmod a-w "$folder"
    fi
    SYLVARIN_TEST_KEYRING_PHASE=test "$@"
    exit
  fi
  # The same daemon, locked or stopped, for the run under test.
  if [ "$SYLVARIN_TEST_KEYRING_STATE" = locked ]; then
    gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.Lock "[\"/org/freedesktop/secrets/collection/login\"]" >/dev/null
    SYLVARIN_TEST_KEYRING_PHASE=test "$@"
    exit
  fi
  daemon="$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets |
    cut -d" " -f2 | tr -cd 0-9)"
  [ -n "$daemon" ] || { echo "the keyring daemon was not found" >&2; exit 1; }
  kill -STOP "$daemon"
  status=0
  # The program may let it go on once it is done with it.
  SYLVARIN_TEST_KEYRING_DAEMON="$daemon" SYLVARIN_TEST_KEYRING_PHASE=test "$@" || status=$?
  kill -CONT "$daemon"
  exit "$status"' sh "$@" || exit
[ "$state" = started-locked ] || exit 0
# A new session whose daemon the bus starts on the program's first call,
# without the password: it loads the login keyring from its file, locked.
SYLVARIN_TEST_KEYRING_PHASE=test dbus-run-session -- "$@"
