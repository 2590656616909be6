#!/usr/bin/env bash
# Web-UI figures under hostile local clients (not a test): /api/status latency alone and while
# 200 connections each send a partial request slowly, and pellomira's resident memory before and
# after a 40 MB request header block.
# Usage: bench/webui/hostile.sh [BUILD_DIR]   (configured here as a release build, default build-bench)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
targets="webui_hostile_clients"
# shellcheck source=bench/webui/client.sh
source bench/webui/client.sh
"$build/bench/webui/webui_hostile_clients" -pid="$client" "${ui##*:}"
