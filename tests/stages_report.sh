#!/usr/bin/env bash
# Cases for the run's report (scripts/stages.sh): what each stage's line and
# the run's last lines say of a stage that passed, failed or did not run, and
# that a ctest run selecting no case fails its stage.
#
# Usage: tests/stages_report.sh [stages.sh]   (default: scripts/stages.sh)
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
stages=$(realpath "${1:-$here/scripts/stages.sh}")
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-stages-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

# report <script>: the output and exit status of a run of stages made by the
# script, which ends with `zelk_stage_summary "$status"`.
report() {
  (
    unset ZELK_CI CI ZELK_STAGE_LOG
    export TMPDIR=$work
    cd "$work" || exit 1
    # shellcheck source=/dev/null
    source "$stages"
    status=0
    eval "$1"
  ) 2>&1
}
expect() { # name output pattern (grep -E), or "!pattern" for none
  local pattern=$3 negate=0
  [[ $pattern != !* ]] || { negate=1; pattern=${pattern#!}; }
  if grep -qE -- "$pattern" <<<"$2"; then ((negate == 0)) && return; else ((negate == 1)) && return; fi
  echo "FAILED: $1: the output $( ((negate)) && echo holds || echo lacks) /$pattern/"
  sed 's/^/    /' <<<"$2"
  failures=$((failures + 1))
}

# The stage bodies the rows run.
cat >"$work/bodies.sh" <<'EOF'
works() { echo working; }
breaks() { return 3; }
lacks_its_sdk() { zelk_not_run "no SDK here"; }
lacks_what_ci_makes() { zelk_not_run_unless_ci_could "$1" "no SDK here"; }
EOF

# case @ stages (one shell line; `status` gathers failures) @ what the output holds (patterns, ";" between)
cases=(
  "a stage that works is ok, and the run says every stage ran@stage One works || status=1; zelk_stage_summary \$status@^  One .* ok$;^== Result: passed, every stage ran$;!NOT RUN"
  "a stage that fails is FAILED@stage One breaks || status=1; zelk_stage_summary \$status@^-- One: .*FAILED \\(3\\)$;^  One .* FAILED \\(3\\)$;^== Result: FAILED"
  "a stage that cannot run is NOT RUN with its reason, not ok@stage Win lacks_its_sdk || status=1; zelk_stage_summary \$status@^NOT RUN: no SDK here$;^-- Win: .*NOT RUN: no SDK here$;^  Win .* NOT RUN$;!^  Win .* ok$;^== NOT RUN: 1 stage;^  Win: no SDK here$;^== Result: passed, but 1 stage\\(s\\) NOT RUN"
  "a stage left out from the start is NOT RUN with the switch@zelk_stage_not_run Lifetimes ZELK_SKIP_X=1; stage One works; zelk_stage_summary \$status@^  Lifetimes .* NOT RUN$;^  Lifetimes: ZELK_SKIP_X=1$;^== Result: passed, but 1 stage"
  "a failed run still lists what did not run@stage One breaks || status=1; stage Win lacks_its_sdk; zelk_stage_summary \$status@^  Win: no SDK here$;^== Result: FAILED.*1 stage\\(s\\) NOT RUN"
  "outside CI a stage CI could make is NOT RUN@stage Win lacks_what_ci_makes 1 || status=1; zelk_stage_summary \$status@^  Win .* NOT RUN$;^== Result: passed, but"
  "in CI a stage the machine could make fails@export ZELK_CI=1; stage Win lacks_what_ci_makes 1 || status=1; zelk_stage_summary \$status@^  Win .* FAILED \\(1\\)$;FAILED: no SDK here; in CI;^== Result: FAILED"
  "in CI on too few cores it is NOT RUN@export ZELK_CI=1; stage Win lacks_what_ci_makes 100000 || status=1; zelk_stage_summary \$status@^  Win .* NOT RUN$;^  Win: no SDK here$;^== Result: passed, but"
  "a chain's stages join the table with their verdicts@(export ZELK_STAGE_LOG=\$PWD/chain; stage Win lacks_its_sdk; stage One breaks); zelk_stage_join chain '(beside)' || status=1; zelk_stage_summary \$status@^  Win \\(beside\\) .* NOT RUN$;^  Win \\(beside\\): no SDK here$;^  One \\(beside\\) .* FAILED \\(3\\)$;^== Result: FAILED"
  "the stage log carries the reason@export ZELK_STAGE_LOG=\$PWD/log; stage Win lacks_its_sdk; stage One works; cat log@^Win([[:blank:]][0-9.]+){3}[[:blank:]]0[[:blank:]]no SDK here$;^One([[:blank:]][0-9.]+){3}[[:blank:]]0[[:blank:]]$"
)
for entry in "${cases[@]}"; do
  IFS='@' read -r name script patterns <<<"$entry"
  out=$(report "source bodies.sh; $script")
  IFS=';' read -ra wanted <<<"$patterns"
  for pattern in "${wanted[@]}"; do expect "$name" "$out" "$pattern"; done
done

# A tree of two cases, one labelled "unit", and ctest runs over it through
# zelk_ctest: a label or filter that selects nothing fails the stage.
mkdir -p "$work/tree"
cat >"$work/tree/CTestTestfile.cmake" <<'EOF'
add_test(first "/bin/true")
set_tests_properties(first PROPERTIES LABELS "unit")
add_test(second "/bin/true")
EOF
# case | ctest selection | expect (pass/fail)
selections=(
  "a label that selects a case|-L unit|pass"
  "a filter that selects a case|-R ^second\$|pass"
  "a label that selects nothing|-L drifted|fail"
  "a filter that selects nothing|-R ^renamed\$|fail"
  "an exclusion that leaves nothing|-E .|fail"
)
for entry in "${selections[@]}"; do
  IFS='|' read -r name selection expect <<<"$entry"
  if out=$(report "zelk_ctest run tree $selection"); then got=pass; else got=fail; fi
  if [[ $got != "$expect" ]]; then
    echo "FAILED: $name: expected $expect, got $got"
    sed 's/^/    /' <<<"$out"
    failures=$((failures + 1))
  fi
done

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all $((${#cases[@]} + ${#selections[@]})) cases passed"
