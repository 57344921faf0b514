#!/usr/bin/env bash
# Runs the real application under a virtual display and a private session
# bus. Modes:
#   smoke     start with temp data folders, wait for the page's probe (a
#             get_snapshot call made from the page through the bridge), take
#             a screenshot, quit with SIGTERM, expect exit status 0;
#   handover  start a first instance, launch a second one with a deep link,
#             expect the second to end at once with status 0 and the first's
#             page to drain the link through the resource-link commands;
#   paint     start with temp data folders, wait for the page's first paint
#             with content and print when it was (with KOVRA_TEST_BARE_PAGE
#             set: a bare page of the same size instead of the page);
#   walk      walk the page through its main routes in the light and the
#             dark theme, a screen capture of each (webkit-<page>-<theme>.png
#             in OUTPUT_DIR) and a check of what each showed (walk.json);
#   crash     once the page has painted, kill its web process (as a crash or
#             the kernel's out-of-memory killer would end it): the window
#             must load the page again in a new one (its start-up commands
#             come through the bridge a second time) and still quit cleanly.
# Usage: run_app.sh MODE BINARY OUTPUT_DIR (re-executes itself under
# xvfb-run and dbus-run-session).
set -euo pipefail
mode=$1 bin=$2 out=$3
if [ -z "${KOVRA_INSIDE_XVFB:-}" ]; then
  export KOVRA_INSIDE_XVFB=1
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "$0" "$@"
fi

mkdir -p "$out"
work=$(mktemp -d)
trap 'if [ -n "${pid:-}" ]; then kill -TERM "$pid" 2>/dev/null || true; fi; rm -rf "$work" 2>/dev/null || true' EXIT
mkdir -p "$work/data" "$work/run" "$work/xdg"
chmod 700 "$work/run"
export KOVRA_DATA_DIR="$work/data" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/xdg" \
  XDG_CONFIG_HOME="$work/xdg/config" XDG_CACHE_HOME="$work/xdg/cache" KOVRA_LOG=debug \
  NO_AT_BRIDGE=1
probe="$work/probe.json"
log="$out/$mode.log"

if [ "$mode" = walk ]; then
  rm -f "$out/walk.json" "$out"/webkit-*.png
  KOVRA_TEST_PAGE_WALK="$out" "$bin" > "$log" 2>&1 &
  pid=$!
  for _ in $(seq 1 1800); do
    [ -f "$out/walk.json" ] && break
    kill -0 "$pid" 2>/dev/null || { echo "the application ended early"; cat "$log"; exit 1; }
    sleep 0.1
  done
  [ -f "$out/walk.json" ] || { echo "the walk did not finish"; cat "$log"; exit 1; }
  python3 - "$out/walk.json" "$out" <<'PY'
import json, os, sys
steps = json.load(open(sys.argv[1]))
assert len(steps) == 22, len(steps)
for s in steps:
    assert "error" not in s, s
    name = "%s (%s)" % (s["route"], s["theme"])
    assert s["text"].strip(), name + " shows nothing"
    assert "Kovra" in s["text"] or "助手" in s["text"], name + ": " + s["text"][:200]
    assert not s["overflow_x"], name + " scrolls sideways"
backgrounds = {t: {s["background"] for s in steps if s["theme"] == t} for t in ("light", "dark")}
assert len(backgrounds["light"]) == 1 and len(backgrounds["dark"]) == 1, backgrounds
assert backgrounds["light"] != backgrounds["dark"], backgrounds
shots = sorted(f for f in os.listdir(sys.argv[2]) if f.startswith("webkit-") and f.endswith(".png"))
assert len(shots) == 22, shots
print("walked %d pages in two themes: %s" % (len(steps) // 2, ", ".join(sorted({s["route"] for s in steps}))))
PY
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  pid=
  [ "$status" -eq 0 ] || { echo "exit status $status"; cat "$log"; exit 1; }
  echo "ok: walk"
  exit 0
fi

if [ "$mode" = crash ]; then
  KOVRA_TEST_PAGE_PAINT="$probe" "$bin" > "$log" 2>&1 &
  pid=$!
  loads() { grep -c "command pending_resource_link ok" "$log" || true; }
  for _ in $(seq 1 600); do
    [ -f "$probe" ] && [ "$(loads)" -ge 1 ] && break
    kill -0 "$pid" 2>/dev/null || { echo "the application ended early"; cat "$log"; exit 1; }
    sleep 0.1
  done
  [ "$(loads)" -eq 1 ] || { echo "the page did not start once"; cat "$log"; exit 1; }
  web=$(pgrep -P "$pid" -f WebKitWebProcess) || {
    echo "no web process under the application"; exit 1; }
  kill -KILL $web
  for _ in $(seq 1 600); do
    [ "$(loads)" -ge 2 ] && break
    kill -0 "$pid" 2>/dev/null || { echo "the application ended with its page"; cat "$log"; exit 1; }
    sleep 0.1
  done
  [ "$(loads)" -ge 2 ] || { echo "the page was not loaded again"; cat "$log"; exit 1; }
  grep -q "the page's web process crashed; loading the page again" "$log"
  import -window root "$out/$mode.png"
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  pid=
  [ "$status" -eq 0 ] || { echo "exit status $status"; cat "$log"; exit 1; }
  echo "ok: the page came back after its web process crashed"
  exit 0
fi

if [ "$mode" = paint ]; then
  start=$(date +%s%N)
  KOVRA_TEST_PAGE_PAINT="$probe" "$bin" > "$log" 2>&1 &
  pid=$!
  for _ in $(seq 1 3000); do
    [ -f "$probe" ] && break
    kill -0 "$pid" 2>/dev/null || { echo "the application ended early"; cat "$log"; exit 1; }
    sleep 0.01
  done
  [ -f "$probe" ] || { echo "the page never painted"; cat "$log"; exit 1; }
  python3 - "$probe" "$start" <<'PY'
import json, sys
p = json.load(open(sys.argv[1]))
assert "error" not in p, p
print("first paint %.1f ms after navigation start, %.0f ms after process start"
      % (p["first_paint_ms"], p["first_paint_epoch_ms"] - int(sys.argv[2]) / 1e6))
PY
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  pid=
  [ "$status" -eq 0 ] || { echo "exit status $status"; cat "$log"; exit 1; }
  exit 0
fi

start=$(date +%s%N)
KOVRA_TEST_PAGE_PROBE="$probe" "$bin" > "$log" 2>&1 &
pid=$!
for _ in $(seq 1 300); do
  [ -f "$probe" ] && break
  kill -0 "$pid" 2>/dev/null || { echo "the application ended early"; cat "$log"; exit 1; }
  sleep 0.1
done
[ -f "$probe" ] || { echo "the page never answered the probe"; cat "$log"; exit 1; }
cp "$probe" "$out/$mode-probe.json"

python3 - "$probe" "$start" <<'PY'
import json, sys
p = json.load(open(sys.argv[1]))
assert "error" not in p, p
s = p["snapshot"]
assert s["signed_in"] is False and isinstance(s["version"], str), s
assert p["refused"]["code"] and p["refused"]["message"], p["refused"]
# The status bar shows what the snapshot brought through the bridge.
assert "账户未登录" in p["text"] and ("Kovra 助手 " + s["version"]) in p["text"], p["text"]
assert p["background"] not in ("", "rgba(0, 0, 0, 0)"), "the style sheet was not applied"
assert p["images_loaded"], "an image of the page did not load"
assert p["navigation_refused"] and p["new_window_refused"], "the view left the application's documents"
assert p["frame_refused"] not in (None, False), "a frame other than the top one was answered"
assert p["direct_refused"] not in (None, False), "a message around the bridge was answered"
assert p["clipboard_refused"], "a page script could write the clipboard"
print("frame: %s; around the bridge: %s" % (p["frame_refused"], p["direct_refused"]))
start_ms = int(sys.argv[2]) / 1e6
print("first paint %.0f ms after navigation start, %.0f ms after process start"
      % (p["first_paint_ms"], p["first_paint_epoch_ms"] - start_ms))
PY

if [ "$mode" = handover ]; then
  link='kovradesktop://v1/import?source=https%3A%2F%2Fexample.com%2Fpack'
  t0=$(date +%s%N)
  "$bin" "$link" > "$out/second.log" 2>&1 || { echo "second launch failed: $?"; cat "$out/second.log"; exit 1; }
  echo "second launch handed over in $(( ($(date +%s%N) - t0) / 1000000 )) ms"
  grep -q "handed over to the running instance" "$out/second.log"
  # The first instance's page drains the link: pending, dismiss, pending.
  for _ in $(seq 1 100); do
    grep -q "command dismiss_resource_link ok" "$log" && break
    sleep 0.1
  done
  grep -q "command dismiss_resource_link ok" "$log" || { echo "the link never reached the page"; cat "$log"; exit 1; }
  # A second launch without arguments only raises the window.
  "$bin" > "$out/third.log" 2>&1
  kill -0 "$pid"
fi

sleep 0.5
import -window root "$out/$mode.png"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || { echo "exit status $status"; cat "$log"; exit 1; }
grep -q "quitting with status 0" "$log"
echo "ok: $mode"
