#!/usr/bin/env bash
# Runs the phases of `make test` one after another, each as a make target,
# and prints how long each took (wall clock and the CPU time of its
# processes) at the end, whether the run passed or stopped at a failure.
#   scripts/test-phases.sh MAKE "name:target" ...
set -uo pipefail
make_cmd="${1:?usage: test-phases.sh MAKE name:target ...}"
shift

# Each phase runs under scripts/phase-cpu.py, which counts the CPU time of
# every process the phase started, those whose parent ended first (a
# browser's renderers) included. Without python3, or where it cannot count,
# the shell's own count of its children stands in: it misses those.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
counter=()
if command -v python3 >/dev/null 2>&1; then counter=(python3 "$here/phase-cpu.py"); fi
phase_file=$(mktemp)

# Children's CPU seconds (user + system) so far, from the shell's `times`.
# `times` runs in this shell, not in a command substitution: a subshell would
# report its own children, which are none. The result goes to CPU_NOW.
cpu_file=$(mktemp)
trap 'rm -f "$cpu_file" "$phase_file"' EXIT
children_cpu() {
  times >"$cpu_file"
  CPU_NOW=$(awk 'NR == 2 {
    total = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); total += p[1] * 60 + p[2] }
    printf "%.1f", total
  }' "$cpu_file")
}

# The wall time a phase would take on two cores, from its wall and CPU time
# on N: its CPU time spread over two cores, plus the time it left the N cores
# idle (waits, a last long step). On two cores it is the wall time itself;
# measured on more it is an upper estimate, since a busy machine's cores
# spend more CPU time on the same work.
two_core_wall() {  # wall cpu cores
  awk -v w="$1" -v c="$2" -v n="$3" 'BEGIN {
    idle = w - c / n; if (idle < 0) idle = 0
    e = c / 2 + idle; if (e < w) e = w
    printf "%.0f", e
  }'
}

cores=$(nproc)
rows=()
estimate=0
status=0
total_start=$(date +%s.%N)
total_cpu=0
for phase in "$@"; do
  name="${phase%%:*}"
  target="${phase#*:}"
  start=$(date +%s.%N)
  children_cpu
  cpu_start=$CPU_NOW
  echo "== $name"
  : >"$phase_file"
  if [ ${#counter[@]} -gt 0 ]; then
    "${counter[@]}" "$phase_file" $make_cmd --no-print-directory "$target"
  else
    $make_cmd --no-print-directory "$target"
  fi
  rc=$?
  wall=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')
  children_cpu
  if [ -s "$phase_file" ]; then
    cpu=$(awk 'NR == 1 { printf "%.0f", $1 }' "$phase_file")
  else
    cpu=$(awk -v a="$cpu_start" -v b="$CPU_NOW" 'BEGIN { printf "%.0f", b - a }')
  fi
  total_cpu=$((total_cpu + cpu))
  result=ok
  [ $rc -eq 0 ] || { result=FAILED; status=$rc; }
  two=$(two_core_wall "$wall" "$cpu" "$cores")
  estimate=$((estimate + two))
  rows+=("$(printf '%-14s %7ss wall %8ss cpu %7ss on 2 cores  %s' "$name" "$wall" "$cpu" "$two" "$result")")
  [ $status -eq 0 ] || break
done
wall=$(awk -v a="$total_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')
cpu=$total_cpu

echo
echo "make test phases ($cores cores):"
printf '  %s\n' "${rows[@]}"
printf '  %-14s %7ss wall %8ss cpu %7ss on 2 cores\n' "total" "$wall" "$cpu" "$estimate"
echo "  estimated on 2 cores: $estimate s ($(awk -v e="$estimate" 'BEGIN { printf "%.0f", e / 60 }') min)"
exit $status
