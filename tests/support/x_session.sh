# Sourced by the end-to-end scripts that run the built program in a virtual
# X display against the stand-in cloud service.
#
# x_session_prepare: runs the script again in a private network namespace
# where it may; exits 77 (skipped) when a display or input tool is missing,
# makes the private work folder $work, picks a free-looking $display and
# arranges for both, and the service, to go at exit; $x_session_shots is the
# folder for screenshots of a failed step.
# x_session_start: points HOME, XDG_* and TMPDIR into $work, starts Xvfb (a
# screen of $x_session_screen pixels, 1600x1000 unless set) and the stand-in
# service on https://localhost:8443 (request log in $work/requests.log); needs
# $app, $cloud and $certs ($probe where the script has the screen probe) and
# exports them as APP, CERTS, PROBE and WORK.
# x_session_screen_for SCALE: the screen a program at that QT_SCALE_FACTOR
# meets on real hardware: 1600x1000 at 1, a HiDPI laptop's 2400x1600 (a
# window of 1200x800 points) at 2, 1200x800 points scaled beyond.
# x_session_run FUNCTION [HELPER...]: runs FUNCTION (exported with export -f,
# as are the helpers below and the HELPERs named) in a private session bus
# with an unlocked throw-away keyring; a failed FUNCTION is followed by dump,
# and a program it leaves running is ended before the bus goes. With
# $x_session_keyring set, the keyring is instead as a desktop may have it:
# "locked" (through the service's Lock(); every unlock prompt it shows is
# declined, as an owner who does not know the password would), "stopped" (a
# daemon that does not answer, SIGSTOP), "absent" (a bus on which no
# Secret Service can start) or "started-locked" (the login keyring an
# earlier x_session_run made, loaded locked by a daemon started without the
# password, as an auto-login desktop has it; answer_prompt answers its
# prompts), "read-only" (open, but its folder cannot be written, as on a
# full or read-only home: a read-only bind mount in a mount namespace of the
# session's own as root, the folder's write bit off otherwise) or
# "restarted" (open; FUNCTION restarts the daemon with restart_keyring).
# fail MESSAGE: the script's failure outside the session (the stand-ins'
# own error output); a script may define its own after sourcing this.
#
# Helpers for FUNCTION: lines, count, wait_for (the request log), wait_until,
# control (the stand-in's control API), launch, sign_in, sign_in_again,
# restart_keyring, quit and dump (what
# the logs hold; each function named in $x_session_dumps adds its part).

# The script's own arguments, for running it again in a private network.
x_session_args=("$@")
x_session_support="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

x_session_prepare() {
  # The build's origin is a fixed port on loopback; where it can, the script
  # runs again in a network namespace of its own (loopback only), so that
  # another suite on this machine using that port meets nothing here.
  if [ -z "${SYLVARIN_X_SESSION_PRIVATE_NET:-}" ] && [ "$(id -u)" = 0 ] &&
    command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
    unshare --net true 2>/dev/null; then
    export SYLVARIN_X_SESSION_PRIVATE_NET=1
    exec unshare --net -- bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "${x_session_args[@]}"
  fi
  for tool in Xvfb xdotool dbus-run-session gnome-keyring-daemon node curl jq; do
    command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is missing"; exit 77; }
  done
  # Screenshots of a failed step go where the caller's temporary files go
  # (the session's own temporary folder goes with it).
  export x_session_shots="${TMPDIR:-/tmp}"
  export x_session_name="$(basename "$0" .sh)"
  work="$(mktemp -d)"
  # A display number no X server of this machine holds (its lock file).
  local number
  for _ in $(seq 1 50); do
    number=$((100 + RANDOM % 800))
    [ -e "/tmp/.X$number-lock" ] || break
  done
  display=":$number"
  trap x_session_cleanup EXIT
}

x_session_screen_for() {
  case "$1" in
    1) echo 1600x1000 ;;
    2) echo 2400x1600 ;;
    *) awk -v s="$1" 'BEGIN { printf "%dx%d\n", 1200 * s, 800 * s }' ;;
  esac
}

x_session_cleanup() {
  exec 3>&- 2>/dev/null || true
  # The program prepares its workspace volumes at sign-in and leaves them
  # attached when it quits; detach those of this session's home so that no
  # fuse2fs is left behind (and nothing is removed through a mount).
  if [ -n "${work:-}" ]; then
    awk -v base="$work/" 'index($5, base) == 1 { print $5 }' /proc/self/mountinfo | sort -r |
      while read -r mount; do fusermount3 -u "$mount" 2>/dev/null || umount -l "$mount" 2>/dev/null; done
  fi
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}

fail() {
  echo "FAILED: $*"
  # Whether the display was still there: a program that could not connect
  # to it says nothing more.
  if [ -n "${xvfb:-}" ]; then
    local socket="/tmp/.X11-unix/X${display#:}"
    echo "--- display $display: Xvfb $(kill -0 "$xvfb" 2>/dev/null && echo running || echo ended)," \
      "its socket $([ -S "$socket" ] && echo present || echo missing)"
    [ -s "$work/xvfb.log" ] && tail -n 20 "$work/xvfb.log"
  fi
  echo "--- service"; cat "$work/service.err" 2>/dev/null
  [ -s "$work/model.err" ] && { echo "--- model"; cat "$work/model.err"; }
  exit 1
}

x_session_start() {
  export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
  export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime"
  # The program's temporary files (and its one-instance socket, in the
  # runtime folder) belong to this run alone: a program that another suite
  # runs meanwhile as the same user never meets this one.
  export TMPDIR="$work/tmp"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
  chmod 700 "$XDG_RUNTIME_DIR" "$TMPDIR"
  unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  export WORK="$work" APP="$(cd "$(dirname "$app")" && pwd)/$(basename "$app")" CERTS="$certs" PROBE="${probe:-}"

  # Xvfb writes its display number to -displayfd once it takes connections.
  # A bounded poll here let a loaded machine start the program before the
  # display was up, and the program ended at once ("could not connect to
  # display").
  mkfifo "$work/xvfb.ready"
  # No reset when the last client goes (each xdotool call is one, and so is
  # a program that quits before the next starts): a client that connects
  # while the server resets can be dropped, and a program started then ends at
  # once with "could not connect to display".
  Xvfb "$display" -noreset -screen 0 "${x_session_screen:-1600x1000}x24" -nolisten tcp -displayfd 5 \
    5>"$work/xvfb.ready" >"$work/xvfb.log" 2>&1 &
  xvfb=$!
  export DISPLAY="$display"
  read -r _ <"$work/xvfb.ready" || fail "the virtual display $display did not start"

  # x_session_seed picks the stand-in's workspace (default: the demo's).
  exec 3> >(node "$cloud/server.js" --cert "$certs" --port 8443 --seed "${x_session_seed:-demo}" \
    --log "$work/requests.log" --exit-with-stdin \
    >"$work/service.out" 2>"$work/service.err")
  x_session_wait_listening $! "$work/service.out" || fail "the stand-in service did not start: $(cat "$work/service.err")"
}

# PID OUT: waits until the stand-in PID says on OUT that it listens; fails as
# soon as it has ended without saying so. No bound of its own: a bounded poll
# failed the run on a loaded machine while node was still starting, and the
# test's own timeout bounds a stand-in that hangs.
x_session_wait_listening() {
  until grep -q '^listening' "$2" 2>/dev/null; do
    kill -0 "$1" 2>/dev/null || { grep -q '^listening' "$2" 2>/dev/null; return; }
    sleep 0.1
  done
}

# The keyring's daemon ends (a crash, an update) and another, unlocked, takes
# its place while the program runs.
restart_keyring() {
  local daemon
  daemon=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets | cut -d" " -f2 | tr -cd 0-9)
  [ -n "$daemon" ] || { echo "the keyring daemon was not found"; return 1; }
  kill "$daemon"
  owned() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true
  }
  for _ in $(seq 1 300); do owned || break; sleep 0.1; done
  ! owned || { echo "the keyring daemon did not end"; return 1; }
  printf "sylvarin-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  for _ in $(seq 1 300); do owned && return 0; sleep 0.1; done
  echo "the keyring daemon did not come back"
  return 1
}

x_session_run() {
  export -f lines count wait_for wait_until control launch sign_in sign_in_again quit dump end_program answer_prompt \
    restart_keyring "$@"
  [ -z "${x_session_dumps:-}" ] || export -f $x_session_dumps
  export x_session_dumps x_session_keyring="${x_session_keyring:-open}"
  local bus=() namespace=()
  [ "$x_session_keyring" != absent ] || bus=(--config-file="$x_session_support/../cloud/bare-session-bus.conf")
  # Root: a mount namespace of the session's own, where the keyring's
  # folder can be made read-only for the daemon (file modes do not stop
  # root).
  if [ "$x_session_keyring" = read-only ] && [ "$(id -u)" = 0 ]; then
    command -v unshare >/dev/null 2>&1 || { echo "skipped: unshare is missing"; exit 77; }
    namespace=(unshare --mount --propagation private --)
  fi
  "${namespace[@]}" dbus-run-session "${bus[@]}" -- bash -c '
    set -u
    pid=""
    decliner=""
    daemon=""
    case "$x_session_keyring" in
      absent) ;;
      # The bus starts the daemon at the first call, without the password:
      # it loads the login keyring an earlier session made, locked.
      started-locked) ;;
      *) printf "sylvarin-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null ;;
    esac
    case "$x_session_keyring" in
      locked)
        gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
          --method org.freedesktop.Secret.Service.Lock "[\"/org/freedesktop/secrets/collection/login\"]" >/dev/null
        ( while :; do
            prompt=$(xdotool search --onlyvisible --name Unlock 2>/dev/null | head -1)
            [ -z "$prompt" ] || { xdotool windowfocus --sync "$prompt" key Escape 2>/dev/null; echo declined >>"$WORK/prompts.log"; }
            sleep 0.3
          done ) &
        decliner=$!
        ;;
      stopped)
        daemon=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
          --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets | cut -d" " -f2 | tr -cd 0-9)
        [ -n "$daemon" ] && kill -STOP "$daemon"
        ;;
      read-only)
        # An item first, so that the keyring has its files; then the folder
        # is no longer writable.
        printf seed | secret-tool store --label=seed sylvarin-test seed || exit 1
        folder="$XDG_DATA_HOME/keyrings"
        if [ "$(id -u)" = 0 ]; then
          mount --bind "$folder" "$folder" && mount -o remount,bind,ro "$folder" || exit 1
        else
          chmod a-w "$folder"
        fi
        ;;
    esac
    "$0"
    status=$?
    [ -z "$decliner" ] || kill "$decliner" 2>/dev/null
    [ -z "$daemon" ] || kill -CONT "$daemon" 2>/dev/null
    [ "$x_session_keyring" != read-only ] || chmod u+w "$XDG_DATA_HOME/keyrings" 2>/dev/null
    # What the failed step left, while the program still shows it.
    [ $status = 0 ] || dump
    end_program
    exit $status' "$1"
}

# yes|no: waits (up to 30 s) for the keyring's unlock prompt, then types the
# keyring's password and Return, or presses Escape; fails when none comes.
answer_prompt() {
  local prompt=""
  for _ in $(seq 1 300); do
    prompt=$(xdotool search --onlyvisible --name Unlock 2>/dev/null | head -1)
    [ -n "$prompt" ] && break
    sleep 0.1
  done
  [ -n "$prompt" ] || return 1
  xdotool windowfocus --sync "$prompt"
  if [ "$1" = yes ]; then
    xdotool type --delay 20 "sylvarin-test-keyring"
    xdotool key Return
  else
    xdotool key Escape
  fi
  # Answered, the prompt goes; the keyboard goes back to the program's
  # window (there is no window manager to give it back).
  for _ in $(seq 1 100); do
    if ! xdotool search --onlyvisible --name Unlock >/dev/null 2>&1; then
      xdotool search --onlyvisible --name "^Sylvarin$" windowfocus --sync >/dev/null 2>&1
      return 0
    fi
    sleep 0.1
  done
  echo "the keyring's prompt stayed"
  return 1
}

# Lines of the stand-in's request log.
lines() { wc -l <"$WORK/requests.log"; }

# Lines of the request log after line AFTER (default 0) that match a grep
# pattern.
count() { tail -n +$((${2:-0} + 1)) "$WORK/requests.log" 2>/dev/null | grep -c -- "$1" || true; }

# Waits (up to 30 s) for at least MINIMUM lines of the request log after
# line AFTER (default 0) to match PATTERN.
wait_for() {
  for _ in $(seq 1 300); do [ "$(count "$1" "${3:-0}")" -ge "$2" ] && return 0; sleep 0.1; done
  return 1
}

# Waits (up to TENTHS tenths of a second) until the command succeeds.
wait_until() {
  local tries="$1"
  shift
  for _ in $(seq 1 "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
}

# METHOD PATH [BODY]: the stand-in's control API; prints the reply.
control() {
  curl -sS --fail-with-body --cacert "$CERTS/ca.pem" -X "$1" -H 'Content-Type: application/json' \
    ${3:+--data "$3"} "https://localhost:8443$2"
}

# Starts the program ($pid) and waits (up to 30 s) for its window ($wid).
launch() {
  # The stand-ins' pipes stay with the script: they end when it does.
  "$APP" >"$WORK/app.out" 2>&1 3>&- 4>&- &
  pid=$!
  for _ in $(seq 1 300); do
    wid=$(xdotool search --onlyvisible --name "^Sylvarin$" 2>/dev/null | head -1)
    [ -n "$wid" ] && return 0
    kill -0 "$pid" 2>/dev/null || { wait "$pid"; echo "the program ended ($?) before its window showed"; return 1; }
    sleep 0.1
  done
  echo "the program's window did not appear"
  return 1
}

# Types the demo account into the sign-in form; a FUNCTION given runs just
# before the Return that sends it.
sign_in() {
  wait_for "\"path\":\"/api/session\"" 1 || { echo "no session check"; return 1; }
  sleep 0.5
  xdotool key Tab
  xdotool type --delay 15 "owner@sylvarin.test"
  xdotool key Tab
  xdotool type --delay 15 "sylvarin-demo"
  if [ -n "${1:-}" ]; then "$1" || return 1; fi
  xdotool key Return
  wait_for "\"path\":\"/api/login\"" 1 || { echo "no sign-in"; return 1; }
}

# After a sign-out: the sign-in form comes back with its email field
# focused, and the owner types the demo account again; fails unless the
# service sees the sign-in.
sign_in_again() {
  local before
  before=$(lines)
  sleep 1
  xdotool type --delay 15 "owner@sylvarin.test"
  xdotool key Tab
  xdotool type --delay 15 "sylvarin-demo"
  xdotool key Return
  wait_for "\"path\":\"/api/login\"" 1 "$before" || { echo "no sign-in after the sign-out"; return 1; }
}

# Ctrl+Q in the program's window; fails unless the program ends by itself,
# cleanly, within 30 s.
quit() {
  xdotool search --onlyvisible --name "^Sylvarin$" windowactivate --sync >/dev/null 2>&1
  xdotool key ctrl+q
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    echo "the program did not quit"
    end_program
    return 1
  fi
  wait "$pid" || { echo "the program quit with status $?"; return 1; }
}

# Ends a program left running (it quits in order on SIGTERM), so that the
# bus and the stand-ins can go.
end_program() {
  [ -n "${pid:-}" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill "$pid"
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

# What the logs hold, for a failed step.
dump() {
  local shot="$x_session_shots/sylvarin-$x_session_name.png" more
  [ -n "$PROBE" ] && "$PROBE" "$WORK/shot.png" >/dev/null 2>&1 && cp "$WORK/shot.png" "$shot" 2>/dev/null &&
    echo "screenshot: $shot"
  echo "--- requests (method, path, body)"
  jq -rc 'select(.path | test("/logo[?]") | not) | [.method, .path, (.body | tostring | .[0:400])] | join(" ")' \
    "$WORK/requests.log" 2>/dev/null
  for more in ${x_session_dumps:-}; do "$more"; done
  echo "--- program"
  tail -n 200 "$WORK/app.out" 2>/dev/null
}
