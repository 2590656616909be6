#!/usr/bin/env bash
# HTTP download benchmark on loopback against nginx:
#  1. a 2 GiB file, DownloadToFile (bench driver) against `curl -o FILE && sync FILE` (target
#     <= 1.0) and `curl -o FILE` alone (target <= 1.5), in rotating order, ROUNDS times each;
#     every result is checked with OpenSSL's SHA-256 outside the timing; prints the medians of
#     the per-round ratios;
#  2. peak resident memory of the driver for a 64 MiB and the 2 GiB file (should not grow);
#  3. the rate limit at 1 MiB/s over 10 s (average within 3 %, no one-second window > 2 MiB);
#  4. how long a cancelled transfer takes to return, at full speed and while rate limited.
# Environment: BUILD_DIR (default build-bench), BENCH_DIR (default a new /tmp directory),
# ROUNDS (default 5), SIZE (default 2G, as head -c understands it), SKIP_BUILD (use BUILD_DIR as
# it is), SKIP_EXTRAS (only part 1).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
rounds=${ROUNDS:-5}
size=${SIZE:-2G}
work=${BENCH_DIR:-$(mktemp -d /tmp/pellomira-bench.XXXXXX)}

if [ -z "${SKIP_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOMIRA_BENCH=ON \
    -DPELLOMIRA_TESTS=OFF >/dev/null
  cmake --build "$build" --target transfer_bench_driver >/dev/null
fi
driver=$build/bench/transfer/transfer_bench_driver

mkdir -p "$work/www" "$work/nginx" "$work/out"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work/out"
  [ -n "${BENCH_DIR:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/nginx.sh
source "$root/bench/nginx.sh"
big=$work/www/big.bin
if [ ! -f "$big" ]; then
  echo "generating $size of random data in $big"
  random_file "$big" "$size"
fi
head -c 64M "$big" >"$work/www/small.bin"
want=$(sha256_of "$big")
start_nginx "$work/www" "$work/nginx"
port=$nginx_port
url=http://127.0.0.1:$port/big.bin
warm_up "$url"

time_pellomira() {
  local t0 t1
  t0=$(now)
  "$driver" -mode=download "$url" "$work/out/p.bin" >"$work/driver.out"
  t1=$(now)
  check_and_remove "$work/out/p.bin"
  awk -v a="$t1" -v b="$t0" 'BEGIN { printf "%.6f\n", a - b }'
}
echo "== $size from nginx on loopback, $rounds rounds (seconds) =="
: >"$work/ratios"; : >"$work/p_times"; : >"$work/c_times"; : >"$work/ratios_plain"
for i in $(seq "$rounds"); do
  # The three runs of a round in rotating order.
  case $((i % 3)) in
    1) order="p c n" ;;
    2) order="c n p" ;;
    *) order="n p c" ;;
  esac
  for what in $order; do
    settle
    case $what in
      p) p=$(time_pellomira) ;;
      c) c=$(time_curl "$url" "$work/out/c.bin" 1) ;;
      n) n=$(time_curl "$url" "$work/out/c.bin" 0) ;;
    esac
  done
  r=$(awk -v a="$p" -v b="$c" 'BEGIN { printf "%.6f\n", a / b }')
  rn=$(awk -v a="$p" -v b="$n" 'BEGIN { printf "%.6f\n", a / b }')
  printf 'round %d (%s): pellomira %.3f  curl+sync %.3f  curl %.3f  ratios %.3f %.3f\n' "$i" \
    "$order" "$p" "$c" "$n" "$r" "$rn"
  echo "$p" >>"$work/p_times"; echo "$c" >>"$work/c_times"; echo "$r" >>"$work/ratios"
  echo "$rn" >>"$work/ratios_plain"
done
printf 'median pellomira %.3f s, median curl+sync %.3f s\n' "$(median $(cat "$work/p_times"))" \
  "$(median $(cat "$work/c_times"))"
printf 'MEDIAN RATIO pellomira/(curl -o + sync FILE) = %.3f (target <= 1.0)\n' \
  "$(median $(cat "$work/ratios"))"
printf 'MEDIAN RATIO pellomira/(curl -o) = %.3f (target <= 1.5)\n' "$(median $(cat "$work/ratios_plain"))"
[ -z "${SKIP_EXTRAS:-}" ] || exit 0

echo "== peak resident memory of the driver =="
"$driver" -mode=download "http://127.0.0.1:$port/small.bin" "$work/out/s.bin" | sed 's/^/64 MiB: /'
rm -f "$work/out/s.bin"
"$driver" -mode=download "$url" "$work/out/b.bin" | sed "s/^/$size: /"
rm -f "$work/out/b.bin"

echo "== rate limit 1 MiB/s over 10 s =="
"$driver" -mode=ratelimit -rate=1048576 -seconds=10 "$url" "$work/out/r.bin"
rm -f "$work/out/r.bin" "$work/out/r.bin.part" "$work/out/r.bin.part.meta.json"

echo "== cancellation latency =="
quarter=$(($(stat -c %s "$big") / 4))
for i in 1 2 3; do
  "$driver" -mode=cancel -after=$quarter "$url" "$work/out/x$i.bin" | sed 's/^/full speed: /'
done
for i in 1 2 3; do
  "$driver" -mode=cancel -rate=1048576 -after=$((1536 * 1024)) "$url" "$work/out/y$i.bin" \
    | sed 's/^/rate limited: /'
done
