#!/usr/bin/env bash
# DCC receive benchmark on loopback: a C sendfile sender that reads the acknowledgements serves
# the same file to three receivers per round, in rotating order:
#  - pellomira (dcc_bench_driver: partial-file check, ReceiveDCCStream, publishing), timed from
#    process start to exit, i.e. to the recorded completion;
#  - a C receiver doing the same work (acknowledge every 32 KiB read, running SHA-256, fdatasync
#    every 4 MiB and at the end): target pellomira <= 1.10 x;
#  - the same C receiver also keeping a CRC-32 and an MD5 (pellomira checks a release's CRC-32 tag
#    and the MD5 the bot announces: the driver's offer carries the tag and its bot the MD5);
#  - a plain C receiver that only writes and acknowledges: aim pellomira <= 1.5 x.
# Every result is checked against the source's SHA-256 outside the timing; outputs are removed
# and the disk synced between runs. Prints per-round seconds, MiB/s and the median ratios, and
# the driver's peak resident memory for a small and the full file.
# Usage: bench/dcc/run.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]
# Environment: BENCH_DIR (default a new directory under /var/tmp; must not be tmpfs).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
size_mib=${2:-1024}
rounds=${3:-3}
work=${BENCH_DIR:-$(mktemp -d /var/tmp/pellomira-bench-dcc.XXXXXX)}
sender_pid=""
cleanup() {
  if [ -n "$sender_pid" ]; then kill "$sender_pid" 2>/dev/null || true; fi
  rm -rf "$work/out" "$work/src.bin" "$work/small.bin"
  [ -n "${BENCH_DIR:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
if [ "$(stat -f -c %T "$work")" = tmpfs ]; then echo "$work is on tmpfs" >&2; exit 1; fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOMIRA_BENCH=ON \
  -DPELLOMIRA_TESTS=OFF >/dev/null
cmake --build "$build" --target dcc_bench_driver dcc_bench_sender dcc_bench_receiver \
  >"$work/build.log" || { cat "$work/build.log" >&2; exit 1; }
driver=$build/bench/dcc/dcc_bench_driver
sender=$build/bench/dcc/dcc_bench_sender
receiver=$build/bench/dcc/dcc_bench_receiver

mkdir -p "$work/out"

src=$work/src.bin
# The cipher stream ends with a broken pipe once head has enough.
(openssl enc -aes-128-ctr -nosalt -pass pass:pellomira -pbkdf2 </dev/zero 2>/dev/null || true) \
  | head -c $((size_mib * 1024 * 1024)) >"$src"
head -c $((16 * 1024 * 1024)) "$src" >"$work/small.bin"
size=$(stat -c %s "$src")
want=$(openssl dgst -sha256 -r "$src" | cut -d' ' -f1)
want_md5=$(openssl dgst -md5 -r "$src" | cut -d' ' -f1)
want_crc=$(python3 -c 'import sys, zlib
c = 0
with open(sys.argv[1], "rb") as f:
    for b in iter(lambda: f.read(1 << 20), b""):
        c = zlib.crc32(b, c)
print("%08X" % c)' "$src")
sync

now() { date +%s.%N; }
# Starts a sender for FILE and sets $port.
start_sender() {
  : >"$work/sender.out"
  "$sender" "$1" >"$work/sender.out" &
  sender_pid=$!
  port=""
  for _ in $(seq 500); do
    port=$(sed -n 's/^port //p' "$work/sender.out")
    [ -n "$port" ] && return
    sleep 0.01
  done
  echo "sender did not start" >&2
  exit 1
}
finish_sender() {
  wait "$sender_pid" || { echo "sender failed: $(cat "$work/sender.out")" >&2; exit 1; }
  sender_pid=""
}
check() {
  local got
  got=$(openssl dgst -sha256 -r "$1" | cut -d' ' -f1)
  if [ "$got" != "$want" ]; then echo "SHA-256 mismatch for $1" >&2; exit 1; fi
  rm -f "$1"
  sync
}
# Runs one receiver (pellomira, same or plain) and prints its seconds.
run_one() {
  local out=$work/out/$1.bin t0 t1
  start_sender "$src"
  t0=$(now)
  case $1 in
    pellomira)
      "$driver" "$port" "$size" "$out" "$want_crc" "$want_md5" >"$work/driver.out"
      grep -q 'verified_by=crc32,md5 ' "$work/driver.out" || { cat "$work/driver.out" >&2; exit 1; } ;;
    *) "$receiver" "$1" "$port" "$out" >/dev/null ;;
  esac
  t1=$(now)
  finish_sender
  check "$out"
  awk -v a="$t1" -v b="$t0" 'BEGIN { printf "%.6f\n", a - b }'
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
mibs() { awk -v s="$1" -v m="$size_mib" 'BEGIN { printf "%.0f", m / s }'; }

echo "== $size_mib MiB over DCC on loopback into $work, $rounds rounds =="
: >"$work/r_same"; : >"$work/r_plain"; : >"$work/r_dig"; : >"$work/t_p"; : >"$work/t_s"; : >"$work/t_n"; : >"$work/t_d"
orders=("pellomira same plain digests" "same digests plain pellomira" "plain pellomira digests same")
for i in $(seq "$rounds"); do
  declare -A t=()
  for who in ${orders[$(((i - 1) % 3))]}; do t[$who]=$(run_one "$who"); done
  rs=$(awk -v a="${t[pellomira]}" -v b="${t[same]}" 'BEGIN { printf "%.3f", a / b }')
  rn=$(awk -v a="${t[pellomira]}" -v b="${t[plain]}" 'BEGIN { printf "%.3f", a / b }')
  rd=$(awk -v a="${t[pellomira]}" -v b="${t[digests]}" 'BEGIN { printf "%.3f", a / b }')
  printf 'round %d: pellomira %.3f s (%s MiB/s)  same-work %.3f s (%s MiB/s)  +crc32+md5 %.3f s (%s MiB/s)  plain %.3f s (%s MiB/s)  ratio/same %s  ratio/digests %s  ratio/plain %s\n' \
    "$i" "${t[pellomira]}" "$(mibs "${t[pellomira]}")" "${t[same]}" "$(mibs "${t[same]}")" \
    "${t[digests]}" "$(mibs "${t[digests]}")" "${t[plain]}" "$(mibs "${t[plain]}")" "$rs" "$rd" "$rn"
  echo "${t[pellomira]}" >>"$work/t_p"; echo "${t[same]}" >>"$work/t_s"; echo "${t[plain]}" >>"$work/t_n"
  echo "$rs" >>"$work/r_same"; echo "$rn" >>"$work/r_plain"; echo "$rd" >>"$work/r_dig"
  echo "${t[digests]}" >>"$work/t_d"
  unset t
done
printf 'median seconds: pellomira %.3f, same-work %.3f, plain %.3f\n' "$(median <"$work/t_p")" \
  "$(median <"$work/t_s")" "$(median <"$work/t_n")"
printf 'MEDIAN RATIO pellomira/same-work = %.3f (target <= 1.10)\n' "$(median <"$work/r_same")"
printf 'MEDIAN RATIO pellomira/same-work+crc32+md5 = %.3f, median seconds %.3f\n' \
  "$(median <"$work/r_dig")" "$(median <"$work/t_d")"
printf 'MEDIAN RATIO pellomira/plain = %.3f (aim <= 1.5)\n' "$(median <"$work/r_plain")"

echo "== peak resident memory of the driver =="
for f in "$work/small.bin" "$src"; do
  start_sender "$f"
  "$driver" "$port" "$(stat -c %s "$f")" "$work/out/m.bin" | sed "s/^/$(($(stat -c %s "$f") >> 20)) MiB: /"
  finish_sender
  rm -f "$work/out/m.bin"
done
