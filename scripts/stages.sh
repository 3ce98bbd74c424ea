# Stage timing for the CI scripts (sourced). `stage <name> <command...>` runs a
# command as one stage and prints its wall time and the CPU time (user and
# system) of everything it ran, so a stage that grows shows long before the run
# hits CI's limit. Every stage also lands in ZELK_STAGE_LOG when that is set
# (one line: name, wall, user, sys, exit code, tab-separated), which
# scripts/ci-time reads.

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
  local start out
  start=$(date +%s.%N)
  # The command writes to the real output (fd 3); the subshell then reports its
  # status and, through the `times` builtin, its own and its children's CPU.
  { out=$( ( "$@" >&3 3>&- && rc=0 || rc=$?; echo "$rc"; times ) ); } 3>&1
  local wall rc user sys self_u self_s kids_u kids_s
  wall=$(zelk_elapsed "$start")
  { read -r rc; read -r self_u self_s; read -r kids_u kids_s; } <<<"$out"
  user=$(awk -v a="$(zelk_seconds "$self_u")" -v b="$(zelk_seconds "$kids_u")" 'BEGIN { printf "%.1f", a + b }')
  sys=$(awk -v a="$(zelk_seconds "$self_s")" -v b="$(zelk_seconds "$kids_s")" 'BEGIN { printf "%.1f", a + b }')
  rc=${rc:-1}
  zelk_stage_record "$name" "$wall" "$user" "$sys" "$rc"
  return "$rc"
}

zelk_stage_record() {
  local name=$1 wall=$2 user=$3 sys=$4 rc=$5
  local verdict=ok
  ((rc == 0)) || verdict="FAILED ($rc)"
  printf -- '-- %s: %ss wall, %ss user + %ss system CPU, %s\n' "$name" "$wall" "$user" "$sys" "$verdict"
  zelk_stage_lines+=("$(printf '%s\t%s\t%s\t%s\t%s' "$name" "$wall" "$user" "$sys" "$rc")")
  if [[ -n "${ZELK_STAGE_LOG:-}" ]]; then
    printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$wall" "$user" "$sys" "$rc" >>"$ZELK_STAGE_LOG"
  fi
}

# The table of every stage so far, and the whole run's wall time.
zelk_stage_summary() {
  echo "== Stages (seconds)"
  printf '  %-46s %8s %8s %8s  %s\n' stage wall user system result
  local line name wall user sys rc
  for line in "${zelk_stage_lines[@]}"; do
    IFS=$'\t' read -r name wall user sys rc <<<"$line"
    printf '  %-46s %8s %8s %8s  %s\n' "$name" "$wall" "$user" "$sys" "$([[ $rc == 0 ]] && echo ok || echo "FAILED ($rc)")"
  done
  echo "  whole run: $(zelk_clock "$(zelk_elapsed "$zelk_run_start")") wall"
}
