# The download case of bench/run, sourced by it (uses its bin, work, pins, helpers and the
# exported JWT_SECRET).
# A stand-in with a 64 MiB file that streams in 64 KiB chunks, and a fresh gateway of its
# own so that its peak memory (VmHWM) tells of downloads only:
# - a client that reads about 1.2 MiB/s for a few seconds while the stand-in could send the
#   whole file at once: the gateway's peak must stay far below the file's size;
# - then full downloads by curl, MB/s (MiB/s) beside the same stream read straight from the
#   stand-in by stream_read.
# Settings: DOWNLOAD_MIB (64), DOWNLOAD_RUNS (5), SLOW_SECONDS (4).

download_mib=${DOWNLOAD_MIB:-64}
download_runs=${DOWNLOAD_RUNS:-5}
slow_seconds=${SLOW_SECONDS:-4}
cmake --build "$bin" --target stream_read >/dev/null

dl_standin_pid="" dl_gateway_pid=""
download_cleanup() {
  [ -n "$dl_gateway_pid" ] && kill -INT "$dl_gateway_pid" 2>/dev/null || true
  [ -n "$dl_standin_pid" ] && kill -INT "$dl_standin_pid" 2>/dev/null || true
  dl_gateway_pid="" dl_standin_pid=""
}
trap 'download_cleanup; cleanup' EXIT

dl_user_port=$(free_port) dl_store_port=$(free_port) dl_port=$(free_port)
TARVEX_DEMO_PASSWORD=$(openssl rand -hex 16) $pin_standin "$bin/tarvex-standin" --user-port "$dl_user_port" \
  --store-port "$dl_store_port" --file-mib "$download_mib" >"$work/dl_standin.out" &
dl_standin_pid=$!
wait_port "$dl_user_port" "$dl_standin_pid" && wait_port "$dl_store_port" "$dl_standin_pid" ||
  { cat "$work/dl_standin.out"; exit 1; }
STORE_URL="http://127.0.0.1:$dl_store_port" USER_URL="http://127.0.0.1:$dl_user_port" PORT=$dl_port \
  $pin_gateway "$bin/tarvex-rest-server-new" 2>"$work/dl_gateway.err" &
dl_gateway_pid=$!
wait_port "$dl_port" "$dl_gateway_pid" || { cat "$work/dl_gateway.err"; exit 1; }
sleep 0.3
dl_idle_kb=$(status_kb "$dl_gateway_pid" VmRSS)

# The slow client: a small receive buffer, 64 KiB every 50 ms, then it hangs up.
slow_bytes=$($pin_load python3 - "$dl_port" "$slow_seconds" <<'EOF'
import socket, sys, time
port, secs = int(sys.argv[1]), float(sys.argv[2])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
s.connect(("127.0.0.1", port))
s.sendall(b"GET /v1/files/bench-file HTTP/1.1\r\nhost: bench\r\n\r\n")
got, end = 0, time.time() + secs
while time.time() < end:
    b = s.recv(65536)
    if not b:
        break
    got += len(b)
    time.sleep(0.05)
s.close()
print(got)
EOF
)
slow_hwm_kb=$(status_kb "$dl_gateway_pid" VmHWM)

gw_rates=()
for _ in $(seq "$download_runs"); do
  read -r size secs <<<"$($pin_load curl -s -o /dev/null -w '%{size_download} %{time_total}' \
    "http://127.0.0.1:$dl_port/v1/files/bench-file")"
  [ "$size" = $((download_mib << 20)) ] || { echo "download: got $size bytes, expected $((download_mib << 20))"; exit 1; }
  gw_rates+=("$(awk -v b="$size" -v s="$secs" 'BEGIN { printf "%.0f", b / 1048576 / s }')")
done
gw_median=$(printf '%s\n' "${gw_rates[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
fast_hwm_kb=$(status_kb "$dl_gateway_pid" VmHWM)
direct=$($pin_direct "$bin/bench/stream_read" --target "127.0.0.1:$dl_user_port" --id bench-file --runs "$download_runs")
direct_median=$(sed -n 's/.*median_mb_s=\([0-9]*\).*/\1/p' <<<"$direct")
download_cleanup

printf '\ndownload of %d MiB in 64 KiB chunks, median of %d: gateway %s MB/s, direct gRPC stream %s MB/s, gw/dir %s\n' \
  "$download_mib" "$download_runs" "$gw_median" "$direct_median" \
  "$(awk -v g="$gw_median" -v d="$direct_median" 'BEGIN { printf "%.2f", d ? g / d : 0 }')"
printf 'gateway memory: idle %.1f MB; peak with a slow client (%.1f MiB read in %ss) %.1f MB; after the full downloads %.1f MB\n' \
  "$(awk -v k="$dl_idle_kb" 'BEGIN { print k / 1024 }')" "$(awk -v b="$slow_bytes" 'BEGIN { print b / 1048576 }')" \
  "$slow_seconds" "$(awk -v k="$slow_hwm_kb" 'BEGIN { print k / 1024 }')" "$(awk -v k="$fast_hwm_kb" 'BEGIN { print k / 1024 }')"
