#!/usr/bin/env bash
# Start-up of the commands that run most often from scripts and hooks, beside sqlite3:
# `velko --version`, `velko log write …` (run from coding agents' hooks on every tool
# call) and `sqlite3 :memory: 'select 1'`. The three take turns in ROUNDS rounds of RUNS
# runs each on one core (perf stat: CPU and wall per run); the medians of the rounds and
# the ratios to sqlite3 are printed. The log written to is a temporary file, removed at
# exit.
#
#   bench/startup.sh [--velko PATH] [--rounds ROUNDS] [--runs RUNS] [--cpu N]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
velko=$root/build/velko
rounds=8
runs=200
cpu=1
while [ $# -gt 0 ]; do
  case $1 in
    --velko) velko=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
velko=$(realpath "$velko")
for tool in perf sqlite3 taskset; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/install-deps --bench)" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
log=$tmp/hooks.log

names=("velko --version" "velko log write" "sqlite3 select 1")
commands=("$velko --version"
          "$velko log write --file $log Bash tool call finished"
          "sqlite3 :memory: select\ 1")

# "CPU-ms wall-ms" of one run, averaged over `runs` by perf stat.
measure() {
  # shellcheck disable=SC2086  # the command line is split into its words on purpose
  taskset -c "$cpu" perf stat -r "$runs" -e task-clock $1 2>&1 >/dev/null |
    awk '/msec task-clock/ { cpu = $1 } /seconds time elapsed/ { wall = $1 * 1000 }
         END { printf "%.4f %.4f\n", cpu, wall }'
}

echo "$("$velko" --version); $(sqlite3 --version | cut -d' ' -f1); $(perf --version)"
echo "$rounds rounds of $runs runs each on CPU $cpu, load $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < rounds; ++r)); do
  for i in "${!commands[@]}"; do
    read -r c w <<<"$(measure "${commands[$i]}")"
    echo "$c" >>"$tmp/cpu.$i"
    echo "$w" >>"$tmp/wall.$i"
  done
done

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
base_cpu=$(median "$tmp/cpu.2")
base_wall=$(median "$tmp/wall.2")
printf '%-18s %10s %10s %14s %14s\n' command "CPU ms" "wall ms" "CPU ÷ sqlite3" "wall ÷ sqlite3"
for i in "${!commands[@]}"; do
  c=$(median "$tmp/cpu.$i")
  w=$(median "$tmp/wall.$i")
  printf '%-18s %10.3f %10.3f %14.2f %14.2f\n' "${names[$i]}" "$c" "$w" \
    "$(awk -v a="$c" -v b="$base_cpu" 'BEGIN { print a / b }')" \
    "$(awk -v a="$w" -v b="$base_wall" 'BEGIN { print a / b }')"
done
echo "rounds' CPU ratios to sqlite3:"
for i in 0 1; do
  printf '  %-16s' "${names[$i]}"
  paste "$tmp/cpu.$i" "$tmp/cpu.2" | awk '{ printf " %.2f", $1 / $2 } END { print "" }'
done
