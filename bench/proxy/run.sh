#!/usr/bin/env bash
# The local proxy beside nginx, in one run, in front of the same loopback
# upstream (an nginx of its own answering from memory), loaded by wrk.
# nginx runs twice: with as many workers as the proxy has loop threads, and
# with its usual `worker_processes auto`. Every figure is printed with both
# nginx's beside it, and the machine's load average at the time; given an
# older build of the proxy as well, its figures from the same run go beside
# them too.
#
#   bash bench/proxy/run.sh PATH/TO/kovra_proxy_serve [SECONDS] [PATH/TO/older/kovra_proxy_serve]
#
# The servers under test share the cores of BENCH_SERVER_CPUS (default 2,3),
# the upstream has BENCH_UPSTREAM_CPUS (default 4,5) and wrk BENCH_WRK_CPUS
# (default 6-9), so that the load generator takes no time from the servers.
# KOVRA_PROXY_LOOPS sets the proxy's loop threads (default 2).
#
# Then request bodies of 1, 16, 64 and 256 KiB shaped as coding tools send
# them (a conversation of messages), at BENCH_BODY_CONNECTIONS (default 8):
# CPU per answer as a ratio to each nginx's, and the system calls and reads
# per answer under `strace -c` (a run of its own, so that tracing costs no
# figure above). BENCH_PARTS=bodies runs only these. Each body size is
# measured in BENCH_ROUNDS rounds (default 5), the fronts in a rotated
# order each round; the CPU figures are the rounds' medians.
#
# The proxy's usage writer is watched over the whole run: its thread's
# share of the proxy's CPU, and the usage rows lost (a full queue, a failed
# write), from the proxy's log.
set -euo pipefail

serve="${1:?usage: run.sh PATH/TO/kovra_proxy_serve [SECONDS] [OLDER_SERVE]}"
secs="${2:-5}"
older="${3:-}"
for tool in nginx wrk curl taskset strace python3; do
  command -v "$tool" >/dev/null || { echo "proxy bench: $tool is missing (scripts/setup.sh installs it)"; exit 1; }
done
nginx_bin="$(command -v nginx)"
server_cpus="${BENCH_SERVER_CPUS:-2,3}"
upstream_cpus="${BENCH_UPSTREAM_CPUS:-4,5}"
wrk_cpus="${BENCH_WRK_CPUS:-6-9}"
loops="${KOVRA_PROXY_LOOPS:-2}"
parts="${BENCH_PARTS:-all}"
body_connections="${BENCH_BODY_CONNECTIONS:-8}"
rounds="${BENCH_ROUNDS:-5}"
export KOVRA_PROXY_LOOPS="$loops"
# wrk gets one thread per core it has, and never more than connections.
wrk_cores="$(taskset -c "$wrk_cpus" nproc)"

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
up_port="$(free_port)"
token="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"

# Every reply has an id of its own, as real providers give them: each usage
# row is then a row of its own, not an update of one row over and over.
chat='{"id":"chatcmpl-$request_id","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"Hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":2}}'
sse='data: {"type":"response.created","response":{"id":"resp_$request_id"}}\n\ndata: {"type":"response.completed","response":{"id":"resp_$request_id","usage":{"input_tokens":5,"output_tokens":2}}}\n\n'

# nginx_conf NAME WORKERS BODY: an nginx with its files in $work/NAME.
nginx_conf() {
  mkdir -p "$work/$1"
  cat >"$work/$1/nginx.conf" <<CONF
worker_processes $2;
daemon off;
pid $work/$1/nginx.pid;
error_log $work/$1/error.log crit;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/$1/body;
  proxy_temp_path $work/$1/proxy;
  fastcgi_temp_path $work/$1/fastcgi;
  uwsgi_temp_path $work/$1/uwsgi;
  scgi_temp_path $work/$1/scgi;
  keepalive_requests 1000000;
  # Bodies up to the largest measured are held in memory, not in a file.
  client_body_buffer_size 512k;
  client_max_body_size 8m;
  $3
}
CONF
}
# One upstream worker per core it has: nginx's `auto` counts every core of
# the machine, and with many workers on two cores, which of them took a
# front's connections (a matter of timing at the start) decided how often
# the front's writes found its worker asleep and had to wake it.
upstream_workers="$(taskset -c "$upstream_cpus" nproc)"
nginx_conf upstream "$upstream_workers" "
  server {
    listen 127.0.0.1:$up_port;
    location = /v1/chat/completions { default_type application/json; return 200 '$chat'; }
    location = /sse/v1/responses { default_type text/event-stream; return 200 '$sse'; }
  }"
taskset -c "$upstream_cpus" "$nginx_bin" -c "$work/upstream/nginx.conf" -p "$work/upstream" & pids+=($!)

# start_nginx NAME WORKERS: a front nginx passing through to the upstream;
# sets NAME_port and NAME_pid (its master).
start_nginx() {
  local port
  port="$(free_port)"
  nginx_conf "$1" "$2" "
  upstream up { server 127.0.0.1:$up_port; keepalive 64; }
  server {
    listen 127.0.0.1:$port;
    location /opencode/v1/ { proxy_pass http://up/v1/; proxy_http_version 1.1; proxy_set_header Connection \"\"; }
    location /codex/v1/ { proxy_pass http://up/sse/v1/; proxy_http_version 1.1; proxy_set_header Connection \"\";
                          proxy_buffering off; }
  }"
  taskset -c "$server_cpus" "$nginx_bin" -c "$work/$1/nginx.conf" -p "$work/$1" &
  pids+=($!)
  printf -v "$1_pid" '%s' "$!"
  printf -v "$1_port" '%s' "$port"
}

# start_proxy NAME BINARY: the proxy in the background, fed by a pipe it
# stops on; sets NAME_port and NAME_pid.
start_proxy() {
  mkdir -p "$work/$1.usage"
  mkfifo "$work/$1.in"
  taskset -c "$server_cpus" "$2" "http://127.0.0.1:$up_port" "$token" "$work/$1.usage" <"$work/$1.in" \
    >"$work/$1.port" 2>"$work/$1.log" &
  pids+=($!)
  printf -v "$1_pid" '%s' "$!"
  exec {fd}>"$work/$1.in"
  for _ in $(seq 100); do [ -s "$work/$1.port" ] && break; sleep 0.1; done
  printf -v "$1_port" '%s' "$(head -1 "$work/$1.port")"
}
start_proxy kovra "$serve"
proxies=(kovra)
if [ -n "$older" ]; then
  start_proxy older "$older"
  proxies+=(older)
fi
start_nginx nginxn "$loops"
start_nginx nginxauto auto
nginxes=(nginxn nginxauto)
fronts=("${proxies[@]}" "${nginxes[@]}")
for port in "$up_port" "$nginxn_port" "$nginxauto_port"; do
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
done

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = os.getenv("BENCH_BODY")
local file = os.getenv("BENCH_BODY_FILE")
if file and file ~= "" then
  local f = io.open(file, "rb")
  wrk.body = f:read("*a")
  f:close()
end
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_TOKEN")

-- Requests slower than 1 s: the share of the recorded latencies above it,
-- found by bisecting the percentiles.
done = function(summary, latency, requests)
  local over = 0
  if latency.max > 1000000 then
    local lo, hi = 0, 100
    for _ = 1, 60 do
      local mid = (lo + hi) / 2
      if latency:percentile(mid) > 1000000 then hi = mid else lo = mid end
    end
    over = math.floor(summary.requests * (100 - lo) / 100 + 0.5)
  end
  io.write(string.format("Over 1 s: %d\n", over))
end
LUA
chat_body='{"model":"x","messages":[{"role":"user","content":"hi"}]}'
claude_body='{"model":"x","max_tokens":16,"messages":[{"role":"user","content":"hi"}]}'
responses_body='{"model":"x","input":"hi"}'

# The CPU ticks of a front: the proxy's process with all its threads, or an
# nginx's master and workers.
cpu_ticks() {
  local pid="$1" all="$1" t=0 p
  all="$all $(pgrep -P "$pid" | tr '\n' ' ')"
  for p in $all; do t=$(( t + $(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0) )); done
  echo "$t"
}
ticks_per_s="$(getconf CLK_TCK)"

# wrk URL CONNECTIONS BODY SECONDS: wrk's report; a BODY of "@FILE" is
# that file's bytes.
run_wrk() {
  local threads=$(( $2 < wrk_cores ? $2 : wrk_cores )) body="$3" file=""
  if [ "${body:0:1}" = "@" ]; then file="${body:1}"; body=""; fi
  BENCH_BODY="$body" BENCH_BODY_FILE="$file" BENCH_TOKEN="$token" taskset -c "$wrk_cpus" \
    wrk -t "$threads" -c "$2" -d "${4}s" --timeout 10s --latency -s "$work/post.lua" "$1" 2>&1
}
# load URL CONNECTIONS BODY PID: wrk's report, then "CPU ticks: N" of PID
# over the run. wrk waits up to 10 s for an answer, so that slow answers are
# measured rather than dropped.
load() {
  local before after out
  before="$(cpu_ticks "$4")"
  out="$(run_wrk "$1" "$2" "$3" "$secs")"
  after="$(cpu_ticks "$4")"
  printf '%s\nCPU ticks: %s\n' "$out" "$(( after - before ))"
}
# traced URL CONNECTIONS BODY PID: wrk's report of a 2 s run under
# `strace -c -f` of PID and its children, then "Calls: N" (every system
# call) and "Reads: N" (read, readv, recvfrom, recvmsg) over the run.
traced() {
  local out trace="$work/strace.$RANDOM" args=() p spid
  for p in "$4" $(pgrep -P "$4" | tr '\n' ' '); do args+=(-p "$p"); done
  strace -c -f -qq -o "$trace" "${args[@]}" 2>/dev/null &
  spid=$!
  sleep 0.5
  out="$(run_wrk "$1" "$2" "$3" 2)"
  kill -INT "$spid" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
  printf '%s\n' "$out"
  awk '$NF == "total" { print "Calls: " $4 }
       $NF == "read" || $NF == "readv" || $NF == "recvfrom" || $NF == "recvmsg" { r += $4 }
       END { print "Reads: " r + 0 }' "$trace"
}
# Microseconds from wrk's "123.45us" / "1.20ms" / "2.00s".
us() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else if (v ~ /s$/) print n * 1000000; else print n }'; }
pct() { us "$(awk -v q="$2" '$1 == q { print $2 }' <<<"$1")"; }
p50() { pct "$1" "50%"; }
p99() { pct "$1" "99%"; }
total() { awk '/requests in/ { print $1 }' <<<"$1"; }
non2xx() { awk '/Non-2xx/ { s += $5 } END { print s + 0 }' <<<"$1"; }
ticks() { awk '/^CPU ticks:/ { print $3 }' <<<"$1"; }
# Connections refused or cut, and answers not given within 10 s, as wrk
# counts them.
socket_errors() { awk '/Socket errors/ { gsub(",", ""); s += $4 + $6 + $8 } END { print s + 0 }' <<<"$1"; }
timeouts() { awk '/Socket errors/ { gsub(",", ""); s += $10 } END { print s + 0 }' <<<"$1"; }
ok() { echo $(( $(total "$1") - $(non2xx "$1") )); }
refused() { echo $(( $(non2xx "$1") + $(socket_errors "$1") )); }
over1s() { echo $(( $(awk '/^Over 1 s:/ { print $4 }' <<<"$1") + $(timeouts "$1") )); }
ok_rps() { awk -v n="$(ok "$1")" -v s="$secs" 'BEGIN { printf "%.0f", n / s }'; }
# 2xx answers per CPU-second, and CPU microseconds per 2xx answer.
per_cpu_s() { awk -v n="$(ok "$1")" -v t="$(ticks "$1")" -v hz="$ticks_per_s" 'BEGIN { if (t == 0) print "-"; else printf "%.0f", n * hz / t }'; }
cpu_per_reply() { awk -v n="$(ok "$1")" -v t="$(ticks "$1")" -v hz="$ticks_per_s" 'BEGIN { if (n == 0) print "-"; else printf "%.1f", t / hz * 1e6 / n }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2fx", a / b }'; }
# System calls and reads per 2xx answer of a traced run.
per_ok() { awk -v n="$(ok "$1")" -v c="$(awk -v k="$2" '$1 == k { print $2 }' <<<"$1")" 'BEGIN { if (n == 0 || c == "") print "-"; else printf "%.1f", c / n }'; }
calls_per_reply() { per_ok "$1" "Calls:"; }
reads_per_reply() { per_ok "$1" "Reads:"; }
load_avg() { cut -d' ' -f1 /proc/loadavg; }
# The usage writer's thread ("kovra-usage") of a proxy: its CPU ticks over
# the process's, as a percentage, since the proxy started.
writer_share() {
  local pid; pid="$(pid_of "$1")"
  local all=0 writer=0 task ticks
  for task in /proc/"$pid"/task/*; do
    ticks="$(awk '{ print $14 + $15 }' "$task/stat" 2>/dev/null || echo 0)"
    all=$(( all + ticks ))
    [ "$(cat "$task/comm" 2>/dev/null)" = kovra-usage ] && writer=$(( writer + ticks ))
  done
  awk -v w="$writer" -v a="$all" 'BEGIN { if (a == 0 || w == 0) print "-"; else printf "%.1f%%\n", 100 * w / a }'
}
# Usage rows a proxy's log says were lost: to a full queue or a failed write.
rows_lost() {
  awk '/usage rows lost, the queue was full:|usage rows not written:/ { s += $NF } END { print s + 0 }' "$work/$1.log"
}

pid_of() { local pid="${1}_pid"; echo "${!pid}"; }
url_of() { local port="${1}_port"; echo "http://127.0.0.1:${!port}/${2:-opencode/v1/chat/completions}"; }

header=(figure kovra)
[ -n "$older" ] && header+=("kovra before")
header+=("nginx x$loops" "nginx auto" load)
printf '%-44s' "${header[0]}"; printf ' %13s' "${header[@]:1}"; echo
echo "(servers on cores $server_cpus, upstream on $upstream_cpus, wrk on $wrk_cpus with up to $wrk_cores threads," \
  "$secs s a run; uptime: $(uptime | sed 's/.*load/load/'))"
# row FIGURE VALUE...: the proxies' values, then nginx's, then the load.
row() { printf '%-44s' "$1"; shift; printf ' %13s' "$@" "$(load_avg)"; echo; }

# The upstream's own median at one connection, which the fronts add to.
direct_run="$(load "http://127.0.0.1:$up_port/v1/chat/completions" 1 "$chat_body" "$$")"
base="$(p50 "$direct_run")"
added() { awk -v a="$(p50 "$1")" -v b="$base" 'BEGIN { print a - b }'; }

# scenario NAME PROXY_PATH BODY: every figure at 1, 50 and 200 connections.
# nginx passes a Chat Completions request through in every scenario (it
# converts nothing): its figures are the same run's, beside the proxy's.
declare -A nginx_runs=()
scenario() {
  local title="$1" path="$2" body="$3" c name
  echo
  echo "$title"
  for c in 1 50 200; do
    declare -A r=()
    for name in "${proxies[@]}"; do r[$name]="$(load "$(url_of "$name" "$path")" "$c" "$body" "$(pid_of "$name")")"; done
    for name in "${nginxes[@]}"; do
      if [ -z "${nginx_runs[$name.$c]:-}" ]; then
        nginx_runs[$name.$c]="$(load "$(url_of "$name")" "$c" "$chat_body" "$(pid_of "$name")")"
      fi
      r[$name]="${nginx_runs[$name.$c]}"
    done
    # of FUNCTION: its figure for each front, in the table's order.
    of() { local f="$1" n; for n in "${fronts[@]}"; do echo "$("$f" "${r[$n]}")"; done; }
    cpu_vs() {
      local n
      for n in "${fronts[@]}"; do echo "$(ratio "$(cpu_per_reply "${r[$n]}")" "$(cpu_per_reply "${r[$1]}")")"; done
    }
    [ "$c" = 1 ] && row "  added p50 at 1 connection (us)" $(of added)
    row "  2xx answers/s at $c" $(of ok_rps)
    row "  refused (non-2xx, closed, cut) at $c" $(of refused)
    row "  over 1 s (or unanswered in 10 s) at $c" $(of over1s)
    row "  p50 at $c (us)" $(of p50)
    row "  p99 at $c (us)" $(of p99)
    row "  2xx answers per CPU-second at $c" $(of per_cpu_s)
    row "  CPU per 2xx answer at $c (us)" $(of cpu_per_reply)
    row "  CPU per answer vs nginx x$loops at $c" $(cpu_vs nginxn)
    row "  CPU per answer vs nginx auto at $c" $(cpu_vs nginxauto)
  done
}
if [ "$parts" = all ]; then
scenario "passing Chat Completions through" opencode/v1/chat/completions "$chat_body"
scenario "converting Anthropic Messages to Chat Completions" claude/v1/messages "$claude_body"
scenario "converting Responses to Chat Completions" opencode/v1/responses "$responses_body"
fi

# Conversations of about 1, 16, 64 and 256 KiB as a coding tool sends them:
# a system prompt, then turns of prose and code (quotes, tabs, line ends,
# some text beyond ASCII), the last one the user's; in Chat Completions form
# and in Anthropic Messages form.
python3 - "$work" <<'PY'
import json, random, sys
work = sys.argv[1]
rng = random.Random(7)
words = ("the function returns a value when the request body is read from the socket and parsed "
         "into messages for the model so that each tool call carries its arguments back").split()
def prose(n):
    out, size = [], 0
    while size < n:
        r = rng.random()
        if r < 0.25:
            line = '    if (name == "' + rng.choice(words) + '") {\n\treturn read(fd, buffer, size);\n    }'
        elif r < 0.3:
            line = "Naïve café résumé — " + " ".join(rng.choice(words) for _ in range(6))
        else:
            line = " ".join(rng.choice(words) for _ in range(14)) + "."
        out.append(line)
        size += len(line) + 1
    return "\n".join(out)[:n]
for kib in (1, 16, 64, 256):
    target = kib * 1024
    turns = max(2, kib // 4) // 2 * 2
    each = max(40, (target - 300) // (turns + 1))
    system = prose(each)
    turn = [{"role": "user" if i % 2 == 0 else "assistant", "content": prose(each)} for i in range(turns - 1)]
    def chat(last):
        return {"model": "x", "messages": [{"role": "system", "content": system}] + turn +
                [{"role": "user", "content": last}]}
    def claude(last):
        return {"model": "x", "max_tokens": 16, "system": system, "messages": turn + [{"role": "user", "content": last}]}
    for name, shape in (("chat", chat), ("claude", claude)):
        last = prose(each)
        body = json.dumps(shape(last), ensure_ascii=False, separators=(",", ":"))
        over = len(body.encode()) - target
        if over > 0:
            last = last[: max(1, len(last) - over)]
        body = json.dumps(shape(last), ensure_ascii=False, separators=(",", ":"))
        with open(f"{work}/{name}-{kib}.json", "w", encoding="utf-8") as f:
            f.write(body)
PY

# median V...: the middle value (the lower of the two middle ones).
median() { printf '%s\n' "$@" | grep -v '^-$' | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print v[int((NR + 1) / 2)] }'; }
# rotated N NAME...: the names, starting at the N-th (from 0), wrapping.
rotated() { local n="$1" i; shift; local a=("$@"); for i in "${!a[@]}"; do echo "${a[$(( (i + n) % ${#a[@]} ))]}"; done; }

# bodies TITLE PROXY_PATH FORM: CPU, system calls and reads per answer at
# each body size, medians of the rounds; nginx passes the Chat Completions
# body of the same size through.
bodies() {
  local title="$1" path="$2" form="$3" kib name n round c="$body_connections"
  echo
  echo "$title, $c connections, medians of $rounds rotated rounds"
  for kib in 1 16 64 256; do
    declare -A cpu=() vs=() vsauto=() rps=() bad=() t=()
    for (( round = 0; round < rounds; round++ )); do
      declare -A r=()
      for name in $(rotated "$round" "${fronts[@]}"); do
        if [[ " ${proxies[*]} " == *" $name "* ]]; then
          r[$name]="$(load "$(url_of "$name" "$path")" "$c" "@$work/$form-$kib.json" "$(pid_of "$name")")"
        else
          r[$name]="$(load "$(url_of "$name")" "$c" "@$work/chat-$kib.json" "$(pid_of "$name")")"
        fi
      done
      for n in "${fronts[@]}"; do
        cpu[$n]+=" $(cpu_per_reply "${r[$n]}")"
        vs[$n]+=" $(ratio "$(cpu_per_reply "${r[$n]}")" "$(cpu_per_reply "${r[nginxn]}")" | tr -d x)"
        vsauto[$n]+=" $(ratio "$(cpu_per_reply "${r[$n]}")" "$(cpu_per_reply "${r[nginxauto]}")" | tr -d x)"
        rps[$n]+=" $(ok_rps "${r[$n]}")"
        bad[$n]="$(( ${bad[$n]:-0} + $(refused "${r[$n]}") + $(over1s "${r[$n]}") ))"
      done
    done
    for name in "${nginxes[@]}"; do
      if [ -z "${nginx_runs[$name.traced$kib]:-}" ]; then
        nginx_runs[$name.traced$kib]="$(traced "$(url_of "$name")" "$c" "@$work/chat-$kib.json" "$(pid_of "$name")")"
      fi
      t[$name]="${nginx_runs[$name.traced$kib]}"
    done
    for name in "${proxies[@]}"; do
      t[$name]="$(traced "$(url_of "$name" "$path")" "$c" "@$work/$form-$kib.json" "$(pid_of "$name")")"
    done
    med() { local -n from="$1"; local n; for n in "${fronts[@]}"; do echo "$(median ${from[$n]})"; done; }
    med_x() { local v; for v in $(med "$1"); do [ "$v" = - ] && echo - || echo "${v}x"; done; }
    traced_of() { local f="$1" n; for n in "${fronts[@]}"; do echo "$("$f" "${t[$n]}")"; done; }
    row "  ${kib} KiB: 2xx answers/s" $(med rps)
    row "  ${kib} KiB: refused or over 1 s, all rounds" $(for n in "${fronts[@]}"; do echo "${bad[$n]}"; done)
    row "  ${kib} KiB: CPU per 2xx answer (us)" $(med cpu)
    row "  ${kib} KiB: CPU per answer vs nginx x$loops" $(med_x vs)
    row "  ${kib} KiB: CPU per answer vs nginx auto" $(med_x vsauto)
    row "  ${kib} KiB: system calls per answer" $(traced_of calls_per_reply)
    row "  ${kib} KiB: reads per answer" $(traced_of reads_per_reply)
  done
}
bodies "conversations passed through (Chat Completions)" opencode/v1/chat/completions chat
bodies "conversations converted (Anthropic Messages to Chat Completions)" claude/v1/messages claude
# Peak resident memory over the run: the proxy's process, an nginx's master
# and workers (each process's own peak, added up), and as a ratio to each
# nginx's.
rss() {
  local t=0 p
  for p in "$1" $(pgrep -P "$1" | tr '\n' ' '); do
    t=$(( t + $(awk '/VmHWM/ { print $2 }' "/proc/$p/status") ))
  done
  echo "$t"
}
rss_of() { rss "$(pid_of "$1")"; }
memory_figures() {
  local n peak=()
  for n in "${fronts[@]}"; do peak+=("$(rss_of "$n")"); done
  echo
  row "peak RSS (KiB)" "${peak[@]}"
  row "peak RSS vs nginx x$loops" $(for v in "${peak[@]}"; do echo "$(ratio "$v" "${peak[${#proxies[@]}]}")"; done)
  row "peak RSS vs nginx auto" $(for v in "${peak[@]}"; do echo "$(ratio "$v" "${peak[$(( ${#proxies[@]} + 1 ))]}")"; done)
}
writer_figures() {
  echo
  row "usage writer's share of the proxy's CPU" $(for n in "${fronts[@]}"; do
    if [[ " ${proxies[*]} " == *" $n "* ]]; then writer_share "$n"; else echo -; fi; done)
  row "usage rows lost over the run" $(for n in "${fronts[@]}"; do
    if [[ " ${proxies[*]} " == *" $n "* ]]; then rows_lost "$n"; else echo -; fi; done)
}
[ "$parts" = all ] || { memory_figures; writer_figures; exit 0; }

# Time to the first byte of a streamed reply, median of 200 fresh
# connections, less the upstream's own.
ttfb() {
  for _ in $(seq 200); do
    taskset -c "$wrk_cpus" curl -s -o /dev/null -w '%{time_starttransfer}\n' -H "authorization: Bearer $token" \
      -H 'content-type: application/json' -d '{"model":"x","stream":true,"input":"hi"}' "$1"
  done | sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] * 1e6 }'
}
echo
t_direct="$(ttfb "http://127.0.0.1:$up_port/sse/v1/responses")"
sse_added() { awk -v a="$(ttfb "$(url_of "$1" codex/v1/responses)")" -v b="$t_direct" 'BEGIN { print a - b }'; }
each() { local f="$1" name; for name in "${fronts[@]}"; do echo "$("$f" "$name")"; done; }
row "added SSE time to first byte (us)" $(each sse_added)

memory_figures
writer_figures

cat <<'NOTE'

The proxy forwards at most 32 requests at once and keeps at most 64 client
connections: a request beyond the 32 is answered 429 at once, and a
connection past the 64 is refused. At 50 and 200 connections the refusals
above are those limits at work; nginx has no such limits. "over 1 s" counts
answers that took longer than a second and requests that had no answer
within 10 s.
NOTE
