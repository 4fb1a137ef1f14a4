#!/usr/bin/env bash
# One HTTP download through `dorv proxy` (SOCKS5 → device connector → relay path → lab agent → an
# HTTP server) beside the same download through `ssh -D` (SOCKS5 through OpenSSH to the same
# server), both fetched with curl; then the time for 100 concurrent first flows to one device
# through a freshly started `dorv proxy`, and how many relay WebSockets they opened.
#
#   bench/proxy_path.sh [BUILD_DIR] [MiB]      (defaults: build-bench 256)
#
# The lab relay is the Python stand-in, not the production relay: its share of the time is what
# the stand-in costs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-bench}
mib=${2:-256}
. scripts/lab-env.sh  # lab_pids, lab_cleanup, lab_free_port, lab_wait_port, lab_build, lab_start_sshd, ...
lab_build
trap lab_cleanup EXIT
work=$(mktemp -d /tmp/dorv-proxy-bench.XXXXXX)
dorv=$root/$build/cli/dorv
lab_user=$(id -un)

mkdir -p "$work/www"
head -c "$((mib << 20))" /dev/urandom >"$work/www/big.bin"
echo small >"$work/www/small.txt"
http_port=$(lab_free_port)
# A threaded file server with room for 256 pending connections (http.server's own backlog of 5
# would make the concurrent flows wait for SYN retransmissions).
python3 -c 'import functools, http.server, sys
S = http.server.ThreadingHTTPServer
S.request_queue_size = 256
S(("127.0.0.1", int(sys.argv[1])),
  functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[2])).serve_forever()' \
  "$http_port" "$work/www" >"$work/http.log" 2>&1 &
lab_pids+=($!)
lab_wait_port "$http_port"

lab_start_sshd

cat >"$work/seed.json" <<JSON
{"tokens": [{"token": "lab-token", "role": "admin"}],
 "agentTokens": {"dev_alpha": "agent-secret"},
 "devices": [{"id": "dev_alpha", "name": "alpha", "status": "active", "connectedAt": 1700000000000,
              "services": [{"name": "http", "type": "http", "port": 8080, "enabled": true}]}]}
JSON
# No request log: a line per frame would make the stand-in relay measure its own logging.
lab_start_relay

echo agent-secret >"$work/agent-token"
"$root/$build/lab/agent/dorv-lab-agent" --relay "$relay" --device dev_alpha --token-file "$work/agent-token" \
  --service "http=tcp:127.0.0.1:$http_port" >"$work/agent.out" 2>"$work/agent.err" &
lab_pids+=($!)
lab_wait_agent

export HOME=$work XDG_CONFIG_HOME=$work/config
lab_login

# Starts `dorv proxy` on a free port; sets proxy_pid and proxy_port.
start_proxy() {
  proxy_port=$(lab_free_port)
  "$dorv" proxy --port "$proxy_port" >"$work/proxy.out" 2>"$work/proxy.err" &
  proxy_pid=$!
  lab_pids+=($proxy_pid)
  lab_wait_port "$proxy_port"
}
stop() { kill -INT "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
fetch() {  # fetch PROXY_PORT URL: prints the seconds curl took
  curl -sS --fail --proxy "socks5h://127.0.0.1:$1" -o /dev/null -w '%{time_total}\n' "$2"
}
# Every operator WebSocket the agent takes is one "session N" line of its output.
operator_ws() { grep -c '^session ' "$work/agent.out" || true; }
mbs() { awk -v b="$((mib << 20))" -v s="$1" 'BEGIN {printf "%.1f", b / s / 1e6}'; }

direct_s=$(curl -sS --fail -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$http_port/big.bin")

start_proxy
fetch "$proxy_port" "http://alpha.dorv.lan:8080/small.txt" >/dev/null  # the session is up
proxy_s=$(fetch "$proxy_port" "http://alpha.dorv.lan:8080/big.bin")
stop "$proxy_pid"

# The same path without SOCKS and the in-memory pipe: a `dorv connect` tunnel.
conn_port=$(lab_free_port)
"$dorv" connect alpha --service http --port "$conn_port" >"$work/connect.out" 2>"$work/connect.err" &
conn_pid=$!
lab_pids+=($conn_pid)
lab_wait_port "$conn_port"
curl -sS --fail -o /dev/null "http://127.0.0.1:$conn_port/small.txt"
connect_s=$(curl -sS --fail -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$conn_port/big.bin")
stop "$conn_pid"

socks_port=$(lab_free_port)
lab_ssh_forward "$socks_port" -D "127.0.0.1:$socks_port"
fetch "$socks_port" "http://127.0.0.1:$http_port/small.txt" >/dev/null
ssh_s=$(fetch "$socks_port" "http://127.0.0.1:$http_port/big.bin")
kill "$ssh_pid"; wait "$ssh_pid" 2>/dev/null || true

# 100 concurrent first flows: nothing is dialled before they start.
start_proxy
ws0=$(operator_ws)
t0=$(date +%s.%N)
for i in $(seq 100); do
  curl -sS --fail --proxy "socks5h://127.0.0.1:$proxy_port" -o /dev/null "http://alpha.dorv.lan:8080/small.txt" \
    >"$work/first-$i.out" 2>&1 &
  pids[$i]=$!
done
failed=0
for i in $(seq 100); do wait "${pids[$i]}" || failed=$((failed + 1)); done
t1=$(date +%s.%N)
ws1=$(operator_ws)
stop "$proxy_pid"

proxy_mbs=$(mbs "$proxy_s") ssh_mbs=$(mbs "$ssh_s")
echo "one HTTP download of $mib MiB on loopback, fetched by curl (MB/s):"
printf '  direct to the server   %8s\n' "$(mbs "$direct_s")"
printf '  dorv proxy             %8s\n' "$proxy_mbs"
printf '  dorv connect tunnel    %8s\n' "$(mbs "$connect_s")"
printf '  ssh -D                 %8s\n' "$ssh_mbs"
awk -v a="$proxy_mbs" -v b="$ssh_mbs" 'BEGIN {printf "  dorv proxy / ssh -D    %8.2f\n", a / b}'
awk -v a="$t0" -v b="$t1" -v f="$failed" -v w="$((ws1 - ws0))" \
  'BEGIN {printf "100 concurrent first flows to one device: %.2f s, %d failed, %d relay WebSocket(s)\n", b - a, f, w}'
