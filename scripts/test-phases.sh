#!/usr/bin/env bash
# Runs the phases of `make test` one after another, each as a make target,
# and prints how long each took (wall clock and the CPU time of its
# processes) at the end, whether the run passed or stopped at a failure.
#   scripts/test-phases.sh MAKE "name:target" ...
set -uo pipefail
make_cmd="${1:?usage: test-phases.sh MAKE name:target ...}"
shift

# Children's CPU seconds (user + system) so far, from the shell's `times`.
# `times` runs in this shell, not in a command substitution: a subshell would
# report its own children, which are none. The result goes to CPU_NOW.
cpu_file=$(mktemp)
trap 'rm -f "$cpu_file"' EXIT
children_cpu() {
  times >"$cpu_file"
  CPU_NOW=$(awk 'NR == 2 {
    total = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); total += p[1] * 60 + p[2] }
    printf "%.1f", total
  }' "$cpu_file")
}

rows=()
status=0
total_start=$(date +%s.%N)
children_cpu
total_cpu_start=$CPU_NOW
for phase in "$@"; do
  name="${phase%%:*}"
  target="${phase#*:}"
  start=$(date +%s.%N)
  children_cpu
  cpu_start=$CPU_NOW
  echo "== $name"
  $make_cmd --no-print-directory "$target"
  rc=$?
  wall=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')
  children_cpu
  cpu=$(awk -v a="$cpu_start" -v b="$CPU_NOW" 'BEGIN { printf "%.0f", b - a }')
  result=ok
  [ $rc -eq 0 ] || { result=FAILED; status=$rc; }
  rows+=("$(printf '%-14s %7ss wall %8ss cpu  %s' "$name" "$wall" "$cpu" "$result")")
  [ $status -eq 0 ] || break
done
wall=$(awk -v a="$total_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')
children_cpu
cpu=$(awk -v a="$total_cpu_start" -v b="$CPU_NOW" 'BEGIN { printf "%.0f", b - a }')

echo
echo "make test phases ($(nproc) cores):"
printf '  %s\n' "${rows[@]}"
printf '  %-14s %7ss wall %8ss cpu\n' "total" "$wall" "$cpu"
exit $status
