#!/usr/bin/env bash
# One stream over direct QUIC on loopback, as in bench/quic_path.sh (bench_quic_tunnel → the lab
# agent's QUIC port → a sink), seen per thread: one push of MiB through the forward, then CPU
# seconds and context switches per GB of every thread of both sides (the endpoint thread is the
# one named after its program), and the datagrams the operator's connection sent and received per
# GB (what came back is acknowledgements and credit). With "perf" each side is also recorded
# (perf record -g, one file per side in OUT_DIR); with "strace" its system calls are counted; with
# "wakes" each thread's wake-ups of other threads (the scheduler's, by waker), epoll_ctl, futex and
# epoll_wait calls are counted per GB (perf stat on tracepoints, at full speed).
# With "pull" the bytes go the other way: the lab agent's side sends them (a download). With "turn"
# after the direction the operator's side reaches the agent through an allocation on a lab coturn.
#
#   bench/quic_threads.sh [BUILD_DIR] [MiB] [none|perf|strace|wakes] [OUT_DIR] [push|pull] [direct|turn]
#   (defaults: build 1024 none, push, direct; the records go to a new folder under /tmp that is kept;
#   "" for OUT_DIR keeps that default)
#
# For old-and-new comparisons run it for each build in turn (BUILD_DIR may lie outside the tree).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
mib=${2:-1024}
mode=${3:-none}
direction=${5:-push}
case $direction in push|pull) ;; *) echo "direction: push or pull, not $direction" >&2; exit 2 ;; esac
via=${6:-direct}
case $via in direct|turn) ;; *) echo "path: direct or turn, not $via" >&2; exit 2 ;; esac
bytes=$((mib << 20))
case $build in /*) ;; *) build=$root/$build ;; esac
work=$(mktemp -d /tmp/dorv-quic-threads.XXXXXX)
if [ -n "${4:-}" ]; then out=$4; mkdir -p "$out"
elif [ "$mode" != none ]; then out=$(mktemp -d /tmp/dorv-quic-threads-records.XXXXXX)
else out=$work; fi
. scripts/lab-env.sh  # lab_pids, lab_cleanup (which removes $work), lab_free_port, lab_wait_port
trap lab_cleanup EXIT
quic_build=$build
. bench/quic_lab.sh  # quic_start_agent, quic_start_tunnel
ends=(python3 "$root/bench/relay_path.py")
sink=$(lab_free_port) source=$(lab_free_port) slowsink=$(lab_free_port) feed=$(lab_free_port)
"${ends[@]}" serve "$sink" "$source" "$slowsink" "$feed" >/dev/null &
lab_pids+=($!)
lab_wait_port "$sink"
lab_wait_port "$feed"
# The agent's one service is the sink for a push, the feed for a pull.
if [ "$direction" = pull ]; then quic_start_agent "$feed"; else quic_start_agent "$sink"; fi
agent=$quic_agent_pid
fwd=$(lab_free_port)
if [ "$via" = turn ]; then
  bash "$root/lab/coturn/coturn.sh" --dir "$work/coturn" --port auto >"$work/coturn.out" 2>&1 &
  lab_pids+=($!)
  turn_port=$(lab_coturn_ports "$work/coturn" | awk '$1 == "port" {print $2}') || { cat "$work/coturn.out" >&2; exit 1; }
  sleep 1  # the ports are written down just before coturn listens on them
  quic_start_tunnel "$fwd" tunnel "127.0.0.1:$turn_port"
else
  quic_start_tunnel "$fwd" tunnel
fi
tunnel=$quic_tunnel_pid
"${ends[@]}" "$direction" "$fwd" $((64 << 20)) >/dev/null  # warm up: the congestion window and the buffers

# pid tid name ticks switches, for every thread of both sides
threads() {
  for p in $tunnel $agent; do
    for t in /proc/$p/task/*; do
      echo "$p/$(basename "$t") $(cat "$t/comm") $(awk '{sub(/^.*\) /, ""); print $12 + $13}' "$t/stat")" \
        "$(awk '/^(non)?voluntary_ctxt_switches/ {s += $2} END {print s}' "$t/status")"
    done
  done | sort
}
threads >"$work/before"
case $mode in
  perf)
    perf record -F 1500 -g -o "$out/operator.data" -p "$tunnel" 2>/dev/null & rec1=$!
    perf record -F 1500 -g -o "$out/agent.data" -p "$agent" 2>/dev/null & rec2=$!
    sleep 0.3 ;;
  strace)
    strace -c -f -o "$out/operator.strace" -p "$tunnel" & rec1=$!
    strace -c -f -o "$out/agent.strace" -p "$agent" & rec2=$!
    sleep 0.5 ;;
  wakes)
    events=sched:sched_waking,syscalls:sys_enter_epoll_ctl,syscalls:sys_enter_futex,syscalls:sys_enter_epoll_wait
    perf stat --per-thread -x, -e "$events" -o "$out/operator.wakes" -p "$tunnel" 2>/dev/null & rec1=$!
    perf stat --per-thread -x, -e "$events" -o "$out/agent.wakes" -p "$agent" 2>/dev/null & rec2=$!
    sleep 0.3 ;;
  *) rec1= rec2= ;;
esac
secs=$("${ends[@]}" "$direction" "$fwd" "$bytes")
threads >"$work/after"
[ -n "$rec1" ] && { kill -INT "$rec1" "$rec2"; wait "$rec1" "$rec2" 2>/dev/null || true; }
# One more connection makes the forward print its datagram totals after the push.
(exec 3<>"/dev/tcp/127.0.0.1/$fwd") 2>/dev/null || true
sleep 0.3
echo "one stream, $direction $mib MiB: $(awk -v b="$bytes" -v s="$secs" 'BEGIN {printf "%.1f", b / s / 1e6}') MB/s, load average $(cut -d' ' -f1-3 /proc/loadavg)"
join <(cat "$work/before") <(cat "$work/after") | awk -v hz="$(getconf CLK_TCK)" -v gb="$(awk -v b="$bytes" 'BEGIN {print b / 1e9}')" \
  '{t = $6 - $3; if (t > 0) printf "%-16s %-16s CPU s/GB %5.2f  context switches/GB %7d\n", $1, $2, t / hz / gb, ($7 - $4) / gb}'
{ grep '^datagrams' "$work/tunnel.out" || true; } | tail -2 | awk -v gb="$(awk -v b="$bytes" 'BEGIN {print b / 1e9}')" \
  'NR == 1 {s = $3; r = $5} NR == 2 {printf "operator connection, datagrams per GB: sent %d, received %d\n", ($3 - s) / gb, ($5 - r) / gb}'
if [ "$mode" = wakes ]; then
  # thread-tid,count,,event,... lines; one row per thread that woke or waited at all
  for side in operator agent; do
    awk -F, -v gb="$(awk -v b="$bytes" 'BEGIN {print b / 1e9}')" -v side="$side" \
      'NF > 3 && $2 ~ /^[0-9]+$/ {ev = $4; sub(/^.*:/, "", ev); sub(/^sys_enter_/, "", ev); n[$1, ev] = $2; t[$1] = 1}
       END {for (k in t) if (n[k, "sched_waking"] + n[k, "epoll_ctl"] + n[k, "futex"] > 0)
              printf "%-8s %-24s per GB: wakes %7d  epoll_ctl %7d  futex %7d  epoll_wait %7d\n", side, k,
                n[k, "sched_waking"] / gb, n[k, "epoll_ctl"] / gb, n[k, "futex"] / gb, n[k, "epoll_wait"] / gb}' \
      "$out/$side.wakes" | sort
  done
fi
[ "$mode" = none ] || echo "records in $out"
