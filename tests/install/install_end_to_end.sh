#!/bin/bash
# The installed application: `cmake --install` into a temporary prefix; the
# desktop entry and the AppStream metadata pass their validators; the tree
# holds the program, its helpers and resources; the installed program,
# started from another folder in a virtual X display, shows its sign-in
# window against the stand-in service and signs in; and a workspace inside
# the install tree is refused.
#   install_end_to_end.sh BUILD_DIR APP_ID APPDIR CLOUD_DIR CERT_DIR WORKSPACE_PROBE
# Exits 77 (skipped) when the display, input or validation tools are missing.
set -u
build="$1" app_id="$2" appdir="$3" cloud="$4" certs="$5" workspace_probe="$6"
. "$(dirname "$0")/../support/x_session.sh"
x_session_prepare
for tool in desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is missing"; exit 77; }
done

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.out" 2>&1 ||
  { cat "$work/install.out"; fail "cmake --install"; }
tree="$prefix/$appdir"

desktop-file-validate "$prefix/share/applications/$app_id.desktop" || fail "the desktop entry is not valid"
appstreamcli validate --no-net --explain "$prefix/share/metainfo/$app_id.metainfo.xml" ||
  fail "the AppStream metadata is not valid"
[ -s "$prefix/share/icons/hicolor/scalable/apps/$app_id.svg" ] || fail "the icon is not in the hicolor theme"
grep -q "^Icon=$app_id$" "$prefix/share/applications/$app_id.desktop" || fail "the desktop entry names another icon"
for program in sylvarin sylvarin-sandbox sylvarin-runtime-launcher sylvarin-mcp-proxy sylvarin-command-launcher fencerun sylvarin-pdf; do
  [ -x "$tree/bin/$program" ] || fail "$program is not in the install tree"
done
for resource in Geist.ttf "$app_id.svg" Symbols/gearshape.svg Runtime/voza-code/bin/voza Runtime/voza-code/node/bin/node; do
  [ -e "$tree/Resources/$resource" ] || fail "Resources/$resource is not in the install tree"
done
[ -L "$prefix/bin/sylvarin" ] && [ "$(readlink -f "$prefix/bin/sylvarin")" = "$(readlink -f "$tree/bin/sylvarin")" ] ||
  fail "bin/sylvarin does not lead to the program in the install tree"

# A workspace inside the install tree is refused, as the installed program
# decides it from its own location; one outside is accepted.
cp "$workspace_probe" "$tree/bin/sylvarin-workspace-probe"
mkdir -p "$tree/Resources/project" "$work/project"
for inside in "$tree" "$tree/Resources/project" "$prefix/$(dirname "$appdir")"; do
  answer="$("$tree/bin/sylvarin-workspace-probe" "$inside")"
  [ "$answer" = "refused: Choose a project folder outside Sylvarin and credential storage." ] ||
    fail "a workspace at $inside was not refused: $answer"
done
answer="$("$tree/bin/sylvarin-workspace-probe" "$work/project")"
[ "$answer" = "accepted" ] || fail "a workspace outside the install tree was refused: $answer"
rm -f "$tree/bin/sylvarin-workspace-probe"
rmdir "$tree/Resources/project"

app="$prefix/bin/sylvarin"
x_session_start

installed() {
  mkdir -p "$WORK/elsewhere"
  cd "$WORK/elsewhere" || return 1
  launch || return 1
  sign_in || return 1
  wait_for "\"path\":\"/api/clients\"" 1 || { echo "the installed program did not load the workspace"; return 1; }
  quit || { echo "the installed program did not quit cleanly"; return 1; }
}

x_session_run installed || fail "the installed program's run"
echo "passed"
