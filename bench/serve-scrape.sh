#!/usr/bin/env bash
# Scrape cost of velko serve against prometheus-node-exporter, in one run on this
# machine: server CPU time per /metrics request with about 1,000 processes running,
# and velko serve's resident memory over many scrapes.
#
#   bench/serve-scrape.sh [build-dir] [scrapes]      (default build, 10000)
#
# CPU per scrape is measured from outside as each server's utime+stime (from
# /proc/PID/stat) over a batch of scrapes, less the same server's CPU over an idle
# stretch of the same length (its own sampling), divided by the batch size.
set -euo pipefail
build=${1:-build}
scrapes=${2:-10000}
batch=500
velko_port=17301
node_port=17302
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# About 1,000 processes: sleepers that cost nothing while the scrapes run.
have=$(ls -d /proc/[0-9]* | wc -l)
for ((i = have; i < 1000; i++)); do sleep 600 & pids+=($!); done
echo "processes: $(ls -d /proc/[0-9]* | wc -l)"

# A slow sampler keeps its own work out of the scrape figures; memory is what the
# scrapes add, not the samples.
"$build/velko" serve --interval 10 --listen 127.0.0.1:$velko_port --db "$tmp/history.sqlite" 2>"$tmp/serve.log" &
velko_pid=$!; pids+=($velko_pid)
prometheus-node-exporter --web.listen-address=127.0.0.1:$node_port >"$tmp/node.log" 2>&1 &
node_pid=$!; pids+=($node_pid)
for port in $velko_port $node_port; do
  for _ in $(seq 300); do curl -sf -o /dev/null "http://127.0.0.1:$port/metrics" && break; sleep 0.1; done
done
sleep 2

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
urls() { for ((i = 0; i < batch; i++)); do echo "url = \"http://127.0.0.1:$1/metrics\""; echo "output = /dev/null"; done; }

# CPU ms per scrape for the server on $2 (pid $1).
per_scrape() {
  local pid=$1 port=$2 t0 t1 s0 s1 idle busy
  urls "$port" >"$tmp/urls.$port"
  t0=$(cpu "$pid"); s0=$(date +%s.%N)
  curl -s --parallel-max 1 -K "$tmp/urls.$port"
  t1=$(cpu "$pid"); s1=$(date +%s.%N)
  busy=$((t1 - t0))
  local secs; secs=$(echo "$s1 - $s0" | bc -l)
  t0=$(cpu "$pid"); sleep "$secs"; t1=$(cpu "$pid")
  idle=$((t1 - t0))
  echo "scale=4; ($busy - $idle) * 1000 / $ticks / $batch" | bc -l
}

v=$(per_scrape $velko_pid $velko_port)
n=$(per_scrape $node_pid $node_port)
vbytes=$(curl -s "http://127.0.0.1:$velko_port/metrics" | wc -c)
nbytes=$(curl -s "http://127.0.0.1:$node_port/metrics" | wc -c)
echo "velko serve:              $v ms CPU per scrape ($vbytes bytes)"
echo "prometheus-node-exporter: $n ms CPU per scrape ($nbytes bytes)"
echo "ratio velko / node-exporter: $(echo "scale=2; $v / $n" | bc -l)"

# Memory over many scrapes: RSS after warming up, then after every 2,000.
urls $velko_port >"$tmp/urls"
rss0=$(rss $velko_pid)
done_=0
echo "rss after warm-up: ${rss0} kB"
while ((done_ < scrapes)); do
  for ((k = 0; k < 2000 / batch && done_ < scrapes; k++)); do curl -s -K "$tmp/urls"; done_=$((done_ + batch)); done
  echo "rss after $done_ scrapes: $(rss $velko_pid) kB"
done
