# Sourced by the end-to-end scripts that run the built program in a virtual
# X display against the stand-in cloud service.
#
# x_session_prepare: runs the script again in a private network namespace
# where it may; exits 77 (skipped) when a display or input tool is missing,
# makes the private work folder $work, picks a free-looking $display and
# arranges for both, and the service, to go at exit; $x_session_shots is the
# folder for screenshots of a failed step.
# x_session_start: points HOME, XDG_* and TMPDIR into $work, starts Xvfb and the
# stand-in service on https://localhost:8443 (request log in
# $work/requests.log); needs $cloud, $certs and a fail function.

# The script's own arguments, for running it again in a private network.
x_session_args=("$@")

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
  for tool in Xvfb xdotool dbus-run-session gnome-keyring-daemon node; do
    command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is missing"; exit 77; }
  done
  # Screenshots of a failed step go where the caller's temporary files go
  # (the session's own temporary folder goes with it).
  export x_session_shots="${TMPDIR:-/tmp}"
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

x_session_start() {
  export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
  export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime"
  # The program's one-instance socket lives in the temporary folder under a
  # per-user name: a folder of this run's own keeps a program that another
  # suite runs meanwhile (as the same user) from taking this launch over.
  export TMPDIR="$work/tmp"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
  chmod 700 "$XDG_RUNTIME_DIR" "$TMPDIR"
  unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

  Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  export DISPLAY="$display"
  for _ in $(seq 1 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done

  exec 3> >(node "$cloud/server.js" --cert "$certs" --port 8443 --log "$work/requests.log" --exit-with-stdin \
    >"$work/service.out" 2>"$work/service.err")
  for _ in $(seq 1 100); do grep -q '^listening' "$work/service.out" 2>/dev/null && break; sleep 0.1; done
  grep -q '^listening' "$work/service.out" || fail "the stand-in service did not start"
}
