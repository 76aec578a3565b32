#!/usr/bin/env bash
# scripts/check-layers over small Sources trees of its own: each case plants
# one include in an otherwise clean tree and says whether the check must
# refuse it. Prints "N passed, N failed".
set -uo pipefail
check="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# file under Sources/ | the include it gains | refused (1) or allowed (0)
cases=(
  "chat/chat_drafts.cpp|state/app_state.h|1"
  "chat/chat_drafts.cpp|shell/root_view.h|1"
  "chat/chat_drafts.cpp|chat/views/chat_page.h|1"
  "chat/chat_drafts.cpp|records/views/entity_page.h|1"
  "platform/spawn.cpp|state/app_state.h|1"
  "ui/palette.cpp|state/app_state.h|1"
  "ui/palette.cpp|shell/root_view.h|1"
  "ui/palette.cpp|chat/views/chat_page.h|1"
  "state/app_state.cpp|shell/root_view.h|1"
  "state/app_state.cpp|chat/views/chat_page.h|1"
  "chat/views/chat_page.cpp|shell/root_view.h|1"
  "chat/views/chat_page.cpp|../shell/root_view.h|1"
  "chat/chat_drafts.h|../state/app_state.h|1"
  "chat/views/chat_page.cpp|state/app_state.h|0"
  "chat/views/chat_page.cpp|ui/palette.h|0"
  "chat/views/chat_page.cpp|records/views/entity_page.h|0"
  "chat/views/chat_page.cpp|records/record_rules.h|0"
  "state/app_state.cpp|chat/chat_drafts.h|0"
  "state/app_state.cpp|ui/resources.h|0"
  "chat/chat_drafts.cpp|ui/palette.h|0"
  "shell/root_view.cpp|chat/views/chat_page.h|0"
  "shell/root_view.cpp|state/app_state.h|0"
)

plant_clean_tree() {
  rm -rf "$work/Sources"
  local f
  for f in ui/palette.cpp state/app_state.cpp shell/root_view.cpp chat/chat_drafts.cpp chat/chat_drafts.h \
           chat/views/chat_page.cpp records/record_rules.h records/views/entity_page.h platform/spawn.cpp; do
    mkdir -p "$work/Sources/$(dirname "$f")"
    printf '#include <QString>\n#include "platform/spawn.h"\n' >"$work/Sources/$f"
  done
}

passed=0
failed=0
plant_clean_tree
if "$check" "$work/Sources" >/dev/null 2>&1; then
  passed=$((passed + 1))
else
  echo "FAIL: the clean tree is refused"
  failed=$((failed + 1))
fi
for c in "${cases[@]}"; do
  IFS='|' read -r file include refused <<<"$c"
  plant_clean_tree
  printf '  #  include "%s" // planted\n' "$include" >>"$work/Sources/$file"
  out="$("$check" "$work/Sources" 2>&1)"
  rc=$?
  if [ "$refused" = 1 ] && [ "$rc" -eq 1 ] && grep -q "^$file:3: " <<<"$out"; then
    passed=$((passed + 1))
  elif [ "$refused" = 0 ] && [ "$rc" -eq 0 ]; then
    passed=$((passed + 1))
  else
    echo "FAIL: $file including \"$include\": exit $rc, expected $([ "$refused" = 1 ] && echo refusal || echo pass)"
    echo "$out" | sed 's/^/  /'
    failed=$((failed + 1))
  fi
done

# A folder with nothing to check is an error, not a clean pass.
mkdir -p "$work/empty"
"$check" "$work/empty" >/dev/null 2>&1
rc=$?
if [ "$rc" -eq 2 ]; then passed=$((passed + 1)); else echo "FAIL: an empty tree exits $rc"; failed=$((failed + 1)); fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
