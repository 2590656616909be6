#!/usr/bin/env bash
# End-to-end job time (lease to acknowledged completion, hashing included) against
# `curl -o` + `sha256sum` of the same file, alternately, and the idle cost of the worker.
# Usage: bench/worker/run.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]
set -euo pipefail
build=${1:-build}
size_mib=${2:-2048}
rounds=${3:-3}
client=$(realpath "$build/src/app/pellomira")
server=$(realpath "$build/tools/jobserver/pellomira-jobserver")
work=$(mktemp -d /tmp/pellomira-bench-worker.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/files" "$work/cfg" "$work/dl"
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/files/big.bin"

"$server" --listen 127.0.0.1:0 --auto-approve --files "$work/files" >"$work/js.out" 2>"$work/js.err" &
for _ in $(seq 50); do url=$(sed -n 's/^listening on //p' "$work/js.out"); [ -n "$url" ] && break; sleep 0.1; done
curl -fsS -X PUT "$url/admin/config" -d '{"poll_interval_sec": 1}' >/dev/null

now() { date +%s.%N; }
job_state() { curl -fsS "$url/admin/jobs/$1" | python3 -c 'import json,sys; print(json.load(sys.stdin)["state"])'; }

XDG_CONFIG_HOME="$work/cfg" "$client" --headless --server "$url" --dir "$work/dl" 2>"$work/client.log" &
client_pid=$!
ratios=()
for r in $(seq "$rounds"); do
  rm -f "$work/dl/"*
  start=$(now)
  curl -fsS -X POST "$url/admin/jobs" -d "{\"job_id\": \"bench-$r\", \"url\": \"$url/files/big.bin\"}" >/dev/null
  until [ "$(job_state "bench-$r")" = succeeded ]; do sleep 0.05; done
  ours=$(python3 -c "print($(now) - $start)")
  start=$(now)
  curl -fsS -o "$work/curl.bin" "$url/files/big.bin" && sha256sum "$work/curl.bin" >/dev/null
  theirs=$(python3 -c "print($(now) - $start)")
  rm -f "$work/curl.bin"
  ratio=$(python3 -c "print(round($ours / $theirs, 3))")
  ratios+=("$ratio")
  echo "round $r: pellomira ${ours}s, curl+sha256sum ${theirs}s, ratio $ratio"
done
echo "median ratio: $(printf '%s\n' "${ratios[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')"

# Idle: the worker polling an empty queue.
sleep 5
t0=$(awk '{print $14+$15}' /proc/$client_pid/stat)
sleep 30
t1=$(awk '{print $14+$15}' /proc/$client_pid/stat)
echo "idle CPU over 30 s: $(python3 -c "print(round(($t1-$t0)/$(getconf CLK_TCK)/30*100, 3))") % of one core"
grep VmRSS "/proc/$client_pid/status"
