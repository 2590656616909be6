#!/usr/bin/env bash
# Web-UI figures under hostile local clients (not a test): /api/status latency alone and while
# 200 connections each send a partial request slowly, and pellomira's resident memory before and
# after a 40 MB request header block.
# Usage: bench/webui/hostile.sh [BUILD_DIR]   (configured here as a release build, default build-bench)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOMIRA_BENCH=ON \
  -DPELLOMIRA_TESTS=OFF >/dev/null
cmake --build "$build" --target pellomira pellomira-jobserver webui_hostile_clients >/dev/null
work=$(mktemp -d)
trap 'kill $client $server 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/files"
"$build/tools/jobserver/pellomira-jobserver" --listen 127.0.0.1:0 --auto-approve \
  --files "$work/files" >"$work/js.out" 2>/dev/null &
server=$!
until url=$(sed -n 's/^listening on //p' "$work/js.out") && [ -n "$url" ]; do sleep 0.1; done
XDG_CONFIG_HOME="$work/cfg" PELLOMIRA_NO_BROWSER=1 "$build/src/app/pellomira" --server "$url" \
  --dir "$work/dl" --webui-addr 127.0.0.1:0 2>"$work/client.log" &
client=$!
until ui=$(sed -n 's/.*local status UI listening on //p' "$work/client.log") && [ -n "$ui" ]; do sleep 0.1; done
sleep 3  # paired and idle
"$build/bench/webui/webui_hostile_clients" -pid="$client" "${ui##*:}"
