#!/usr/bin/env bash
# One stream over direct QUIC on loopback — a local port forward (bench_quic_tunnel, the operator's
# QUIC client and stream pump) → the lab agent's QUIC port → a sink service — the same over the
# demultiplexer's direct side on a UDP socket (as a session's direct path runs), and through
# an allocation on the lab coturn, beside `ssh -L` through a throwaway sshd to the same sink, and
# plain TCP to the sink as the ceiling: throughput
# (MB/s), CPU seconds per GB of each process on the way, the QUIC handshake time and the resident
# memory of the operator's side idle, after the bulk copy and with 64 open streams.
#
#   bench/quic_path.sh [BUILD_DIR] [MiB] [RUNS]     (defaults: build-bench 1024 3)
#
# A BUILD_DIR given as an absolute path is taken as built already (another commit's tree, for
# old-and-new comparisons); one in this tree is built first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-bench}
mib=${2:-1024}
runs=${3:-3}
bytes=$((mib << 20))
. scripts/lab-env.sh  # lab_pids, lab_cleanup, lab_free_port, lab_wait_port, lab_build, lab_start_sshd, ...
case $build in
  /*) quic_build=$build ;;
  *) quic_build=$root/$build; lab_build; ninja -C "$quic_build" bench/bench_quic_tunnel >/dev/null ;;
esac
trap lab_cleanup EXIT
work=$(mktemp -d /tmp/dorv-quic-bench.XXXXXX)
ends=(python3 "$root/bench/relay_path.py")
lab_user=$(id -un)
hz=$(getconf CLK_TCK)

. bench/measure.sh  # ticks, rss_kb, mb, mbs, median
cpu_per_gb() { awk -v t="$1" -v hz="$hz" -v b="$bytes" -v r="$runs" 'BEGIN {printf "%.2f", t / hz / (b * r / 1e9)}'; }

sink=$(lab_free_port) source=$(lab_free_port) slowsink=$(lab_free_port)
"${ends[@]}" serve "$sink" "$source" "$slowsink" >"$work/ends.out" &
lab_pids+=($!)
lab_wait_port "$sink"
lab_start_sshd

# The agent's QUIC side and the operator's forward.
. bench/quic_lab.sh  # quic_start_agent, quic_start_tunnel
quic_start_agent "$sink"
agent_pid=$quic_agent_pid
fwd_quic=$(lab_free_port)
quic_start_tunnel "$fwd_quic" tunnel
tunnel_pid=$quic_tunnel_pid
handshake_us=$(awk '/^handshake/ {print $2}' "$work/tunnel.out")
idle_rss=$(rss_kb "$tunnel_pid")

direct=() quic=() ssh=() turn=()
for _ in $(seq "$runs"); do direct+=("$("${ends[@]}" push "$sink" "$bytes")"); done

t0=$(ticks "$tunnel_pid") a0=$(ticks "$agent_pid")
for _ in $(seq "$runs"); do quic+=("$("${ends[@]}" push "$fwd_quic" "$bytes")"); done
t1=$(ticks "$tunnel_pid") a1=$(ticks "$agent_pid")
bulk_rss=$(rss_kb "$tunnel_pid")

# 64 streams held open at once: what each costs the operator's side.
python3 - "$fwd_quic" <<'PY' &
import socket, sys, time
socks = [socket.create_connection(("127.0.0.1", int(sys.argv[1]))) for _ in range(64)]
for s in socks: s.sendall(b"x" * 1000)
time.sleep(3)
PY
holder=$!
sleep 2
streams_rss=$(rss_kb "$tunnel_pid")
wait "$holder" || true

# Direct again, but over the direct side of the transport's demultiplexer on a UDP socket, the way
# a session's direct path runs.
fwd_dgram=$(lab_free_port)
quic_start_tunnel "$fwd_dgram" tunnel-dgram datagram-conn
dgram_pid=$quic_tunnel_pid
g0=$(ticks "$dgram_pid")
dgram=()
for _ in $(seq "$runs"); do dgram+=("$("${ends[@]}" push "$fwd_dgram" "$bytes")"); done
g1=$(ticks "$dgram_pid")
kill "$dgram_pid"; wait "$dgram_pid" 2>/dev/null || true

# The same through the lab coturn: the forward allocates there and reaches the agent via the relay.
# coturn reports every listener it cannot open on standard error (SCTP, which this kernel lacks, a
# line for each address and port): kept in a file, shown only when coturn took no ports.
bash "$root/lab/coturn/coturn.sh" --dir "$work/coturn" --port auto >"$work/coturn.out" 2>&1 &
turnserver_pid=$!
lab_pids+=($turnserver_pid)
turn_port=$(lab_coturn_ports "$work/coturn" | awk '$1 == "port" {print $2}') || { cat "$work/coturn.out" >&2; exit 1; }
sleep 1
fwd_turn=$(lab_free_port)
quic_start_tunnel "$fwd_turn" tunnel-turn "127.0.0.1:$turn_port"
turn_tunnel_pid=$quic_tunnel_pid
u0=$(ticks "$turn_tunnel_pid") c0=$(ticks "$turnserver_pid")
for _ in $(seq "$runs"); do turn+=("$("${ends[@]}" push "$fwd_turn" "$bytes")"); done
u1=$(ticks "$turn_tunnel_pid") c1=$(ticks "$turnserver_pid")
turn_handshake_us=$(awk '/^handshake/ {print $2}' "$work/tunnel-turn.out")

fwd_ssh=$(lab_free_port)
lab_ssh_forward "$fwd_ssh" -L "127.0.0.1:$fwd_ssh:127.0.0.1:$sink"
s0=$(ticks "$ssh_pid") h0=$(ticks "$sshd_pid" all)
for _ in $(seq "$runs"); do ssh+=("$("${ends[@]}" push "$fwd_ssh" "$bytes")"); done
s1=$(ticks "$ssh_pid")
kill "$ssh_pid"; wait "$ssh_pid" 2>/dev/null || true
sleep 0.5
h1=$(ticks "$sshd_pid" all)

d=$(echo "${direct[@]}" | median) q=$(echo "${quic[@]}" | median) s=$(echo "${ssh[@]}" | median)
t=$(echo "${turn[@]}" | median) g=$(echo "${dgram[@]}" | median)
echo "one stream, $mib MiB, median of $runs runs, loopback"
printf '%-34s %10s\n' "path" "MB/s"
printf '%-34s %10s\n' "plain TCP (ceiling)" "$(mbs "$d")"
printf '%-34s %10s\n' "direct QUIC (dorv data plane)" "$(mbs "$q")"
printf '%-34s %10s\n' "direct QUIC, datagram connection" "$(mbs "$g")"
printf '%-34s %10s\n' "QUIC through the lab coturn" "$(mbs "$t")"
printf '%-34s %10s\n' "ssh -L" "$(mbs "$s")"
awk -v q="$q" -v s="$s" 'BEGIN {printf "QUIC / ssh -L: %.2fx\n", s / q}'
# A session's direct path runs over the datagram connection, so this is the ratio a user sees.
awk -v g="$g" -v s="$s" 'BEGIN {printf "QUIC over the datagram connection / ssh -L: %.2fx\n", s / g}'
echo "CPU seconds per GB: operator QUIC side $(cpu_per_gb $((t1 - t0))), lab agent $(cpu_per_gb $((a1 - a0))), ssh $(cpu_per_gb $((s1 - s0))), sshd $(cpu_per_gb $((h1 - h0)))"
echo "CPU seconds per GB over the datagram connection: operator QUIC side $(cpu_per_gb $((g1 - g0)))"
echo "CPU seconds per GB through coturn: operator QUIC side $(cpu_per_gb $((u1 - u0))), coturn $(cpu_per_gb $((c1 - c0)))"
echo "QUIC handshake: ${handshake_us} us direct, ${turn_handshake_us} us through coturn"
echo "operator side resident memory: idle $(mb "$idle_rss") MiB, after bulk $(mb "$bulk_rss") MiB, 64 streams open $(mb "$streams_rss") MiB ($(awk -v a="$streams_rss" -v b="$bulk_rss" 'BEGIN {printf "%.0f", (a - b) / 64}') KiB a stream over the bulk figure)"
