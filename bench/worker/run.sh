#!/usr/bin/env bash
# End-to-end job time (lease to acknowledged completion, verification included) against
# `curl -o` alone of the same file, alternately (target: median ratio <= 1.2), the worker's peak
# resident memory, and its idle cost.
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
# Seconds from the lease to the completion report, as the job server recorded them: the job's
# own time without the wait for the next poll.
leased_to_complete() {
  curl -fsS "$url/admin/jobs/$1" | python3 -c '
import json, sys
from datetime import datetime
j = json.load(sys.stdin)
t = lambda s: datetime.fromisoformat(s.replace("Z", "+00:00"))
print(round((t(j["completions"][-1]["received_at"]) - t(j["attempts"][0]["leased_at"])).total_seconds(), 3))'
}

XDG_CONFIG_HOME="$work/cfg" "$client" --headless --server "$url" --dir "$work/dl" 2>"$work/client.log" &
client_pid=$!
ratios=()
lease_ratios=()
for r in $(seq "$rounds"); do
  rm -f "$work/dl/"*
  start=$(now)
  curl -fsS -X POST "$url/admin/jobs" -d "{\"job_id\": \"bench-$r\", \"url\": \"$url/files/big.bin\"}" >/dev/null
  until [ "$(job_state "bench-$r")" = succeeded ]; do sleep 0.05; done
  ours=$(python3 -c "print($(now) - $start)")
  job_only=$(leased_to_complete "bench-$r")
  start=$(now)
  curl -fsS -o "$work/curl.bin" "$url/files/big.bin"
  theirs=$(python3 -c "print($(now) - $start)")
  rm -f "$work/curl.bin"
  ratio=$(python3 -c "print(round($ours / $theirs, 3))")
  ratios+=("$ratio")
  lease_ratio=$(python3 -c "print(round($job_only / $theirs, 3))")
  lease_ratios+=("$lease_ratio")
  echo "round $r: pellomira ${ours}s (lease to completion ${job_only}s), curl -o ${theirs}s, ratio $ratio (from the lease $lease_ratio)"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "median ratio: $(median "${ratios[@]}") (from the lease: $(median "${lease_ratios[@]}"))"

# Idle: the worker polling an empty queue.
sleep 5
t0=$(awk '{print $14+$15}' /proc/$client_pid/stat)
sleep 30
t1=$(awk '{print $14+$15}' /proc/$client_pid/stat)
echo "idle CPU over 30 s: $(python3 -c "print(round(($t1-$t0)/$(getconf CLK_TCK)/30*100, 3))") % of one core"
grep -E 'VmHWM|VmRSS' "/proc/$client_pid/status"
