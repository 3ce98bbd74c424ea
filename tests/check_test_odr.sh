#!/usr/bin/env bash
# Cases for scripts/check-test-odr: a fake merged tree of two programs, built
# like CI builds them (unity batches including test files by absolute path,
# tests/support reached through a relative include directory, -g1), with one
# name per case defined in both batches of a program.
#
# Usage: tests/check_test_odr.sh [checker]   (default: scripts/check-test-odr)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
checker=$(realpath "${1:-$here/scripts/check-test-odr}")
cxx=${CXX:-g++}
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-odr-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The checker counts files below its own checkout's tests/ as ours.
src=$work/src
mkdir -p "$src/scripts" "$src/tests/support" "$src/tests/alpha" "$src/build/tests"
cp "$checker" "$src/scripts/check-test-odr"

# case | expect (clash/quiet) | name the message shows | code for batch one | code for batch two
# Every case defines its own names; the files of both batches share one header.
cases=(
  "fixture members|clash|ServiceTest::SetUp()|struct ServiceTest : Base { void SetUp() override { value = 1; } };|struct ServiceTest : Base { void SetUp() override { value = 2; } };"
  "fixture class|clash|Fixture::check() const|class Fixture { public: virtual ~Fixture() = default; bool check() const { return true; } };|class Fixture { public: virtual ~Fixture() = default; bool check() const { return false; } };"
  "implicit members|clash|ImplicitTest::|struct ImplicitTest : Base { std::string name; };|struct ImplicitTest : Base { std::vector<int> list; int count = 2; };"
  "inline function, two headers|clash|zelk::test::writeFile(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&)|#include \"write_one.h\"|#include \"write_two.h\""
  "anonymous namespace|quiet|LocalTest|namespace { struct LocalTest : Base { void SetUp() override { value = 3; } }; }|namespace { struct LocalTest : Base { void SetUp() override { value = 4; } }; }"
  "shared header|quiet|SharedFixture|static SharedFixture shared; static int doubled = twice(1);|static SharedFixture shared; static int doubled = twice(2);"
  "library templates|quiet|std::vector|static std::vector<std::string> words{\"a\"};|static std::vector<std::string> words{\"b\", \"c\"};"
)
cat >"$src/tests/support/shared.h" <<'EOF'
#pragma once
#include <string>
#include <vector>
struct Base {
  virtual ~Base() = default;
  virtual void SetUp() {}
  int value = 0;
};
struct SharedFixture : Base {
  void SetUp() override { names.push_back("shared"); }
  std::vector<std::string> names;
};
template <typename T> T twice(T v) { return v + v; }
EOF
for n in one two; do
  cat >"$src/tests/support/write_$n.h" <<EOF
#pragma once
#include <string>
namespace zelk::test {
inline int writeFile(const std::string& path) { return int(path.size()) + ${#n}$([[ $n == one ]] && echo ' + 1'); }
}
EOF
done

# Each batch's test file holds one side of every case and uses what it defines,
# so the compiler emits it.
for side in 1 2; do
  file=$src/tests/alpha/side_${side}_tests.cpp
  echo '#include "shared.h"' >"$file"
  for i in "${!cases[@]}"; do
    IFS='|' read -r _ _ _ one two <<<"${cases[i]}"
    if ((side == 1)); then echo "$one"; else echo "$two"; fi >>"$file"
  done
  cat >>"$file" <<EOF
int use$side() {
  ServiceTest s; s.SetUp(); Fixture f; ImplicitTest i; LocalTest l; l.SetUp(); shared.SetUp();
  return s.value + f.check() + i.value + doubled + zelk::test::writeFile("x") + int(words.size());
}
EOF
done
# The first file alone makes a second program, of one batch.
for program in merged_alpha_tests merged_beta_tests; do
  for side in 1 2; do
    [[ $program == merged_alpha_tests || $side == 1 ]] || continue
    dir=$src/build/CMakeFiles/$program.dir/Unity
    mkdir -p "$dir"
    echo "#include \"$src/tests/alpha/side_${side}_tests.cpp\"" >"$dir/unity_${side}_cxx.cxx"
    (cd "$src/build" && "$cxx" -std=c++20 -g1 -I../tests/support -c "CMakeFiles/$program.dir/Unity/unity_${side}_cxx.cxx" \
      -o "CMakeFiles/$program.dir/Unity/unity_${side}_cxx.cxx.o")
  done
done
printf 'merged_alpha_tests: side_1_tests side_2_tests\n' >"$src/build/tests/merged_programs.txt"

failed=0
fail() { echo "FAIL: $*"; failed=1; }
set +e
output=$("$src/scripts/check-test-odr" "$src/build" 2>&1)
status=$?
set -e
((status == 1)) || fail "exit status $status with clashes, expected 1"
grep -q '^check-test-odr: merged_alpha_tests: ' <<<"$output" || fail "the message does not name the program"
for entry in "${cases[@]}"; do
  IFS='|' read -r name expect shown _ <<<"$entry"
  lines=$(grep -F -A2 "  $shown" <<<"$output" || true)
  if [[ $expect == clash ]]; then
    [[ -n $lines ]] || fail "$name: no clash reported for $shown"
    [[ -z $lines ]] || grep -q "    $src/tests/" <<<"$lines" || fail "$name: the places are not shown"
  else
    [[ -z $lines ]] || fail "$name: reported a clash for $shown"
  fi
done

# A program made of one batch cannot clash; a tree without the list is not set up.
printf 'merged_beta_tests: side_1_tests\n' >"$src/build/tests/merged_programs.txt"
"$src/scripts/check-test-odr" "$src/build" >/dev/null || fail "exit status $? for a clean tree, expected 0"
rm "$src/build/tests/merged_programs.txt"
set +e
"$src/scripts/check-test-odr" "$src/build" 2>/dev/null
status=$?
set -e
((status == 2)) || fail "exit status $status for a tree without merged programs, expected 2"

if ((failed)); then
  echo "--- checker output:"
  echo "$output"
  exit 1
fi
echo "check-test-odr: all cases pass"
