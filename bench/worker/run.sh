#!/usr/bin/env bash
# Whole verified HTTP jobs against curl, on loopback, with the file served by nginx:
#  - pellomira: a job queued on the reference job server, the client process started, timed from
#    process start to the completion report as the job server received it (lease, transfer,
#    SHA-256, final flush to the disk and verification included), then the client is stopped;
#  - `curl -o FILE` followed by `sync FILE` (a durable but unverified download): target
#    pellomira / that <= 1.0;
#  - `curl -o FILE` alone (neither flushed nor verified): target pellomira / that <= 1.5.
# The three runs of a round go in rotating order, outputs are removed and the disk synced between
# runs; prints per-round seconds, the median of each ratio, the client's time from process start
# to its first lease request, and its peak resident memory (target <= 32 MiB). Then the idle cost
# of a client polling an empty queue.
# Usage: bench/worker/run.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]   (built here as Release, default build-bench)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
size_mib=${2:-2048}
rounds=${3:-3}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOMIRA_BENCH=ON \
  -DPELLOMIRA_TESTS=OFF >/dev/null
cmake --build "$build" --target pellomira pellomira-jobserver >/dev/null
client=$(realpath "$build/src/app/pellomira")
server=$(realpath "$build/tools/jobserver/pellomira-jobserver")
work=$(mktemp -d /tmp/pellomira-bench-worker.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/nginx" "$work/cfg" "$work/dl" "$work/out"
# shellcheck source=bench/nginx.sh
source bench/nginx.sh
echo "generating ${size_mib} MiB of random data"
random_file "$work/www/big.bin" $((size_mib * 1024 * 1024))
want=$(sha256_of "$work/www/big.bin")
start_nginx "$work/www" "$work/nginx"
pids+=("$nginx_pid")
file_url=http://127.0.0.1:$nginx_port/big.bin
warm_up "$file_url"

"$server" --listen 127.0.0.1:0 --auto-approve >"$work/js.out" 2>"$work/js.err" &
pids+=($!)
url=""
for _ in $(seq 100); do url=$(sed -n 's/^listening on //p' "$work/js.out"); [ -n "$url" ] && break; sleep 0.05; done
curl -fsS -X PUT "$url/admin/config" -d '{"poll_interval_sec": 1}' >/dev/null

py() { python3 -c "$1"; }
job_json() { curl -fsS "$url/admin/jobs/$1"; }
start_client() {
  XDG_CONFIG_HOME="$work/cfg" "$client" --headless --server "$url" --dir "$work/dl" \
    2>>"$work/client.log" &
  client_pid=$!
  pids+=("$client_pid")
}
stop_client() {
  kill "$client_pid" 2>/dev/null || true
  wait "$client_pid" 2>/dev/null || true
}

# Pairing once (auto-approved), so that every timed start leases at once.
start_client
for _ in $(seq 200); do
  grep -qs '"client_token": "[^"]' "$work/cfg/pellomira/client.json" && break
  sleep 0.05
done
sleep 1
stop_client

# One pellomira job; prints "seconds first_lease_seconds peak_rss_kib".
time_pellomira() {
  local id=$1 start state
  rm -rf "${work:?}/dl/"*
  curl -fsS -X POST "$url/admin/jobs" -d "{\"job_id\": \"$id\", \"url\": \"$file_url\"}" >/dev/null
  start=$(now)
  start_client
  # The times come from the job server's records, so a slow, light poll is enough: a poll that
  # starts an interpreter every few milliseconds would take CPU from the client it measures.
  for _ in $(seq 1200); do
    state=$(job_json "$id" | grep -o '"state":"[a-z_]*"' | head -1)
    [ "$state" = '"state":"succeeded"' ] && break
    [ "$state" = '"state":"failed"' ] && { echo "job $id failed" >&2; exit 1; }
    sleep 0.5
  done
  local hwm
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$client_pid/status")
  stop_client
  check_and_remove "$work/dl/big.bin"
  job_json "$id" | py "
import json, sys
from datetime import datetime, timezone
j = json.load(sys.stdin)
t = lambda s: datetime.fromisoformat(s.replace('Z', '+00:00')).timestamp()
start = $start
print('%.3f %.3f $hwm' % (t(j['completions'][-1]['received_at']) - start, t(j['attempts'][0]['leased_at']) - start))"
}
echo "== ${size_mib} MiB from nginx on loopback, $rounds rounds, alternating (seconds) =="
sync_ratios=() plain_ratios=() leases=() hwms=()
for r in $(seq "$rounds"); do
  declare -A t=()
  order=(p s c)
  case $((r % 3)) in 2) order=(s c p) ;; 0) order=(c p s) ;; esac
  for what in "${order[@]}"; do
    settle
    case $what in
      p) read -r t[p] lease hwm < <(time_pellomira "bench-$r") ;;
      s) t[s]=$(time_curl "$file_url" "$work/out/c.bin" 1) ;;
      c) t[c]=$(time_curl "$file_url" "$work/out/c.bin" 0) ;;
    esac
  done
  rs=$(py "print('%.3f' % (${t[p]} / ${t[s]}))")
  rc=$(py "print('%.3f' % (${t[p]} / ${t[c]}))")
  sync_ratios+=("$rs") plain_ratios+=("$rc") leases+=("$lease") hwms+=("$hwm")
  echo "round $r (${order[*]}): pellomira ${t[p]} (first lease after ${lease}), curl+sync ${t[s]}," \
    "curl ${t[c]}; ratios ${rs} / ${rc}; peak RSS ${hwm} KiB"
  unset t
done
echo "MEDIAN pellomira / (curl -o + sync FILE) = $(median "${sync_ratios[@]}") (target <= 1.0)"
echo "MEDIAN pellomira / curl -o = $(median "${plain_ratios[@]}") (target <= 1.5)"
echo "MEDIAN process start -> first lease = $(median "${leases[@]}") s"
echo "PEAK resident memory = $(printf '%s\n' "${hwms[@]}" | sort -n | tail -1) KiB (target <= 32768)"

if [ "${IDLE:-1}" = 1 ]; then
  start_client
  sleep 5
  t0=$(awk '{print $14+$15}' "/proc/$client_pid/stat")
  sleep 30
  t1=$(awk '{print $14+$15}' "/proc/$client_pid/stat")
  echo "idle CPU over 30 s: $(py "print(round(($t1-$t0)/$(getconf CLK_TCK)/30*100, 3))") % of one core"
  stop_client
fi
