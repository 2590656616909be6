# Sourced by the whole-file HTTP benchmarks: random test data, nginx serving a folder on
# loopback, and the curl baseline they are measured against.

now() { date +%s.%N; }

# random_file PATH SIZE: SIZE bytes (as head -c understands it) of an AES-CTR stream.
random_file() {
  # The cipher stream ends with a broken pipe once head has enough.
  (openssl enc -aes-128-ctr -nosalt -pass pass:pellomira -pbkdf2 </dev/zero 2>/dev/null || true) |
    head -c "$2" >"$1"
}

sha256_of() { openssl dgst -sha256 -r "$1" | cut -d' ' -f1; }

# check_and_remove FILE: FILE must have the SHA-256 in $want.
check_and_remove() {
  if [ "$(sha256_of "$1")" != "$want" ]; then echo "SHA-256 mismatch for $1" >&2; exit 1; fi
  rm -f "$1"
}

# start_nginx ROOT DIR: serves ROOT on 127.0.0.1:$nginx_port (config and logs in DIR) and waits
# until it answers; sets nginx_port and nginx_pid.
start_nginx() {
  local root=$1 dir=$2 bin=/usr/sbin/nginx user_line=""
  [ -x "$bin" ] || bin=$(command -v nginx)
  nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
$user_line
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $dir/client_body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  default_type application/octet-stream;
  sendfile on;
  server { listen 127.0.0.1:$nginx_port; root $root; }
}
CONF
  "$bin" -p "$dir" -c "$dir/nginx.conf" -e "$dir/stderr.log" &
  nginx_pid=$!
  for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && return 0
    sleep 0.05
  done
  echo "nginx did not start" >&2
  exit 1
}

# time_curl URL OUT SYNC: seconds for `curl -o OUT URL` (then `sync OUT` when SYNC is 1); the
# result is checked against $want outside the timing.
time_curl() {
  local t0 t1
  t0=$(now)
  curl -fsS -o "$2" "$1"
  [ "$3" = 1 ] && sync "$2"
  t1=$(now)
  check_and_remove "$2"
  awk -v a="$t1" -v b="$t0" 'BEGIN { printf "%.6f\n", a - b }'
}

# warm_up URL: one untimed download to nowhere before the timed rounds. The first transfer of a
# freshly generated file was up to twice as slow as the later ones, whichever program made it.
warm_up() { curl -fsS -o /dev/null "$1"; }

# settle: flushes every file and then waits SETTLE seconds (default 5), so that a timed run does
# not pay for the writes of the run before it (a virtual disk's host goes on writing after sync).
settle() {
  sync
  sleep "${SETTLE:-5}"
}

# The middle value of the arguments (the mean of the two middle ones for an even count).
median() {
  printf '%s\n' "$@" | sort -g |
    awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'
}
