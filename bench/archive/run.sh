#!/usr/bin/env bash
# Compares the archive engine with the usual command-line extractors on the same corpora,
# alternating runs, and prints the median times and ratios (engine / tool).
#
#   bench/archive/run.sh            all corpora, 5 runs each
#   RUNS=3 bench/archive/run.sh zip tgz
#
# Corpora (made once, kept in $BENCH_DIR, default /tmp/pellomira-bench):
#   zip, tgz   2,000 files, 600 MB of half-compressible data, by `zip -r` and `tar -czf`
#   zip1g      one 1 GiB file in a ZIP
#   solid7z    the 2,000 files in 40 directories as one solid 7z (`7zz a -ms=on -mx=1`)
# Tools compared: unzip -q, bsdtar -xf, 7zz x. Wall time is what counts; CPU time (user +
# system) is printed as well because other work on a shared machine inflates wall time.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BENCH_DIR="${BENCH_DIR:-/tmp/pellomira-bench}"
BUILD="${BUILD:-$ROOT/build-archive-bench}"
RUNS="${RUNS:-5}"
CORPORA=("$@")
[ ${#CORPORA[@]} -gt 0 ] || CORPORA=(zip tgz zip1g solid7z)

for tool in zip unzip bsdtar 7zz python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (run scripts/install-deps)" >&2; exit 1; }
done

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOMIRA_BENCH=ON \
  -DPELLOMIRA_TESTS=OFF >/dev/null
ninja -C "$BUILD" archive_extract_bench >/dev/null
ENGINE="$BUILD/bench/archive/archive_extract_bench"

mkdir -p "$BENCH_DIR"
cd "$BENCH_DIR"

# Files of mixed content: 40 % random bytes, the rest words, so that deflate halves them.
generate() {  # generate DIR COUNT TOTAL_BYTES
  python3 - "$@" <<'EOF'
import os, random, sys
root, count, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(42)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
         for _ in range(5000)]
line = lambda: b" ".join(rng.choice(words) for _ in range(200)) + b"\n"
per = total // count
for i in range(count):
    d = os.path.join(root, "dir%02d" % (i % 40), "sub%d" % (i % 3)) if count > 1 else root
    os.makedirs(d, exist_ok=True)
    size = max(1, int(per * rng.uniform(0.2, 1.8))) if count > 1 else total
    with open(os.path.join(d, "file%04d.dat" % i), "wb") as f:
        left = size
        while left > 0:
            rnd = os.urandom(min(left, 1 << 20) * 2 // 5)
            text = bytearray()
            while len(text) < min(left, 1 << 20) - len(rnd):
                text += line()
            chunk = (rnd + bytes(text))[: min(left, 1 << 20)]
            f.write(chunk)
            left -= len(chunk)
EOF
}

make_corpora() {
  if [ ! -d tree ]; then
    echo "generating tree (2,000 files, 600 MB)" >&2
    generate tree.tmp 2000 629145600 && mv tree.tmp tree
  fi
  if [ ! -d single ]; then
    echo "generating a 1 GiB file" >&2
    generate single.tmp 1 1073741824 && mv single.tmp single
  fi
  for c in "${CORPORA[@]}"; do
    case "$c" in
      zip) [ -f corpus.zip ] || (cd tree && zip -qr ../corpus.zip .) ;;
      tgz) [ -f corpus.tgz ] || (cd tree && tar -czf ../corpus.tgz .) ;;
      zip1g) [ -f single1g.zip ] || (cd single && zip -q ../single1g.zip file0000.dat) ;;
      solid7z)
        # 7-Zip listings may hold at most 2,048 entries, directories included: the same files
        # in 40 directories (2,040 entries), linked from the tree.
        if [ ! -d tree7z ]; then
          (cd tree && find . -type f) | while read -r f; do
            d="tree7z/$(echo "$f" | cut -d/ -f2)"
            mkdir -p "$d" && ln "tree/$f" "$d/$(basename "$f")"
          done
        fi
        [ -f solid.7z ] || (cd tree7z && 7zz a -bso0 -bsp0 -ms=on -mx=1 ../solid.7z .) ;;
      *) echo "unknown corpus $c" >&2; exit 2 ;;
    esac
  done
}

# Runs a command once after flushing earlier writes; prints "wall cpu".
timed() {
  sync
  /usr/bin/time -f "%e %U %S" -o "$BENCH_DIR/.time" "$@" >/dev/null 2>"$BENCH_DIR/.err" || {
    cat "$BENCH_DIR/.err" >&2
    exit 1
  }
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$BENCH_DIR/.time"
}

run_engine() { rm -rf "$1.extracted"; timed "$ENGINE" "$1"; }
run_tool() {  # run_tool NAME ARCHIVE
  rm -rf out && mkdir out
  case "$1" in
    unzip) timed unzip -q "$2" -d out ;;
    bsdtar) timed bsdtar -xf "$2" -C out ;;
    7zz) timed 7zz x -bso0 -bsp0 "$2" -oout ;;
  esac
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

compare() {  # compare LABEL ARCHIVE TOOL...
  local label="$1" archive="$2"
  shift 2
  declare -A wall cpu
  for ((i = 1; i <= RUNS; i++)); do
    for who in engine "$@"; do
      if [ "$who" = engine ]; then r=$(run_engine "$archive"); else r=$(run_tool "$who" "$archive"); fi
      wall[$who]+="${r% *} "
      cpu[$who]+="${r#* } "
    done
  done
  local ew ec
  ew=$(tr ' ' '\n' <<<"${wall[engine]}" | grep . | median)
  ec=$(tr ' ' '\n' <<<"${cpu[engine]}" | grep . | median)
  printf "%-8s engine        wall %7.2f s  cpu %7.2f s\n" "$label" "$ew" "$ec"
  for who in "$@"; do
    local tw tc
    tw=$(tr ' ' '\n' <<<"${wall[$who]}" | grep . | median)
    tc=$(tr ' ' '\n' <<<"${cpu[$who]}" | grep . | median)
    printf "%-8s %-13s wall %7.2f s  cpu %7.2f s  ratio wall %.2f  cpu %.2f\n" "$label" "$who" \
      "$tw" "$tc" "$(awk -v a="$ew" -v b="$tw" 'BEGIN { print a / b }')" \
      "$(awk -v a="$ec" -v b="$tc" 'BEGIN { print a / b }')"
  done
  rm -rf "$archive.extracted" out
}

make_corpora
echo "median of $RUNS alternating runs; ratio = engine / tool"
for c in "${CORPORA[@]}"; do
  case "$c" in
    zip) compare zip corpus.zip bsdtar unzip ;;
    tgz) compare tgz corpus.tgz bsdtar ;;
    zip1g) compare zip1g single1g.zip bsdtar unzip ;;
    solid7z) compare solid7z solid.7z 7zz ;;
  esac
done
