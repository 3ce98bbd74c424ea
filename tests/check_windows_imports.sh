#!/usr/bin/env bash
# Cases for scripts/check-windows-imports: each lays out a small program
# folder of binaries made by the cross compiler (or a file that only bears a
# binary's name), lists what the package ships, and says whether the check
# passes it.
#
# Usage: tests/check_windows_imports.sh [checker]   (default: scripts/check-windows-imports)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
checker=$(realpath "${1:-$here/scripts/check-windows-imports}")
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-imports-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
cc=x86_64-w64-mingw32-gcc

# The parts the folders are made of: a program that imports only Windows'
# DLLs, a DLL of ours, and a program that imports it.
parts=$work/parts
mkdir -p "$parts"
printf 'int main(void) { return 0; }\n' >"$parts/plain.c"
printf '__declspec(dllexport) int helper(void) { return 1; }\n' >"$parts/helper.c"
printf 'int helper(void);\nint main(void) { return helper(); }\n' >"$parts/user.c"
"$cc" -o "$parts/plain.exe" "$parts/plain.c"
"$cc" -shared -o "$parts/libhelper.dll" "$parts/helper.c" -Wl,--out-implib,"$parts/libhelper.a"
"$cc" -o "$parts/user.exe" "$parts/user.c" -L"$parts" -lhelper
printf 'MZ, but nothing a loader could read\n' >"$parts/unreadable.exe"

# case | expect (pass/fail) | shipped names | file in the folder=its part, ...
cases=(
  "a program of Windows' DLLs|pass|Zelk.exe|Zelk.exe=plain.exe"
  "a DLL beside the program that imports it|pass|Zelk.exe libhelper.dll|Zelk.exe=user.exe, libhelper.dll=libhelper.dll"
  "an import the package lacks|fail|Zelk.exe|Zelk.exe=user.exe"
  "a DLL out of a program's sight|fail|Zelk.exe tools/run.exe libhelper.dll|Zelk.exe=plain.exe, tools/run.exe=user.exe, libhelper.dll=libhelper.dll"
  "a binary objdump cannot read|fail|Zelk.exe|Zelk.exe=unreadable.exe"
  "a binary the package does not ship|fail|Zelk.exe|Zelk.exe=plain.exe, test.exe=plain.exe"
  "a shipped binary that is missing|fail|Zelk.exe mihomo.exe|Zelk.exe=plain.exe"
)

failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name expect shipped files <<<"$entry"
  folder=$work/folder
  rm -rf "$folder"
  mkdir -p "$folder"
  IFS=',' read -ra pairs <<<"$files"
  for pair in "${pairs[@]}"; do
    pair=$(sed -E 's/^ +| +$//g' <<<"$pair")
    mkdir -p "$folder/$(dirname "${pair%%=*}")"
    cp "$parts/${pair#*=}" "$folder/${pair%%=*}"
  done
  read -ra names <<<"$shipped"
  if out=$("$checker" "$folder" "${names[@]}" 2>&1); then got=pass; else got=fail; fi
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
