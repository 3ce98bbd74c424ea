# Stage timing for the CI scripts (sourced). `stage <name> <command...>` runs a
# command as one stage and prints its wall time and the CPU time (user and
# system) of everything it ran, so a stage that grows shows long before the run
# hits CI's limit. Every stage also lands in ZELK_STAGE_LOG when that is set
# (one line: name, wall, user, sys, exit code, and what kept it from running,
# tab-separated), which scripts/ci-time reads.
#
# A stage that finds it cannot run here (a missing SDK, a switch that leaves
# it out) is not "ok": it calls `zelk_not_run <reason>` and returns 0, and its
# line reads NOT RUN with the reason, in the table and again in the run's
# last lines. A stage left out before it starts is recorded the same way by
# `zelk_stage_not_run <name> <reason>`.

zelk_run_start=${zelk_run_start:-$(date +%s.%N)}
zelk_stage_lines=()

# "1m2.5s" -> 62.5
zelk_seconds() { awk -v t="$1" 'BEGIN { split(t, p, /[ms]/); printf "%.1f", p[1] * 60 + p[2] }'; }

zelk_elapsed() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

zelk_clock() {
  awk -v t="$1" 'BEGIN { t = int(t + 0.5); printf "%dm%02ds", t / 60, t % 60 }'
}

# stage <name> <command...>: runs the command in a subshell of its own, whose
# children are exactly the stage's processes; returns the command's status.
stage() {
  local name=$1
  shift
  echo "== $name (at $(zelk_clock "$(zelk_elapsed "$zelk_run_start")") into the run)"
  local start out reason=""
  start=$(date +%s.%N)
  # The stage's reason for not running, if it gives one (zelk_not_run).
  local -x ZELK_STAGE_NOT_RUN
  ZELK_STAGE_NOT_RUN=$(mktemp "${TMPDIR:-/tmp}/zelk-not-run.XXXXXX")
  # The command writes to the real output (fd 3); the subshell then reports its
  # status and, through the `times` builtin, its own and its children's CPU.
  { out=$( ( "$@" >&3 3>&- && rc=0 || rc=$?; echo "$rc"; times ) ); } 3>&1
  local wall rc user sys self_u self_s kids_u kids_s
  wall=$(zelk_elapsed "$start")
  { read -r rc; read -r self_u self_s; read -r kids_u kids_s; } <<<"$out"
  user=$(awk -v a="$(zelk_seconds "$self_u")" -v b="$(zelk_seconds "$kids_u")" 'BEGIN { printf "%.1f", a + b }')
  sys=$(awk -v a="$(zelk_seconds "$self_s")" -v b="$(zelk_seconds "$kids_s")" 'BEGIN { printf "%.1f", a + b }')
  rc=${rc:-1}
  reason=$(paste -sd ';' "$ZELK_STAGE_NOT_RUN" | tr '\t' ' ')
  rm -f "$ZELK_STAGE_NOT_RUN"
  zelk_stage_record "$name" "$wall" "$user" "$sys" "$rc" "$reason"
  return "$rc"
}

# zelk_not_run <reason>, inside a stage: the stage could not do its work here
# (it still returns 0 when that is allowed, or fails when it is not).
zelk_not_run() {
  echo "NOT RUN: $*"
  [[ -z "${ZELK_STAGE_NOT_RUN:-}" ]] || printf '%s\n' "$*" >>"$ZELK_STAGE_NOT_RUN"
}

# zelk_not_run_unless_ci_could <cores> <reason>: as zelk_not_run, but in CI
# (ZELK_CI=1 or CI=true) on a machine of at least <cores> cores, where the run
# itself could have made what the stage lacks, the stage fails instead (as a
# missing tool fails a case in CI).
zelk_not_run_unless_ci_could() {
  if [[ "${ZELK_CI:-}" == 1 || "${CI:-}" == true ]] && (($(nproc) >= $1)); then
    echo "FAILED: $2; in CI a machine of $(nproc) cores (at least $1) makes it in the run, and runs this stage"
    return 1
  fi
  zelk_not_run "$2"
}

# zelk_stage_not_run <name> <reason>: a stage the run leaves out from the start.
zelk_stage_not_run() {
  zelk_stage_record "$1" 0.0 0.0 0.0 0 "$2"
}

# zelk_stage_join <file> <mark>: the stage lines another process logged (a
# chain's, the SDK's) join this run's table, each name followed by the mark.
# Returns 1 when one of them failed.
zelk_stage_join() {
  local name wall user sys rc reason failed=0
  while IFS=$'\t' read -r name wall user sys rc reason; do
    zelk_stage_lines+=("$(printf '%s\t%s\t%s\t%s\t%s\t%s' "$name $2" "$wall" "$user" "$sys" "$rc" "$reason")")
    [[ -z "${ZELK_STAGE_LOG:-}" ]] ||
      printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$wall" "$user" "$sys" "$rc" "$reason" >>"$ZELK_STAGE_LOG"
    [[ $rc == 0 ]] || failed=1
  done <"$1"
  return $failed
}

# ok, NOT RUN or FAILED, from a stage's exit code and its reason for not running.
zelk_verdict() {
  if [[ $1 != 0 ]]; then
    echo "FAILED ($1)"
  elif [[ -n ${2:-} ]]; then
    echo "NOT RUN"
  else
    echo ok
  fi
}

zelk_stage_record() {
  local name=$1 wall=$2 user=$3 sys=$4 rc=$5 reason=${6:-}
  local verdict
  verdict=$(zelk_verdict "$rc" "$reason")
  printf -- '-- %s: %ss wall, %ss user + %ss system CPU, %s%s\n' "$name" "$wall" "$user" "$sys" "$verdict" \
    "${reason:+: $reason}"
  zelk_stage_lines+=("$(printf '%s\t%s\t%s\t%s\t%s\t%s' "$name" "$wall" "$user" "$sys" "$rc" "$reason")")
  if [[ -n "${ZELK_STAGE_LOG:-}" ]]; then
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$wall" "$user" "$sys" "$rc" "$reason" >>"$ZELK_STAGE_LOG"
  fi
}

# The table of every stage so far and the whole run's wall time; then, as the
# run's last lines, every stage that did not run with its reason, and the
# verdict `$1` (the run's exit status, when given) with the count of them: a
# green run says in its last line what it left out.
zelk_stage_summary() {
  echo "== Stages (seconds)"
  printf '  %-46s %8s %8s %8s  %s\n' stage wall user system result
  local line name wall user sys rc reason not_run=() failed=0
  for line in "${zelk_stage_lines[@]}"; do
    IFS=$'\t' read -r name wall user sys rc reason <<<"$line"
    printf '  %-46s %8s %8s %8s  %s\n' "$name" "$wall" "$user" "$sys" "$(zelk_verdict "$rc" "$reason")"
    if [[ $rc != 0 ]]; then
      failed=$((failed + 1))
    elif [[ -n $reason ]]; then
      not_run+=("$name: $reason")
    fi
  done
  echo "  whole run: $(zelk_clock "$(zelk_elapsed "$zelk_run_start")") wall"
  if ((${#not_run[@]})); then
    echo "== NOT RUN: ${#not_run[@]} stage(s); nothing of theirs was tested in this run"
    printf '  %s\n' "${not_run[@]}"
  fi
  [[ -n ${1:-} ]] || return 0
  if [[ $1 != 0 ]]; then
    local what=FAILED
    ((failed == 0)) || what+=" ($failed stage(s) failed)"
    echo "== Result: $what${not_run[0]+, and ${#not_run[@]} stage(s) NOT RUN}"
  elif ((${#not_run[@]})); then
    echo "== Result: passed, but ${#not_run[@]} stage(s) NOT RUN (listed above)"
  else
    echo "== Result: passed, every stage ran"
  fi
}

# The cases of a ctest run from its output: one line per case, "name, pass,
# skip or fail, seconds" (tab-separated).
zelk_ctest_cases() {
  awk '
    match($0, /^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: /) {
      rest = substr($0, RLENGTH + 1)
      name = rest
      sub(/ .*/, "", name)
      verdict = (rest ~ / Passed +[0-9.]+ sec *$/) ? "pass" : (rest ~ /Skipped +[0-9.]+ sec *$/) ? "skip" : "fail"
      seconds = ""
      if (match(rest, /[0-9.]+ sec *$/)) { seconds = substr(rest, RSTART); sub(/ sec.*/, "", seconds) }
      printf "%s\t%s\t%s\n", name, verdict, seconds
    }' "$1"
}

# zelk_case_times <build dir> <ctest output> <ctest selection...>: the cases of
# the run, slowest first, each with its time, its limit (the case's ctest
# time-out) and the share of the limit it took. A case above a third of its
# limit is marked: in a quiet run that is one to look at before a busy machine
# pushes it over.
zelk_case_times() {
  local dir=$1 log=$2
  shift 2
  local limits
  limits=$(cd "$dir" && ctest --show-only=json-v1 "$@" |
    jq -r '.tests[] | [.name, ((.properties // [])[] | select(.name == "TIMEOUT") | .value)] | @tsv') || limits=
  echo "== Cases by time (limit: the case's time-out; * above a third of it)"
  printf '  %8s %7s %6s  %s\n' time limit share case
  awk -F'\t' '
    NR == FNR { limit[$1] = $2; next }
    {
      l = limit[$1]
      share = (l > 0 && $3 != "") ? $3 / l * 100 : -1
      printf "%s\t  %7ss %6s %5s%s  %s%s\n", ($3 == "" ? 0 : $3), $3, (l == "" ? "-" : l "s"),
        (share < 0 ? "-" : sprintf("%d%%", share)), (share > 100 / 3 ? "*" : " "), $1,
        ($2 == "pass" ? "" : $2 == "skip" ? "  (skipped)" : "  (failed)")
    }' <(printf '%s\n' "$limits") <(zelk_ctest_cases "$log") | sort -t$'\t' -k1,1 -g -r | cut -f2-
}

# zelk_ctest <run> <tree> <ctest arguments...>: ctest over the tree's cases
# from a test folder of the run's own, <tree>/Testing/runs/<run>, whose
# CTestTestfile.cmake names the tree. ctest writes its log (and its record of
# each case's time) below the folder it runs in, so runs side by side in one
# tree (the Linux tests beside the Windows program's cases under Wine) keep a
# log each, and each stage's skip list and failure digest come from its own
# run. The folder is printed by zelk_run_folder.
zelk_run_folder() { echo "$2/Testing/runs/$1"; }
zelk_ctest() {
  local run=$1 tree=$2
  shift 2
  local folder
  folder=$(zelk_run_folder "$run" "$tree")
  mkdir -p "$folder"
  printf 'subdirs("%s")\n' "$(cd "$tree" && pwd)" >"$folder/CTestTestfile.cmake"
  # A label or filter that selects no case fails the run (ctest exits 0 on
  # "No tests were found" outside script mode).
  (cd "$folder" && ctest --no-tests=error "$@")
}

# zelk_skipped_cases <folder> [what]: the cases of the last ctest run in the
# folder (a tree, or a run's folder of zelk_ctest) that skipped, each with the reason
# it gave (GTEST_SKIP's message; for a case run again in a child process, the
# child's), so that no skip passes a stage unseen. ctest counts a skip among
# the passes in its verdict line.
zelk_skipped_cases() {
  local log=$1/Testing/Temporary/LastTest.log what=${2:+ ($2)}
  [[ -f $log ]] || return 0
  awk -v what="$what" '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); reason = ""; taking = 0; next }
    # A case that ran again in a child prints the reason of the child inside
    # its own: the innermost one is kept.
    /: Skipped$/ { reason = ""; taking = 1; next }
    # A benchmark that cannot run here says why on a line of its own.
    /^skipped: / && reason == "" { reason = substr($0, 10) }
    taking && /^\[  SKIPPED \]/ { taking = 0 }
    taking && NF { reason = reason (reason == "" ? "" : " / ") $0 }
    /^Skip regular expression found in output/ {
      if (reason == "") reason = "(no reason given)"
      if (length(reason) > 300) reason = substr(reason, 1, 300) "..."
      lines[++count] = "  " name ": " reason
    }
    END {
      printf "== Skipped cases%s: %d\n", what, count
      for (i = 1; i <= count; ++i) print lines[i]
    }' "$log"
}
