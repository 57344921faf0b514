#!/usr/bin/env bash
# Page start-up to first paint in the real WebKitGTK window under Xvfb: starts
# the application's probe build with fresh data folders RUNS times (default
# 5) showing the page, and as many times showing a bare page that loads a
# script and a style sheet of the same sizes, alternating; reports each
# first paint (from navigation start and from process start), the medians
# and the ratio page / bare page.
#   bash bench/page_startup.sh BUILD/tests/shell/kovra-desktop-probe [RUNS]
set -euo pipefail
bin=${1:?usage: page_startup.sh KOVRA_DESKTOP_PROBE_BINARY [RUNS]}
runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
page=() bare=() page_proc=() bare_proc=()
measure() {  # KIND RUN -> "NAV PROC"; the display's and bus's messages go to a log
  local line bare_page=
  [ "$1" = bare ] && bare_page=1
  line=$(KOVRA_TEST_BARE_PAGE=$bare_page bash "$here/../tests/shell/run_app.sh" paint "$bin" "$out/$1$2" \
           2>"$out/$1$2.err" | grep "^first paint") || { cat "$out/$1$2.err" >&2; return 1; }
  echo "run $2 ($1): $line" >&2
  sed -E 's/first paint ([0-9.]+) ms after navigation start, ([0-9]+) ms after process start/\1 \2/' <<<"$line"
}
for i in $(seq 1 "$runs"); do
  r=$(measure bare "$i"); read -r nav proc <<<"$r"; bare+=("$nav"); bare_proc+=("$proc")
  r=$(measure page "$i"); read -r nav proc <<<"$r"; page+=("$nav"); page_proc+=("$proc")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
p=$(median "${page[@]}") b=$(median "${bare[@]}")
pp=$(median "${page_proc[@]}") bp=$(median "${bare_proc[@]}")
awk -v p="$p" -v b="$b" -v pp="$pp" -v bp="$bp" -v n="$runs" 'BEGIN {
  printf "webkitgtk first paint: page %.1f ms, bare page of the same size %.1f ms after navigation start, ratio %.2f (%d runs)\n", p, b, p / b, n
  printf "webkitgtk first paint after process start: page %d ms, bare page %d ms, ratio %.2f\n", pp, bp, pp / bp
}'
