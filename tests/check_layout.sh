#!/usr/bin/env bash
# Cases for scripts/check-layout: each builds a small tree of empty headers
# with one include, of CMakeLists.txt files with one link, or of sources with
# preprocessor conditions, and says whether the check passes it.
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
  "a source includes its own header first|pass||features/nodes/a.cpp -> features/nodes/a.h, features/nodes/a.cpp -> core/base/b.h, tools/core/c.cpp -> tools/core/c.h"
  "a source includes another header before its own|fail||features/nodes/a.cpp -> core/base/b.h, features/nodes/a.cpp -> features/nodes/a.h"
  "a tool's source includes its own header late|fail||tools/core/c.cpp -> core/base/b.h, tools/core/c.cpp -> tools/core/c.h"
  "a source with no header of its name|pass||features/nodes/a.cpp -> core/base/b.h"
)

# case | expect | allowed link table entry | folder=its CMakeLists.txt; ... ("\n" a new line)
link_cases=(
  "links down a floor|pass||features/nodes=zelk_library(zelk_nodes_views SOURCES a.cpp PUBLIC_LIBS zelk_widgets Qt6::Widgets);ui/widgets=zelk_library(zelk_widgets SOURCES b.cpp)\ntarget_link_libraries(zelk_widgets PRIVATE zelk_base);core/base=add_library(zelk_base STATIC c.cpp)"
  "kit links a feature|fail||ui/widgets=zelk_library(zelk_widgets SOURCES a.cpp LIBS zelk_theme zelk_nodes_models);ui/theme=zelk_library(zelk_theme SOURCES t.cpp);features/nodes=zelk_library(zelk_nodes_models SOURCES m.cpp)"
  "feature links the root|fail||features/settings=zelk_library(zelk_settings_screen\n  SOURCES s.cpp\n  PUBLIC_LIBS zelk_base\n  LIBS zelk_app_placeholders);app/placeholders=zelk_library(zelk_app_placeholders SOURCES p.cpp);core/base=zelk_library(zelk_base SOURCES c.cpp)"
  "core links up through target_link_libraries|fail||core/base=add_library(zelk_base STATIC c.cpp)\ntarget_link_libraries(zelk_base PUBLIC Qt6::Core zelk_power);platform=zelk_library(zelk_power SOURCES p.cpp)"
  "features link one way|pass||features/connect=zelk_library(zelk_connect_models SOURCES a.cpp PUBLIC_LIBS zelk_nodes_models);features/nodes=zelk_library(zelk_nodes_models SOURCES m.cpp)"
  "features link both ways|fail||features/connect=zelk_library(zelk_connect_models SOURCES a.cpp PUBLIC_LIBS zelk_nodes_models)\nzelk_library(zelk_connect_controller SOURCES c.cpp);features/nodes=zelk_library(zelk_nodes_models SOURCES m.cpp)\nzelk_library(zelk_nodes_page SOURCES p.cpp PUBLIC_LIBS zelk_nodes_models zelk_connect_controller)"
  "a commented link does not count|pass||features/settings=zelk_library(zelk_settings_screen SOURCES s.cpp\n  # LIBS zelk_app_placeholders\n  LIBS zelk_base);app/placeholders=zelk_library(zelk_app_placeholders SOURCES p.cpp);core/base=zelk_library(zelk_base SOURCES c.cpp)"
  "names of no source folder's target|pass||core/base=zelk_library(zelk_base SOURCES c.cpp LIBS Qt6::Core \${zelk_app_parts} zelk_test_support);tests/support=add_library(zelk_test_support STATIC t.cpp)"
  "the root links everything|pass||app/pages=zelk_library(zelk_nodes_page_wiring SOURCES w.cpp LIBS zelk_nodes_page zelk_connect_controller);features/nodes=zelk_library(zelk_nodes_page SOURCES p.cpp);features/connect=zelk_library(zelk_connect_controller SOURCES c.cpp)"
  "allowed link breach|pass|features/settings -> app/placeholders|features/settings=zelk_library(zelk_settings_screen SOURCES s.cpp LIBS zelk_app_placeholders);app/placeholders=zelk_library(zelk_app_placeholders SOURCES p.cpp)"
  "allowed link pair, either way|pass|features/nodes -> features/connect|features/connect=zelk_library(zelk_connect_models SOURCES a.cpp LIBS zelk_nodes_models)\nzelk_library(zelk_connect_controller SOURCES c.cpp);features/nodes=zelk_library(zelk_nodes_models SOURCES m.cpp)\nzelk_library(zelk_nodes_page SOURCES p.cpp LIBS zelk_connect_controller)"
  "allowed link but gone|fail|features/settings -> app/placeholders|features/settings=zelk_library(zelk_settings_screen SOURCES s.cpp LIBS zelk_base);core/base=zelk_library(zelk_base SOURCES c.cpp)"
)

# case | expect | allowed platform table entry | file=its text; ... ("\n" a new line)
platform_cases=(
  "a platform condition in a feature|fail||features/nodes/views/a.cpp=#ifdef Q_OS_WIN\nint a;\n#endif"
  "a condition that names no platform|pass||features/nodes/views/a.cpp=#if defined(ZELK_TRACE)\nint a;\n#endif\n// _WIN32 in a comment"
  "a continued condition|fail||features/nodes/views/a.cpp=#if defined(ZELK_TRACE) && \\\\\n    defined(_WIN32)\nint a;\n#endif"
  "a platform in an elif|fail||ui/widgets/a.h=#if defined(ZELK_TRACE)\n#elif defined(Q_OS_WIN)\n#endif"
  "the system layers|pass||platform/power/a.cpp=#ifdef _WIN32\n#endif;host/a.cpp=#if defined(Q_OS_LINUX)\n#endif;tests/platform/b.cpp=#ifdef __linux__\n#endif"
  "a win32 or a posix folder|pass||features/tray/win32/a.cpp=#ifdef _WIN32\n#endif;core/base/posix/b.h=#ifdef __linux__\n#endif"
  "a test follows its folder|fail||tests/features/nodes/a_test.cpp=#ifdef _WIN32\n#endif"
  "a composition root picks once|pass||core/storage/secure_storage.cpp=#ifdef _WIN32\n#include \"a.h\"\n#else\n#include \"b.h\"\n#endif"
  "a composition root picks twice|fail||core/storage/secure_storage.cpp=#ifdef _WIN32\n#endif\n#if defined(Q_OS_WIN)\n#endif"
  "allowed platform condition|pass|features/tray/a.cpp|features/tray/a.cpp=#ifdef Q_OS_WIN\n#endif"
  "allowed platform condition but gone|fail|features/tray/a.cpp|features/tray/a.cpp=int a;"
)

failures=0
tree=$work/tree
# Runs the checker on $tree with one table file and counts a verdict other
# than the case's.
judge() { # name expect option table
  printf '%s\n' "$4" >"$work/allowed"
  if out=$("$checker" "$3" "$work/allowed" "$tree" 2>&1); then got=pass; else got=fail; fi
  if [[ $got != "$2" ]]; then
    echo "FAILED: $1: expected $2, got $got"
    echo "$out"
    failures=$((failures + 1))
  fi
}

# Lays out $tree from "path=its text; ..." ("\n" a new line).
lay_out() {
  rm -rf "$tree"
  mkdir -p "$tree"
  local texts text
  IFS=';' read -ra texts <<<"$1"
  for text in "${texts[@]}"; do
    mkdir -p "$tree/$(dirname "${text%%=*}")"
    printf '%b\n' "${text#*=}" >"$tree/${text%%=*}"
  done
}

for entry in "${link_cases[@]}"; do
  IFS='|' read -r name expect allowed lists <<<"$entry"
  lay_out "$(sed -E 's#(^|;)([^=;]+)=#\1\2/CMakeLists.txt=#g' <<<"$lists")"
  judge "$name" "$expect" --allowed-links "$allowed"
done
for entry in "${cases[@]}"; do
  IFS='|' read -r name expect allowed edges <<<"$entry"
  rm -rf "$tree"
  mkdir -p "$tree"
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
  judge "$name" "$expect" --allowed "$allowed"
done
for entry in "${platform_cases[@]}"; do
  IFS='|' read -r name expect allowed files <<<"$entry"
  lay_out "$files"
  judge "$name" "$expect" --allowed-platform "$allowed"
done
if ((failures)); then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all $((${#cases[@]} + ${#link_cases[@]} + ${#platform_cases[@]})) cases passed"
