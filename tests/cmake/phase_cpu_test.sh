#!/usr/bin/env bash
# scripts/phase-cpu.py counts the CPU time of a process whose parent ended
# before it (the shell's own count misses it), and ends with the command's
# status.
#   phase_cpu_test.sh SOURCE_DIR
set -uo pipefail
source_dir="${1:?usage: phase_cpu_test.sh SOURCE_DIR}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The command starts a child that leaves an orphan spending 0.5 s of CPU,
# waits for the orphan to finish, and ends with status 3.
cat >"$work/phase.sh" <<'SCRIPT'
done_file="$1"
( python3 -c '
import sys, time
start = time.process_time()
while time.process_time() - start < 0.5:
    pass
open(sys.argv[1], "w").close()
' "$done_file" & )
while [ ! -e "$done_file" ]; do sleep 0.05; done
sleep 0.2
exit 3
SCRIPT
python3 "$source_dir/scripts/phase-cpu.py" "$work/cpu" bash "$work/phase.sh" "$work/done"
status=$?
if [ "$status" -ne 3 ]; then echo "status $status, not the command's 3"; exit 1; fi
cpu="$(cat "$work/cpu")"
if ! awk -v c="$cpu" 'BEGIN { exit !(c >= 0.4) }'; then
  echo "counted ${cpu:-nothing} s, not the orphan's 0.5 s"; exit 1
fi
echo "counted $cpu s"
