#!/usr/bin/env bash
# Builds the benchmarks (Release) and measures each figure of ours beside its
# baseline in the same run, alternating the two; prints one Markdown table and
# writes it to build/bench/results.md as well. Loads go to loopback only and
# every loop is bounded; a full run takes about three to five minutes.
#
#   bash scripts/bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# Only the table goes to standard output; set-up and build talk on standard error.
bash scripts/setup.sh wrk nginx-light iproute2 >&2
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" >&2

out=build/bench
bin=$out/bench
rows=$out/rows.tsv
work=$out/run
rm -rf "$work"
mkdir -p "$work"
: >"$rows"

# 10,000 sessions need as many descriptors on each side.
ulimit -n "$(ulimit -Hn)"

started=()
cleanup() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

note() { printf 'NOTE\t%s\n' "$*" >>"$rows"; }
row() { printf 'ROW\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$rows"; }
figure() {
  local what=$1
  shift
  echo "== $what" >&2
  timeout 300 "$@" | tee -a "$rows" >&2 || echo "   ($what did not finish)" >&2
}
median() { sort -g | awk '{v[NR]=$1} END {if (NR == 0) print -1; else if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

# A TCP port on loopback that nothing listens on.
freePort() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 20000))
    if ! ss -Htln "sport = :$p" | grep -q .; then echo "$p"; return; fi
  done
  echo "no free port" >&2
  return 1
}

# Waits until `url` answers, for at most five seconds.
waitHttp() {
  for _ in $(seq 1 50); do
    curl -sf -o /dev/null "$1" && return 0
    sleep 0.1
  done
  return 1
}

note "commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown), $(date -u '+%Y-%m-%d %H:%M UTC')"
note "medians over the rounds; ratio = ours / baseline; each round measures both, the order swapped every round"

figure "1, 2: session intake and round trips" "$bin/bench_session" --rounds 5
figure "3: command to event" "$bin/bench_command" --rounds 5
figure "4: discovery" "$bin/bench_discovery" --rounds 7

# 5: the page, with wrk, against nginx serving the very bytes our page sends.
echo "== 5: page" >&2
"$bin/bench_page_server" >"$work/page.port" &
started+=($!)
for _ in $(seq 1 50); do [ -s "$work/page.port" ] && break; sleep 0.1; done
ourPort=$(head -n1 "$work/page.port")
mkdir -p "$work/html" "$work/nginx-tmp"
curl -sf -o "$work/html/index.html" "http://127.0.0.1:$ourPort/" || true
bytes=$(wc -c <"$work/html/index.html" 2>/dev/null || echo 0)
nginxPort=$(freePort)
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $PWD/$work/nginx.pid;
error_log $PWD/$work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  client_body_temp_path $PWD/$work/nginx-tmp;
  types { text/html html; }
  default_type text/html;
  server {
    listen 127.0.0.1:$nginxPort;
    location / { root $PWD/$work/html; index index.html; }
  }
}
CONF
# As root nginx's worker runs as nobody, which must be able to read the page.
chmod -R a+rX "$work"
nginx -c "$PWD/$work/nginx.conf" -p "$PWD/$work" &
started+=($!)
if waitHttp "http://127.0.0.1:$nginxPort/" && [ "$bytes" -eq 543 ]; then
  wrkThreads=$(( $(nproc) >= 8 ? 4 : 2 ))
  requests() { wrk "$@" | awk '/^Requests\/sec:/ {print $2}'; }
  declare -A got
  for round in 1 2 3; do
    for conns in 1 64; do
      threads=$(( conns == 1 ? 1 : wrkThreads ))
      order="ours nginx"
      [ $((round % 2)) -eq 0 ] && order="nginx ours"
      for who in $order; do
        port=$ourPort
        [ "$who" = nginx ] && port=$nginxPort
        rps=$(requests -t "$threads" -c "$conns" -d 2s "http://127.0.0.1:$port/")
        got[$who.$conns]+="${rps:-0} "
        echo "   round $round, $conns conn(s), $who: $rps req/s" >&2
      done
    done
  done
  for conns in 1 64; do
    ours=$(tr ' ' '\n' <<<"${got[ours.$conns]}" | grep . | median)
    theirs=$(tr ' ' '\n' <<<"${got[nginx.$conns]}" | grep . | median)
    row "5. page requests/s, wrk, $conns kept-alive conn$([ "$conns" -gt 1 ] && echo s)" "$ours" "$theirs" "/s" ""
  done
  note "page: the same $bytes bytes; nginx-light $(nginx -v 2>&1 | sed 's/.*nginx\///'), one worker; wrk with $wrkThreads threads at 64 connections, 2 s a run"
else
  echo "   page or nginx did not come up (page: $bytes bytes)" >&2
  row "5. page requests/s, wrk" -1 -1 "/s" ""
fi

# 6: injection under an Xvfb of our own, on a display number nothing uses.
display=""
for n in $(seq 90 130); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=$n; break; fi
done
if [ -n "$display" ]; then
  Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  started+=($!)
  for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
  DISPLAY=":$display" figure "6: X11 injection" "$bin/bench_x11" --rounds 5
else
  echo "   no free X display number" >&2
fi

# 7: the daemon itself, on its fixed ports, without a display.
figure "7: memory" "$bin/bench_memory" --daemon "$out/pellam-remote-server" \
  --baseline "$bin/bench_baseline_server" --rounds 3

"$bin/bench_table" "$rows" >"$out/results.md"
cat "$out/results.md"
