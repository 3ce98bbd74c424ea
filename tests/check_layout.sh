#!/usr/bin/env bash
# Cases for scripts/check-layout: each builds a small tree of empty headers
# with one include and says whether the check passes it.
#
# Usage: tests/check_layout.sh [checker]   (default: scripts/check-layout)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
checker=$(realpath "${1:-$here/scripts/check-layout}")
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-layout-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

# case | expect (pass/fail) | allowed table entry ("" for none) | file -> included file, ...
cases=(
  "down a floor|pass||features/nodes/views/a.h -> ui/widgets/b.h, ui/widgets/b.h -> core/base/c.h"
  "same floor|pass||platform/a.h -> engine/b.h"
  "within a feature|pass||features/nodes/views/a.h -> features/nodes/state/b.h"
  "core reaches up|fail||core/mihomo/a.cpp -> platform/b.h"
  "kit reaches a feature|fail||ui/widgets/a.cpp -> features/nodes/models/b.h"
  "feature reaches the root|fail||features/tray/a.cpp -> app/shell/b.h"
  "features one way|pass||features/connect/a.cpp -> features/nodes/models/b.h"
  "features both ways|fail||features/connect/a.cpp -> features/nodes/models/b.h, features/nodes/views/c.cpp -> features/connect/d.h"
  "another feature's providers|fail||features/tray/a.cpp -> features/nodes/state/nodes_providers.h"
  "the root wires providers|pass||app/pages/a.cpp -> features/nodes/state/nodes_providers.h"
  "allowed breach|pass|core/mihomo -> platform|core/mihomo/a.cpp -> platform/b.h"
  "allowed pair, either way|pass|features/nodes -> features/connect|features/connect/a.cpp -> features/nodes/b.h, features/nodes/c.cpp -> features/connect/d.h"
  "allowed but gone|fail|core/mihomo -> platform|core/mihomo/a.cpp -> core/base/b.h"
  "include of no tree file|pass||core/base/a.h -> app/missing.h"
)

failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name expect allowed edges <<<"$entry"
  tree=$work/tree
  rm -rf "$tree"
  mkdir -p "$tree"
  printf '%s\n' "$allowed" >"$work/allowed"
  IFS=',' read -ra pairs <<<"$edges"
  for pair in "${pairs[@]}"; do
    from=$(sed -E 's/^ *([^ ]+) -> .*/\1/' <<<"$pair")
    to=$(sed -E 's/.* -> ([^ ]+) *$/\1/' <<<"$pair")
    mkdir -p "$tree/$(dirname "$from")"
    printf '#include "%s"\n' "$to" >>"$tree/$from"
    [[ $to == *missing* ]] && continue
    mkdir -p "$tree/$(dirname "$to")"
    touch "$tree/$to"
  done
  if out=$("$checker" --allowed "$work/allowed" "$tree" 2>&1); then got=pass; else got=fail; fi
  if [[ $got != "$expect" ]]; then
    echo "FAILED: $name: expected $expect, got $got"
    echo "$out"
    failures=$((failures + 1))
  fi
done
if ((failures)); then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all ${#cases[@]} cases passed"
