#!/usr/bin/env bash
# Runs a command as an ordinary user, as the program's users are: a suite run
# as root (as CI is) skips the user namespaces that confinement needs for
# everyone else, and a road that works only as root works for no user.
#   as_unprivileged_user.sh [--give PATH]... COMMAND [ARG...]
#
# As anyone but root it skips (77): the suite's own entries already run as an
# ordinary user, and running them twice would only cost time. As root it
# runs COMMAND as the system user "nobody", in mount and network namespaces
# of its own (loopback only, so the stand-ins' fixed ports meet nothing of
# this machine's):
#   - the folders COMMAND needs (the source tree, the current folder, the
#     command's own folder and every existing absolute path among its
#     arguments) are made reachable for that user inside the namespace alone
#     where a private (0700) parent hides them: such a parent is covered by an
#     empty folder into which only the needed children are bound again;
#   - /dev/fuse is usable as on a desktop (0666) inside the namespace alone;
#   - the user's home (HOME, its passwd entry) and the XDG folders are a fresh
#     0700 folder of that user's with /bin/sh as its shell, removed
#     afterwards; temporary files go to /tmp, as a normal user's do (a longer
#     temporary folder would push the tests' socket paths past their limit);
#   - each PATH given with --give (a throw-away test certificate's folder,
#     say, whose key only root may read) is seen at its place as a copy owned
#     by that user.
# Also exits 77 (skipped) when the machine cannot do this (no unshare or setpriv,
# no user "nobody", or files of the build that other users cannot read).
set -euo pipefail

given=()
inside=""
[ "${1:-}" != "--inside-namespace" ] || { inside=1; shift; }
while [ "${1:-}" = "--give" ] && [ $# -ge 2 ]; do given+=("$2"); shift 2; done
[ $# -ge 1 ] || { echo "usage: as_unprivileged_user.sh [--give PATH]... COMMAND [ARG...]" >&2; exit 2; }
if [ "$(id -u)" != 0 ]; then echo "skipped: this suite already runs as an ordinary user"; exit 77; fi

user=nobody
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

if [ -z "$inside" ]; then
  for tool in unshare setpriv ip mknod; do
    command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is missing"; exit 77; }
  done
  id "$user" >/dev/null 2>&1 || { echo "skipped: there is no user $user"; exit 77; }
  gives=()
  for path in ${given[@]+"${given[@]}"}; do gives+=(--give "$path"); done
  exec unshare --mount --net --propagation private -- bash "${BASH_SOURCE[0]}" --inside-namespace \
    ${gives[@]+"${gives[@]}"} "$@"
fi

ip link set lo up
group="$(id -gn "$user")"
as_user() { setpriv --reuid="$user" --regid="$group" --init-groups "$@"; }

stash_root="$(mktemp -d /tmp/sylvarin-unprivileged-stash.XXXXXX)"
chmod 0700 "$stash_root"
home=""
unmount_under() {
  awk -v base="$1/" 'index($5, base) == 1 { print $5 }' /proc/self/mountinfo | sort -r |
    while read -r mount; do umount -l "$mount" 2>/dev/null || true; done
}
cleanup() {
  [ -z "${given_root:-}" ] || { unmount_under "$given_root"; rm -rf "$given_root"; }
  # Whatever is mounted in the home and the stash goes first, so that nothing
  # is removed through a mount (the stash binds the original folders).
  if [ -n "$home" ]; then
    unmount_under "$home"
    rm -rf "$home"
  fi
  [ -z "${squatted:-}" ] || rmdir "$squatted" 2>/dev/null || true
  unmount_under "$stash_root"
  rm -f "$stash_root/passwd" "$stash_root/shadow"
  find "$stash_root" -depth -type d -empty -delete 2>/dev/null || true
}
trap cleanup EXIT
declare -A covered=()  # covered folder -> where its original content is still seen

# Makes `path` reachable for the user: walks down from / and, at each folder
# the user cannot pass, covers it with an empty one (0755) holding the child
# on the way, bound from the original.
reach() {
  local path="$1" at="" component original
  [ -e "$path" ] || return 0
  path="$(realpath "$path")"
  IFS=/ read -r -a parts <<<"${path#/}"
  for component in "${parts[@]}"; do
    [ -n "$component" ] || continue
    local parent="${at:-/}"
    if [ -n "${covered[$parent]:-}" ] && [ ! -e "$parent/$component" ]; then
      original="${covered[$parent]}/$component"
      if [ -d "$original" ]; then mkdir "$parent/$component"; else touch "$parent/$component"; fi
      mount --bind "$original" "$parent/$component"
    elif [ "$parent" != / ] && ! as_user test -x "$parent"; then
      local stash
      stash="$(mktemp -d "$stash_root/folder.XXXXXX")"
      mount --bind "$parent" "$stash"
      mount -t tmpfs -o mode=0755,size=1m sylvarin-reach "$parent"
      covered[$parent]="$stash"
      original="$stash/$component"
      if [ -d "$original" ]; then mkdir "$parent/$component"; else touch "$parent/$component"; fi
      mount --bind "$original" "$parent/$component"
    fi
    at="$at/$component"
  done
}

reach "$here"
reach "$PWD"
command_path="$(type -P "$1" || true)"
[ -z "$command_path" ] || reach "$(dirname "$command_path")"
for argument in "$@"; do
  case "$argument" in /*) [ -e "$argument" ] && reach "$argument" ;; esac
done
for path in "$here" "$PWD" ${command_path:+"$command_path"}; do
  as_user test -r "$path" || { echo "skipped: $path cannot be read by other users (a umask of 077?)"; exit 77; }
done

# FUSE as a desktop has it: the device open to every user.
if [ -c /dev/fuse ] && ! as_user test -w /dev/fuse; then
  devices="$(mktemp -d "$stash_root/devices.XXXXXX")"
  mount -t tmpfs -o mode=0755,size=64k sylvarin-devices "$devices"
  mknod -m 0666 "$devices/fuse" c "$((16#$(stat -c %t /dev/fuse)))" "$((16#$(stat -c %T /dev/fuse)))"
  mount --bind "$devices/fuse" /dev/fuse
fi

home="$(mktemp -d /tmp/sylvarin-unprivileged-home.XXXXXX)"
chown "$user:$group" "$home"
chmod 0700 "$home"

# Another user's folder in the shared temporary folder, under the name the
# program's sockets once lived at there: whoever makes such a name first
# owns it. The program keeps every rendezvous in the user's own folders, so
# this must cost the run nothing.
squat="/tmp/sylvarin-mcp.$(id -u "$user")"
squatted=""
if mkdir -m 0700 "$squat" 2>/dev/null; then squatted="$squat"; fi

# The user's account as a desktop user's reads, inside the namespace alone:
# the fresh home and a shell (nobody's is nologin, which ssh to this machine,
# as the model relay's tests do, runs commands through).
passwd="$stash_root/passwd"
awk -F: -v OFS=: -v user="$user" -v home="$home" '$1 == user { $6 = home; $7 = "/bin/sh" } { print }' /etc/passwd >"$passwd"
chmod 0644 "$passwd"
mount --bind "$passwd" /etc/passwd
# Nor is it locked: ssh refuses a locked account even a key's login, and
# where the user cannot read the shadow file the system's name service says
# "locked" for nobody. The namespace's shadow file holds this user's line
# alone (no other user's hash is shown), readable by the user.
if [ -f /etc/shadow ]; then
  shadow="$stash_root/shadow"
  printf '%s:x:::::::\n' "$user" >"$shadow"
  chown "root:$group" "$shadow"
  chmod 0640 "$shadow"
  mount --bind "$shadow" /etc/shadow
fi


given_root="$(mktemp -d "$stash_root/given.XXXXXX")"
for path in ${given[@]+"${given[@]}"}; do
  [ -e "$path" ] || continue
  reach "$path"
  copy="$(mktemp -d "$given_root/copy.XXXXXX")/$(basename "$path")"
  cp -a "$path" "$copy"
  chown -R "$user:$group" "$copy"
  mount --bind "$copy" "$path"
done

status=0
env -u XDG_RUNTIME_DIR -u DBUS_SESSION_BUS_ADDRESS -u XAUTHORITY -u DISPLAY -u TMPDIR \
  HOME="$home" USER="$user" LOGNAME="$user" \
  XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
  SYLVARIN_X_SESSION_PRIVATE_NET=1 \
  setpriv --reuid="$user" --regid="$group" --init-groups -- "$@" || status=$?
exit "$status"
