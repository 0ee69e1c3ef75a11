#!/usr/bin/env bash
# `velko ports` beside `ss -ltnp` and `velko volumes` beside `lsof -n`, with COUNT
# sleeping children on the machine (default: 200, then 10000), each holding a file open,
# timed by hyperfine in one run each (page cache warm). Prints wall and CPU (user +
# system) per command and the ratios. Every child and temporary file is removed at exit,
# also on Ctrl-C.
#
#   bench/ports-volumes.sh [--velko PATH] [--runs N] [COUNT...]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
velko=$root/build/velko
runs=20
counts=()
while [ $# -gt 0 ]; do
  case $1 in
    --velko) velko=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    -h|--help) sed -n '2,7p' "$0"; exit 0 ;;
    *) counts+=("$1"); shift ;;
  esac
done
[ ${#counts[@]} -eq 0 ] && counts=(200 10000)
velko=$(realpath "$velko")
command -v hyperfine >/dev/null || { echo "hyperfine is needed (scripts/install-deps --bench)" >&2; exit 1; }

tmp=$(mktemp -d)
children=()
cleanup() {
  if [ ${#children[@]} -gt 0 ]; then kill "${children[@]}" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$tmp"
  rm -f "${held:-}"
}
trap cleanup EXIT INT TERM

# Every child holds one file open (its standard output) in the checkout's folder, which
# lies on a real volume (a temporary folder may be on a memory file system), so that
# `volumes` and `lsof` have every child to describe whatever this script's own output is.
held=$(mktemp -p "$root" .bench-held.XXXXXX)

# Raises the number of sleeping children to $1.
grow_to() {
  while [ ${#children[@]} -lt "$1" ]; do
    sleep 3600 </dev/null >"$held" 2>/dev/null &
    children+=($!)
  done
}

# mean wall, user+system of one hyperfine command, in ms
figures() {
  python3 - "$1" "$2" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]
print("%.2f %.2f" % (r["mean"] * 1000, (r["user"] + r["system"]) * 1000))
PY
}

row() { printf '%-16s wall %8s ms  cpu %8s ms\n' "$@"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo "velko $("$velko" --version 2>&1 | head -1); $(ss -V 2>&1 | head -1); $(lsof -v 2>&1 | grep -m1 revision | sed 's/^ *//')"
for count in "${counts[@]}"; do
  grow_to "$count"
  sleep 1
  total=$(ls /proc | grep -c '^[0-9]')
  hyperfine -N -w 3 -r "$runs" --export-json "$tmp/ports.json" \
    "$velko ports" "ss -ltnp" >/dev/null 2>&1
  hyperfine -N -w 2 -r "$(( runs / 2 > 3 ? runs / 2 : 3 ))" --export-json "$tmp/volumes.json" \
    "$velko volumes" "lsof -n" >/dev/null 2>&1
  read -r vp_wall vp_cpu <<<"$(figures "$tmp/ports.json" 0)"
  read -r ss_wall ss_cpu <<<"$(figures "$tmp/ports.json" 1)"
  read -r vv_wall vv_cpu <<<"$(figures "$tmp/volumes.json" 0)"
  read -r ls_wall ls_cpu <<<"$(figures "$tmp/volumes.json" 1)"
  echo "== $count children, $total processes, load $(cut -d' ' -f1-3 /proc/loadavg)"
  row "velko ports" "$vp_wall" "$vp_cpu"
  row "ss -ltnp" "$ss_wall" "$ss_cpu"
  printf '  ports / ss: wall %s, cpu %s\n' "$(ratio "$vp_wall" "$ss_wall")" "$(ratio "$vp_cpu" "$ss_cpu")"
  row "velko volumes" "$vv_wall" "$vv_cpu"
  row "lsof -n" "$ls_wall" "$ls_cpu"
  printf '  volumes / lsof: wall %s, cpu %s\n' "$(ratio "$vv_wall" "$ls_wall")" "$(ratio "$vv_cpu" "$ls_cpu")"
done
