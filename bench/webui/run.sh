#!/usr/bin/env bash
# Web-UI figures (not a test): idle CPU and resident memory of pellomira with one page polling
# /api/status every 2 s, /api/status latency under 20 concurrent pollers for 30 s (fresh, and
# again after 70 small jobs have filled the 200-line log ring that every answer carries), page
# weight; /api/history and the finished-downloads page with 10,000 receipts in the journal.
# Usage: bench/webui/run.sh [BUILD_DIR]   (configured here as a release build, default build-bench)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
targets="webui_status_load webui_history_fill"
# shellcheck source=bench/webui/client.sh
source bench/webui/client.sh

echo "page weight: $(curl -fsS "$ui/" | wc -c) bytes"

# One page's polling: status and archives every 2 s, history every 12 s.
( while :; do curl -fsS "$ui/api/status" >/dev/null; curl -fsS "$ui/api/archives" >/dev/null; sleep 2; done ) &
poller=$!
ticks() { awk '{print $14+$15}' "/proc/$client/stat"; }
t0=$(ticks); sleep 30; t1=$(ticks)
kill $poller
hz=$(getconf CLK_TCK)
awk -v d=$((t1 - t0)) -v hz="$hz" 'BEGIN{printf "idle CPU with one polling page: %.2f %% of one core\n", d/hz/30*100}'
echo "resident memory: $(awk '/VmRSS/{printf "%.1f MiB", $2/1024}' "/proc/$client/status")"

# Every poller sends its next request as soon as the answer is in, on one kept-alive connection.
load() { "$build/bench/webui/webui_status_load" -pollers=20 -seconds=30 "${ui##*:}"; }
echo "fresh client: $(load)"

curl -fsS -X PUT "$url/admin/config" -d '{"poll_interval_sec": 1}' >/dev/null
for i in $(seq 70); do
  curl -fsS -X POST "$url/admin/jobs" -d "{\"url\": \"$url/files/small.bin\", \"filename\": \"small-$i.bin\"}" >/dev/null
done
logs() { curl -fsS "$ui/api/status" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)["logs"] or []))'; }
until [ "$(logs)" -ge 200 ]; do sleep 1; done
echo "log ring full ($(curl -fsS "$ui/api/status" | wc -c) bytes an answer): $(load)"

# The history: 10,000 receipts of this client in its journal (and the finished-downloads record,
# which keeps its newest 500), then four pollers on each history path.
cid=$(curl -fsS "$ui/api/status" | python3 -c 'import json, sys; print(json.load(sys.stdin)["client_id"])')
"$build/bench/webui/webui_history_fill" "$work/cfg/pellomira/download-journal" "$cid" 10000
history() { "$build/bench/webui/webui_status_load" -pollers=4 -seconds=20 "-path=$1" "${ui##*:}"; }
echo "/api/history, 10000 receipts: $(history /api/history)"
echo "/api/history/finished, first page: $(history '/api/history/finished?offset=0&limit=20')"
