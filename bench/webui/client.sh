# Sourced by the web-UI benchmarks: builds the Release targets named in $targets into $build,
# starts the reference job server and a paired, idle pellomira with its web UI on loopback.
# Sets $work, $url (job server), $ui (web UI), $server and $client (PIDs); stops both on exit.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOMIRA_BENCH=ON \
  -DPELLOMIRA_TESTS=OFF >/dev/null
# shellcheck disable=SC2086,SC2154
cmake --build "$build" --target pellomira pellomira-jobserver $targets >/dev/null
work=$(mktemp -d)
trap 'kill $client $server 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/files" && head -c 4096 /dev/urandom >"$work/files/small.bin"
"$build/tools/jobserver/pellomira-jobserver" --listen 127.0.0.1:0 --auto-approve \
  --files "$work/files" >"$work/js.out" 2>/dev/null &
server=$!
until url=$(sed -n 's/^listening on //p' "$work/js.out") && [ -n "$url" ]; do sleep 0.1; done
XDG_CONFIG_HOME="$work/cfg" PELLOMIRA_NO_BROWSER=1 "$build/src/app/pellomira" --server "$url" \
  --dir "$work/dl" --webui-addr 127.0.0.1:0 2>"$work/client.log" &
client=$!
until ui=$(sed -n 's/.*local status UI listening on //p' "$work/client.log") && [ -n "$ui" ]; do sleep 0.1; done
sleep 3  # paired and idle
