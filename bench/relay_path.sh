#!/usr/bin/env bash
# One stream through the relay path on loopback — `dorv connect` → lab relay → lab agent → a sink
# service — beside `ssh -L` through a throwaway sshd to the same sink: throughput (MB/s), CPU
# seconds per GB of each process on the way, and the resident memory of a `dorv connect` session
# when idle, after the bulk copy, and with a slow reader on either end.
#
#   bench/relay_path.sh [BUILD_DIR] [MiB]      (defaults: build-bench 1024)
#
# The lab relay is a stand-in, not the production relay: its HTTP API is Python, its WebSocket byte
# path the C++ module of lab/relay/native; its figure says what that path costs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-bench}
mib=${2:-1024}
bytes=$((mib << 20))
. scripts/lab-env.sh  # lab_pids, lab_cleanup, lab_free_port, lab_wait_port, lab_build, lab_start_sshd, ...
lab_build
trap lab_cleanup EXIT
work=$(mktemp -d /tmp/dorv-relay-bench.XXXXXX)
dorv=$root/$build/cli/dorv
ends=(python3 "$root/bench/relay_path.py")
lab_user=$(id -un)
hz=$(getconf CLK_TCK)

# ---- the lab: traffic ends, sshd, relay, agent ----
sink=$(lab_free_port) source=$(lab_free_port) slowsink=$(lab_free_port)
"${ends[@]}" serve "$sink" "$source" "$slowsink" >"$work/ends.out" &
lab_pids+=($!)
lab_wait_port "$sink"

lab_start_sshd

cat >"$work/seed.json" <<JSON
{"tokens": [{"token": "lab-token", "role": "admin"}],
 "agentTokens": {"dev_alpha": "agent-secret"},
 "devices": [{"id": "dev_alpha", "name": "alpha", "tags": ["lab"], "status": "active",
              "connectedAt": 1700000000000, "agentVersion": "0.2.56", "platform": "linux",
              "services": [{"name": "ssh", "type": "ssh", "port": 22, "enabled": true},
                           {"name": "sink", "type": "http", "port": 9, "enabled": true},
                           {"name": "source", "type": "http", "port": 19, "enabled": true},
                           {"name": "slowsink", "type": "http", "port": 10, "enabled": true}]}]}
JSON
# No request log: a line per frame would make the stand-in relay measure its own logging.
lab_start_relay

echo agent-secret >"$work/agent-token"
"$root/$build/lab/agent/dorv-lab-agent" --relay "$relay" --device dev_alpha --token-file "$work/agent-token" \
  --service "ssh=tcp:127.0.0.1:$ssh_port" --service "sink=tcp:127.0.0.1:$sink" \
  --service "source=tcp:127.0.0.1:$source" --service "slowsink=tcp:127.0.0.1:$slowsink" \
  >"$work/agent.out" 2>"$work/agent.err" &
agent_pid=$!
lab_pids+=($agent_pid)
lab_wait_agent

export HOME=$work XDG_CONFIG_HOME=$work/config
lab_login

# ---- measuring ----
. bench/measure.sh  # ticks, rss_kb, anon_kb, hwm_kb, mb, mbs
cpu_per_gb() { awk -v t="$1" -v hz="$hz" -v b="$bytes" 'BEGIN {printf "%.2f", t / hz / (b / 1e9)}'; }

# Starts `dorv connect alpha --service $1` on a free port; sets conn_pid and conn_port.
start_connect() {
  conn_port=$(lab_free_port)
  "$dorv" connect alpha --service "$1" --port "$conn_port" >"$work/connect-$1.out" 2>"$work/connect-$1.err" &
  conn_pid=$!
  lab_pids+=($conn_pid)
  for _ in $(seq 100); do grep -q '^listening on' "$work/connect-$1.out" 2>/dev/null && break; sleep 0.1; done
  grep -q '^listening on' "$work/connect-$1.out" || { cat "$work/connect-$1.err" >&2; exit 1; }
}
stop() { kill -INT "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

direct_s=$("${ends[@]}" push "$sink" "$bytes")

# The relay path.
start_connect sink
sleep 1  # the session's relay WebSocket and end-to-end handshake are up
idle_rss=$(rss_kb "$conn_pid") idle_anon=$(anon_kb "$conn_pid")
d0=$(ticks "$conn_pid") a0=$(ticks "$agent_pid") r0=$(ticks "$relay_pid")
relay_s=$("${ends[@]}" push "$conn_port" "$bytes")
d1=$(ticks "$conn_pid") a1=$(ticks "$agent_pid") r1=$(ticks "$relay_pid")
bulk_hwm=$(hwm_kb "$conn_pid")
stop "$conn_pid"

# ssh -L to the same sink.
fwd_port=$(lab_free_port)
lab_ssh_forward "$fwd_port" -L "127.0.0.1:$fwd_port:127.0.0.1:$sink"
s0=$(ticks "$ssh_pid") h0=$(ticks "$sshd_pid" all)
ssh_s=$("${ends[@]}" push "$fwd_port" "$bytes")
s1=$(ticks "$ssh_pid")
ssh_rss=$(rss_kb "$ssh_pid")
kill "$ssh_pid"; wait "$ssh_pid" 2>/dev/null || true
sleep 0.5  # sshd reaps the connection's processes, whose CPU then counts for it
h1=$(ticks "$sshd_pid" all)

# Slow readers: the local application reading 64 KiB/s from a device service that sends without
# pause, and a device service reading 64 KiB/s from a local application that sends without pause.
start_connect source
"${ends[@]}" slowread "$conn_port" 6 &
reader=$!
sleep 5
slow_local_rss=$(rss_kb "$conn_pid") slow_local_anon=$(anon_kb "$conn_pid")
wait "$reader" || true
stop "$conn_pid"

start_connect slowsink
"${ends[@]}" flood "$conn_port" 6 &
flooder=$!
sleep 5
slow_device_rss=$(rss_kb "$conn_pid") slow_device_anon=$(anon_kb "$conn_pid")
wait "$flooder" || true
stop "$conn_pid"

fwd_port=$(lab_free_port)
lab_ssh_forward "$fwd_port" -L "127.0.0.1:$fwd_port:127.0.0.1:$source"
"${ends[@]}" slowread "$fwd_port" 6 &
reader=$!
sleep 5
ssh_slow_rss=$(rss_kb "$ssh_pid")
wait "$reader" || true
kill "$ssh_pid"; wait "$ssh_pid" 2>/dev/null || true

relay_mbs=$(mbs "$relay_s") ssh_mbs=$(mbs "$ssh_s")
echo "one stream, $mib MiB to a loopback sink (MB/s; CPU seconds per GB):"
printf '  direct to the sink   %8s MB/s\n' "$(mbs "$direct_s")"
printf '  relay path           %8s MB/s   dorv %s  agent %s  lab relay %s\n' "$relay_mbs" \
  "$(cpu_per_gb $((d1 - d0)))" "$(cpu_per_gb $((a1 - a0)))" "$(cpu_per_gb $((r1 - r0)))"
printf '  ssh -L               %8s MB/s   ssh %s  sshd %s\n' "$ssh_mbs" \
  "$(cpu_per_gb $((s1 - s0)))" "$(cpu_per_gb $((h1 - h0)))"
awk -v a="$relay_mbs" -v b="$ssh_mbs" 'BEGIN {printf "  relay path / ssh -L  %8.2f\n", a / b}'
echo "dorv connect resident memory (MB; in brackets the anonymous part, the rest is the program's code):"
echo "  idle session $(mb "$idle_rss") [$(mb "$idle_anon")]   peak during the copy $(mb "$bulk_hwm")"
echo "  slow local reader $(mb "$slow_local_rss") [$(mb "$slow_local_anon")]" \
  "  slow device reader $(mb "$slow_device_rss") [$(mb "$slow_device_anon")]"
echo "ssh -L client resident memory (MB): after the copy $(mb "$ssh_rss")   slow local reader $(mb "$ssh_slow_rss")"
