#!/usr/bin/env bash
# CPU time per tick of the live dashboard against htop and btop, measured the same way
# in one run: 1,000 sleeping child processes, a 1-second interval, each monitor in its
# own detached 120x40 tmux window, utime+stime from /proc/PID/stat over the same span
# after a warm-up. Usage: bench/watch-cpu.sh [build dir] [seconds per monitor]
set -euo pipefail
build=${1:-build}
seconds=${2:-15}
warmup=3
children=1000
velko=$(realpath "$build/velko")
for tool in tmux htop btop; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/install-deps --bench)" >&2; exit 1; }
done

work=$(mktemp -d)
sock="$work/tmux.sock"
pids=()
cleanup() {
  tmux -S "$sock" kill-server 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for _ in $(seq "$children"); do
  sleep 3600 &
  pids+=($!)
done

# btop reads its interval from its configuration file.
mkdir -p "$work/config/btop"
printf 'update_ms = 1000\nshown_boxes = "cpu mem net proc"\n' >"$work/config/btop/btop.conf"

ticks_per_second=$(getconf CLK_TCK)
cpu_of() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# measure NAME COMMAND...: prints NAME and milliseconds of CPU per one-second tick.
measure() {
  local name=$1
  shift
  local script="$work/$name.sh"
  printf '#!/bin/sh\necho $$ > "%s/%s.pid"\nexec "$@"\n' "$work" "$name" >"$script"
  chmod +x "$script"
  tmux -S "$sock" -f /dev/null new-session -d -s "$name" -x 120 -y 40 \
    -e TERM=xterm-256color -e LC_ALL=C.UTF-8 -e XDG_CONFIG_HOME="$work/config" "$script" "$@"
  sleep 0.5
  local pid
  pid=$(cat "$work/$name.pid")
  sleep "$warmup"
  local before after
  before=$(cpu_of "$pid")
  sleep "$seconds"
  after=$(cpu_of "$pid")
  tmux -S "$sock" kill-session -t "$name"
  awk -v a="$after" -v b="$before" -v hz="$ticks_per_second" -v s="$seconds" -v n="$name" \
    'BEGIN { printf "%-6s %8.2f ms CPU per tick\n", n, (a - b) * 1000 / hz / s }'
}

echo "$(nproc) cores, $(ls /proc | grep -c '^[0-9]') processes, ${seconds}s per monitor after ${warmup}s warm-up"
results=$(
  measure velko "$velko" watch --interval 1
  measure htop htop -d 10
  measure btop btop
)
echo "$results"
echo "$results" | awk '{ v[$1] = $2 } END {
  if (v["htop"] > 0) printf "velko/htop %.2f\n", v["velko"] / v["htop"];
  if (v["btop"] > 0) printf "velko/btop %.2f\n", v["velko"] / v["btop"];
}'
