#!/usr/bin/env bash
# Page start-up to first paint under Xvfb: starts the real application with
# fresh data folders RUNS times (default 5) through the smoke test's driver
# and reports each first paint, measured from the process start, and the
# median.
#   bash bench/page_startup.sh BUILD/src/desktop/kovra-desktop [RUNS]
set -euo pipefail
bin=${1:?usage: page_startup.sh KOVRA_DESKTOP_BINARY [RUNS]}
runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
samples=()
for i in $(seq 1 "$runs"); do
  line=$(bash "$here/../tests/shell/run_app.sh" smoke "$bin" "$out/run$i" | grep "^first paint")
  ms=$(sed -E 's/.* ([0-9]+) ms after process start/\1/' <<<"$line")
  echo "run $i: $line"
  samples+=("$ms")
done
median=$(printf '%s\n' "${samples[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
echo "page start-up to first paint: median ${median} ms after process start over ${runs} runs"
