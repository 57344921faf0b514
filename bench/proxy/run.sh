#!/usr/bin/env bash
# The local proxy beside nginx, in one run, in front of the same loopback
# upstream (an nginx of its own answering from memory), loaded by wrk.
# Prints every figure with nginx's beside it; given an older build of the
# proxy as well, its figures from the same run go beside them too.
#
#   bash bench/proxy/run.sh PATH/TO/kovra_proxy_serve [SECONDS] [PATH/TO/older/kovra_proxy_serve]
set -euo pipefail

serve="${1:?usage: run.sh PATH/TO/kovra_proxy_serve [SECONDS] [OLDER_SERVE]}"
secs="${2:-5}"
older="${3:-}"
for tool in nginx wrk curl; do
  command -v "$tool" >/dev/null || { echo "proxy bench: $tool is missing (scripts/setup.sh installs it)"; exit 1; }
done
nginx_bin="$(command -v nginx)"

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
front_port="$(free_port)"
token="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"

chat='{"id":"c","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"Hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":2}}'
sse='data: {"type":"response.created","response":{"id":"r"}}\n\ndata: {"type":"response.completed","response":{"id":"r","usage":{"input_tokens":5,"output_tokens":2}}}\n\n'

# nginx_conf NAME BODY: a one-worker nginx with its files in $work/NAME.
nginx_conf() {
  mkdir -p "$work/$1"
  cat >"$work/$1/nginx.conf" <<CONF
worker_processes 1;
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
  $2
}
CONF
}
nginx_conf upstream "
  server {
    listen 127.0.0.1:$up_port;
    location = /v1/chat/completions { default_type application/json; return 200 '$chat'; }
    location = /sse/v1/responses { default_type text/event-stream; return 200 '$sse'; }
  }"
nginx_conf front "
  upstream up { server 127.0.0.1:$up_port; keepalive 64; }
  server {
    listen 127.0.0.1:$front_port;
    location /opencode/v1/ { proxy_pass http://up/v1/; proxy_http_version 1.1; proxy_set_header Connection \"\"; }
    location /codex/v1/ { proxy_pass http://up/sse/v1/; proxy_http_version 1.1; proxy_set_header Connection \"\";
                          proxy_buffering off; }
  }"
"$nginx_bin" -c "$work/upstream/nginx.conf" -p "$work/upstream" & pids+=($!)
"$nginx_bin" -c "$work/front/nginx.conf" -p "$work/front" & pids+=($!)

# start_proxy NAME BINARY: the proxy in the background, fed by a pipe it
# stops on; sets NAME_port and NAME_pid.
start_proxy() {
  mkdir -p "$work/$1.usage"
  mkfifo "$work/$1.in"
  "$2" "http://127.0.0.1:$up_port" "$token" "$work/$1.usage" <"$work/$1.in" >"$work/$1.port" &
  pids+=($!)
  printf -v "$1_pid" '%s' "$!"
  exec {fd}>"$work/$1.in"
  for _ in $(seq 100); do [ -s "$work/$1.port" ] && break; sleep 0.1; done
  printf -v "$1_port" '%s' "$(head -1 "$work/$1.port")"
}
start_proxy kovra "$serve"
fronts=(kovra)
if [ -n "$older" ]; then
  start_proxy older "$older"
  fronts+=(older)
fi
for port in "$up_port" "$front_port"; do
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
done
front_worker="$(pgrep -P "$(cat "$work/front/nginx.pid")" | head -1)"

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = os.getenv("BENCH_BODY")
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_TOKEN")
LUA
chat_body='{"model":"x","messages":[{"role":"user","content":"hi"}]}'
claude_body='{"model":"x","max_tokens":16,"messages":[{"role":"user","content":"hi"}]}'

# run URL CONNECTIONS BODY: wrk's report.
run() {
  BENCH_BODY="$3" BENCH_TOKEN="$token" wrk -t "$(( $2 < 4 ? $2 : 4 ))" -c "$2" -d "${secs}s" --latency \
    -s "$work/post.lua" "$1" 2>&1
}
# Microseconds from wrk's "123.45us" / "1.20ms" / "2.00s".
us() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else if (v ~ /s$/) print n * 1000000; else print n }'; }
pct() { us "$(awk -v q="$2" '$1 == q { print $2 }' <<<"$1")"; }
p50() { pct "$1" "50%"; }
max_latency() { us "$(awk '$1 == "Latency" { print $4 }' <<<"$1")"; }
rps() { awk '$1 == "Requests/sec:" { print $2 }' <<<"$1"; }
total() { awk '/requests in/ { print $1 }' <<<"$1"; }
non2xx() { awk '/Non-2xx/ { s += $5 } END { print s + 0 }' <<<"$1"; }
# Connections refused, cut or timed out, as wrk counts them.
socket_errors() { awk '/Socket errors/ { gsub(",", ""); s += $4 + $6 + $8 + $10 } END { print s + 0 }' <<<"$1"; }
ok_rate() {
  awk -v n="$(total "$1")" -v bad="$(non2xx "$1")" -v err="$(socket_errors "$1")" \
    'BEGIN { all = n + err; if (all == 0) print "-"; else printf "%.2f%%", (n - bad) * 100 / all }'
}
ok_rps() { awk -v r="$(rps "$1")" -v n="$(total "$1")" -v bad="$(non2xx "$1")" 'BEGIN { if (n == 0) print 0; else printf "%.0f", r * (n - bad) / n }'; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
ticks_per_s="$(getconf CLK_TCK)"

direct="http://127.0.0.1:$up_port/v1/chat/completions"
via_nginx="http://127.0.0.1:$front_port/opencode/v1/chat/completions"
# via NAME [PATH]: the URL of a route of that proxy.
via() { local port="${1}_port"; echo "http://127.0.0.1:${!port}/${2:-opencode/v1/chat/completions}"; }

header=("figure" kovra)
[ -n "$older" ] && header+=("kovra before")
header+=(nginx)
printf '%-46s' "${header[0]}"; printf ' %14s' "${header[@]:1}"; echo
# row FIGURE VALUE...: the proxies' values, then nginx's.
row() { printf '%-46s' "$1"; shift; printf ' %14s' "$@"; echo; }
# each FUNCTION ARGS...: FUNCTION's figure for each proxy, in the table's order.
each() { local f="$1" name; shift; for name in "${fronts[@]}"; do "$f" "$name" "$@"; echo; done; }

d1="$(run "$direct" 1 "$chat_body")"
base="$(p50 "$d1")"
declare -A k1 k32
for name in "${fronts[@]}"; do k1[$name]="$(run "$(via "$name")" 1 "$chat_body")"; done
n1="$(run "$via_nginx" 1 "$chat_body")"
added() { awk -v a="$(p50 "$1")" -v b="$base" 'BEGIN { print a - b }'; }
added1() { added "${k1[$1]}"; }
row "added p50 at 1 connection (us)" $(each added1) "$(added "$n1")"

# 32 connections: as many requests in flight as the proxy forwards at once.
n32="$(run "$via_nginx" 32 "$chat_body")"
for name in "${fronts[@]}"; do k32[$name]="$(run "$(via "$name")" 32 "$chat_body")"; done
of32() { "$2" "${k32[$1]}" "${@:3}"; }
row "requests/s at 32 connections" $(each of32 rps) "$(rps "$n32")"
row "2xx rate at 32 connections" $(each of32 ok_rate) "$(ok_rate "$n32")"
row "p50 at 32 connections (us)" $(each of32 p50) "$(p50 "$n32")"
row "p99 at 32 connections (us)" $(each of32 pct "99%") "$(pct "$n32" "99%")"
ratio32() { awk -v a="$(rps "${k32[$1]}")" -v b="$(rps "$n32")" 'BEGIN { printf "%.2fx", a / b }'; }
row "throughput vs nginx at 32 connections" $(each ratio32) "1.00x"

# 50 and 200 connections: beyond the proxy's limits, which refuse the excess
# by design (see the note printed at the end).
for c in 50 200; do
  n="$(run "$via_nginx" "$c" "$chat_body")"
  declare -A kc=()
  for name in "${fronts[@]}"; do kc[$name]="$(run "$(via "$name")" "$c" "$chat_body")"; done
  ofc() { "$2" "${kc[$1]}"; }
  row "2xx answers/s at $c connections" $(each ofc ok_rps) "$(ok_rps "$n")"
  row "2xx rate at $c connections" $(each ofc ok_rate) "$(ok_rate "$n")"
  row "  429 (request permits) at $c connections" $(each ofc non2xx) "$(non2xx "$n")"
  row "  closed (connection cap) at $c connections" $(each ofc socket_errors) "$(socket_errors "$n")"
  row "max latency at $c connections (us)" $(each ofc max_latency) "$(max_latency "$n")"
done

# CPU per request: the proxy's process (with and without a protocol
# conversion) and nginx's worker passing through, over one run each.
# cpu_per_request PID URL BODY
cpu_per_request() {
  local before after out
  before="$(cpu_ticks "$1")"
  out="$(run "$2" 8 "$3")"
  after="$(cpu_ticks "$1")"
  awk -v t="$(( after - before ))" -v hz="$ticks_per_s" -v n="$(total "$out")" 'BEGIN { printf "%.1f", t / hz * 1e6 / n }'
}
pid_of() { local pid="${1}_pid"; echo "${!pid}"; }
cpu_pass() { cpu_per_request "$(pid_of "$1")" "$(via "$1")" "$chat_body"; }
cpu_convert() { cpu_per_request "$(pid_of "$1")" "$(via "$1" claude/v1/messages)" "$claude_body"; }
nginx_cpu="$(cpu_per_request "$front_worker" "$via_nginx" "$chat_body")"
row "CPU per request (us; passing through)" $(each cpu_pass) "$nginx_cpu"
row "CPU per request (us; kovra converting)" $(each cpu_convert) "$nginx_cpu"

# Time to the first byte of a streamed reply, median of 200, less the
# upstream's own.
ttfb() {
  for _ in $(seq 200); do
    curl -s -o /dev/null -w '%{time_starttransfer}\n' -H "authorization: Bearer $token" \
      -H 'content-type: application/json' -d '{"model":"x","stream":true,"input":"hi"}' "$1"
  done | sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] * 1e6 }'
}
t_direct="$(ttfb "http://127.0.0.1:$up_port/sse/v1/responses")"
added_ttfb() { awk -v a="$1" -v b="$t_direct" 'BEGIN { print a - b }'; }
sse_added() { added_ttfb "$(ttfb "$(via "$1" codex/v1/responses)")"; }
row "added SSE time to first byte (us)" $(each sse_added) \
  "$(added_ttfb "$(ttfb "http://127.0.0.1:$front_port/codex/v1/responses")")"

rss() { awk '/VmHWM/ { print $2 }' "/proc/$1/status"; }
rss_of() { rss "$(pid_of "$1")"; }
row "peak RSS (KiB)" $(each rss_of) "$(rss "$front_worker")"

cat <<'NOTE'

The proxy forwards at most 32 requests at once and keeps at most 64 client
connections: a request beyond the 32 is answered 429 at once, and a 65th
connection is closed on arrival. At 50 and 200 connections the refusals above
are those limits at work, not lost requests; nginx has no such limits.
NOTE
