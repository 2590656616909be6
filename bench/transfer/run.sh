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
nginx_bin=/usr/sbin/nginx
[ -x "$nginx_bin" ] || nginx_bin=$(command -v nginx)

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

big=$work/www/big.bin
if [ ! -f "$big" ]; then
  echo "generating $size of random data in $big"
  # The cipher stream ends with a broken pipe once head has enough.
  (openssl enc -aes-128-ctr -nosalt -pass pass:pellomira -pbkdf2 </dev/zero 2>/dev/null || true) \
    | head -c "$size" >"$big"
fi
head -c 64M "$big" >"$work/www/small.bin"
want=$(openssl dgst -sha256 -r "$big" | cut -d' ' -f1)

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
$user_line
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/client_body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/stderr.log" &
nginx_pid=$!
for _ in $(seq 200); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.05
done
url=http://127.0.0.1:$port/big.bin

now() { date +%s.%N; }
check() {
  local got
  got=$(openssl dgst -sha256 -r "$1" | cut -d' ' -f1)
  if [ "$got" != "$want" ]; then echo "SHA-256 mismatch for $1" >&2; exit 1; fi
  rm -f "$1"
}
time_pellomira() {
  local t0 t1
  t0=$(now)
  "$driver" -mode=download "$url" "$work/out/p.bin" >"$work/driver.out"
  t1=$(now)
  check "$work/out/p.bin"
  awk -v a="$t1" -v b="$t0" 'BEGIN { printf "%.6f\n", a - b }'
}
time_curl() {  # $1: "nosync" leaves out the sync
  local t0 t1
  t0=$(now)
  curl -s -o "$work/out/c.bin" "$url"
  [ "${1:-}" = nosync ] || sync "$work/out/c.bin"
  t1=$(now)
  check "$work/out/c.bin"
  awk -v a="$t1" -v b="$t0" 'BEGIN { printf "%.6f\n", a - b }'
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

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
    sync
    case $what in
      p) p=$(time_pellomira) ;;
      c) c=$(time_curl) ;;
      n) n=$(time_curl nosync) ;;
    esac
  done
  r=$(awk -v a="$p" -v b="$c" 'BEGIN { printf "%.6f\n", a / b }')
  rn=$(awk -v a="$p" -v b="$n" 'BEGIN { printf "%.6f\n", a / b }')
  printf 'round %d (%s): pellomira %.3f  curl+sync %.3f  curl %.3f  ratios %.3f %.3f\n' "$i" \
    "$order" "$p" "$c" "$n" "$r" "$rn"
  echo "$p" >>"$work/p_times"; echo "$c" >>"$work/c_times"; echo "$r" >>"$work/ratios"
  echo "$rn" >>"$work/ratios_plain"
done
printf 'median pellomira %.3f s, median curl+sync %.3f s\n' "$(median <"$work/p_times")" \
  "$(median <"$work/c_times")"
printf 'MEDIAN RATIO pellomira/(curl -o + sync FILE) = %.3f (target <= 1.0)\n' \
  "$(median <"$work/ratios")"
printf 'MEDIAN RATIO pellomira/(curl -o) = %.3f (target <= 1.5)\n' "$(median <"$work/ratios_plain")"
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
