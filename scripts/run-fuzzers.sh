#!/usr/bin/env bash
# Runs every fuzzer of a build tree for a bounded time. Seeds come from
# tests/fuzz/<name>.corpus (folders, one per line, relative to the repository;
# a line starting "testdata/" names a folder of the public conformance suites,
# found in $KOVRA_TESTDATA_DIR, else inside the repository, else beside it);
# new inputs go to a scratch folder, never into the seed folders, or, with
# FUZZ_CORPUS_DIR set, to <that folder>/<name>, kept for the next run along
# with any crashing input.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:?build dir}"
seconds="${FUZZ_SECONDS:-12}"
testdata="${KOVRA_TESTDATA_DIR:-}"
if [ -z "$testdata" ]; then
  for candidate in "$root/shared/testdata" "$root/../shared/testdata"; do
    if [ -d "$candidate" ]; then testdata="$candidate"; break; fi
  done
fi
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
status=0
# One fuzzer per core at a time (FUZZ_JOBS to change it); each is one process.
jobs="${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}"
run_one() {
  local fuzzer="$1" name="$2" out="$3"; shift 3
  if ! "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 -artifact_prefix="$out/$name-" "$out/$name" "$@" \
      >"$scratch/$name.log" 2>&1; then
    echo "fuzz: $name FAILED (inputs in $out)"; tail -n 40 "$scratch/$name.log"; return 1
  fi
}
running=0
for fuzzer in "$build"/tests/fuzz/*_fuzz; do
  [ -x "$fuzzer" ] || continue
  name="$(basename "$fuzzer" _fuzz)"
  seeds=()
  if [ -f "$root/tests/fuzz/$name.corpus" ]; then
    while IFS= read -r line; do
      case "$line" in
        testdata/*) dir="${testdata:+$testdata/${line#testdata/}}" ;;
        *) dir="$root/$line" ;;
      esac
      [ -n "$line" ] && [ -n "$dir" ] && [ -d "$dir" ] && seeds+=("$dir")
    done < "$root/tests/fuzz/$name.corpus"
  fi
  out="${FUZZ_CORPUS_DIR:-$scratch}"
  mkdir -p "$out/$name"
  echo "fuzz: $name for ${seconds}s"
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$fuzzer" "$name" "$out" "${seeds[@]}" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
