#!/usr/bin/env bash
# Whole `dorv` sessions on each data-plane path, in one run: direct QUIC on loopback, QUIC over the
# lab coturn by UDP (DORV_LAB_START_ON_TURN) and by TLS (DORV_FORCE_TLS), and the relay without TURN
# credentials. Per path: one stream through `dorv connect` to the device beside `ssh -L` through a
# throwaway sshd to the same service, each way (up: to a sink that counts; down: from a feed that
# sends the asked number of bytes), in alternating runs (MB/s, median); the CPU seconds per GB of
# the operator's `dorv connect` and of the lab agent in each direction; `dorv ssh <device> true`
# beside plain `ssh ... true` (ms); and the session's connect time as it reports it in `dp_path`
# (connect_ms). The seconds of every run follow on a line of their own, so a slow one shows, and
# the context switches per GB and the CPU seconds per GB of the busiest thread (the QUIC endpoint's)
# of both ends, steadier than MB/s on a loaded machine.
#
#   bench/session_paths.sh [BUILD_DIR] [MiB] [RUNS]     (defaults: build-bench 512 5)
#   SESSION_PATHS="direct" bench/session_paths.sh ...   only the paths named
#   SESSION_PERF=DIR bench/session_paths.sh ...          perf profiles of both ends' dorv runs in DIR
#   SESSION_PERF_ARGS="--call-graph dwarf,16384" ...     more options for those perf records
#   SESSION_NO_BUILD=1 bench/session_paths.sh ...        BUILD_DIR used as it stands (a read-only build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-bench}
mib=${2:-512}
runs=${3:-5}
bytes=$((mib << 20))
ends=(python3 "$root/bench/relay_path.py")
hz=$(getconf CLK_TCK)
median() { tr ' ' '\n' | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
mbs() { awk -v b="$bytes" -v s="$1" 'BEGIN {printf "%.1f", b / s / 1e6}'; }
now_ms() { date +%s%3N; }
# User and system CPU ticks of a process so far.
ticks() { awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$1/stat"; }
# Context switches of all of a process's threads so far (voluntary and not).
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s += $2} END {print s + 0}'; }
# "tid ticks" for each thread of a process so far.
thread_ticks() { for t in /proc/"$1"/task/*; do awk -v t="${t##*/}" '{sub(/^.*\) /, ""); print t, $12 + $13}' "$t/stat" 2>/dev/null; done; }
# The most ticks one thread took between two thread_ticks lists (files).
busiest() { awk 'NR == FNR {a[$1] = $2; next} {d = $2 - a[$1]; if (d > m) m = d} END {print m + 0}' "$1" "$2"; }
per_gb() { awk -v n="$1" -v b="$bytes" -v r="$runs" 'BEGIN {printf "%.1fk", n / (b * r / 1e9) / 1000}'; }
cpu_per_gb() { awk -v t="$1" -v hz="$hz" -v b="$bytes" -v r="$runs" 'BEGIN {printf "%.2f", t / hz / (b * r / 1e9)}'; }

if [ -z "${SESSION_PATH:-}" ]; then
  . scripts/lab-env.sh
  [ -n "${SESSION_NO_BUILD:-}" ] || lab_build
  echo "one stream $mib MiB each way, median of $runs alternating runs; CPU s/GB of dorv connect (op) and the agent;"
  echo "ssh true and connect time median of $runs; loopback; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-9s %7s %7s %6s | %7s %7s %6s | %5s %5s %5s %5s | %7s %7s %6s | %s\n' path "up MB/s" "ssh -L" ratio \
    "down" "ssh -L" ratio "op up" "down" "agt up" "down" "dorv ssh" "plain" "+ms" "connect_ms"
  for p in ${SESSION_PATHS:-direct turn-udp turn-tls relay}; do SESSION_PATH=$p bash "$0" "$build" "$mib" "$runs"; done
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi

path_env=()
case "$SESSION_PATH" in
  direct) ;;
  turn-udp) path_env=(DORV_LAB_START_ON_TURN=1) ;;
  turn-tls) path_env=(DORV_FORCE_TLS=1) ;;
  relay) export LAB_TURN=0 ;;
esac
. scripts/lab-env.sh
sink=$(lab_free_port) source=$(lab_free_port) slowsink=$(lab_free_port) feed=$(lab_free_port)
export LAB_EXTRA_SERVICE="sink=$sink feed=$feed" LAB_RELAY_LOG=0
lab_start >/dev/null
"${ends[@]}" serve "$sink" "$source" "$slowsink" "$feed" >"$work/ends.out" &
lab_pids+=($!)
lab_wait_port "$sink"
"$dorv" login --relay "$relay" --token lab-token >/dev/null 2>&1
ssh_opts=(-i "$user_key" -o IdentitiesOnly=yes -o BatchMode=yes -o UserKnownHostsFile=/dev/null
  -o StrictHostKeyChecking=no -o LogLevel=ERROR)

# Waits up to 30 s for a line matching $2 in file $1; on timeout shows the file and fails.
wait_line() {
  for _ in $(seq 300); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "$SESSION_PATH: no line '$2' in $1 after 30 s:" >&2
  cat "$1" >&2
  return 1
}

# A `dorv connect` to SERVICE on a port of its own choosing (no probe of a port picked beforehand,
# which another program may take meanwhile), measured once its session has chosen its data plane;
# sets $fwd and $connect_pid.
start_connect() {
  env ${path_env[@]+"${path_env[@]}"} DORV_LOG=dorv_session=info NO_COLOR=1 \
    "$dorv" connect alpha --service "$1" --port 0 >"$work/connect-$1.out" 2>"$work/connect-$1.err" &
  connect_pid=$!
  lab_pids+=($connect_pid)
  wait_line "$work/connect-$1.out" '^listening on '
  fwd=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\) .*/\1/p' "$work/connect-$1.out")
  wait_line "$work/connect-$1.err" 'data plane: \(direct\|TURN relay\|DO relay\)'
}
stop_connect() { kill -INT "$connect_pid"; wait "$connect_pid" 2>/dev/null || true; }

# One stream each way through `dorv connect`, up and down in turn; CPU ticks of both ends per way.
start_connect sink
up_fwd=$fwd up_pid=$connect_pid
start_connect feed
down_fwd=$fwd down_pid=$connect_pid
perf_pids=()
if [ -n "${SESSION_PERF:-}" ]; then
  mkdir -p "$SESSION_PERF"
  for who in up:$up_pid down:$down_pid agent:$agent_pid; do
    perf record -q ${SESSION_PERF_ARGS:-} -o "$SESSION_PERF/$SESSION_PATH-${who%%:*}.data" -p "${who#*:}" 2>/dev/null &
    perf_pids+=($!)
  done
  sleep 0.5
fi
up_t=() down_t=() op_up=0 op_down=0 agent_up=0 agent_down=0
sw_op_up=0 sw_op_down=0 sw_agent_up=0 sw_agent_down=0
th_op_up=0 th_op_down=0 th_agent_up=0 th_agent_down=0
th=$work/threads
for _ in $(seq "$runs"); do
  a0=$(ticks "$agent_pid") o0=$(ticks "$up_pid") sa0=$(switches "$agent_pid") so0=$(switches "$up_pid")
  thread_ticks "$agent_pid" >"$th.a0"; thread_ticks "$up_pid" >"$th.o0"
  up_t+=("$("${ends[@]}" push "$up_fwd" "$bytes")")
  a1=$(ticks "$agent_pid") o1=$(ticks "$up_pid") sa1=$(switches "$agent_pid") so1=$(switches "$up_pid")
  thread_ticks "$agent_pid" >"$th.a1"; thread_ticks "$up_pid" >"$th.o1"
  op_up=$((op_up + o1 - o0)) agent_up=$((agent_up + a1 - a0))
  sw_op_up=$((sw_op_up + so1 - so0)) sw_agent_up=$((sw_agent_up + sa1 - sa0))
  th_op_up=$((th_op_up + $(busiest "$th.o0" "$th.o1"))) th_agent_up=$((th_agent_up + $(busiest "$th.a0" "$th.a1")))
  a0=$a1 o0=$(ticks "$down_pid") sa0=$(switches "$agent_pid") so0=$(switches "$down_pid")
  cp "$th.a1" "$th.a0"; thread_ticks "$down_pid" >"$th.o0"
  down_t+=("$("${ends[@]}" pull "$down_fwd" "$bytes")")
  a1=$(ticks "$agent_pid") o1=$(ticks "$down_pid") sa1=$(switches "$agent_pid") so1=$(switches "$down_pid")
  thread_ticks "$agent_pid" >"$th.a1"; thread_ticks "$down_pid" >"$th.o1"
  op_down=$((op_down + o1 - o0)) agent_down=$((agent_down + a1 - a0))
  sw_op_down=$((sw_op_down + so1 - so0)) sw_agent_down=$((sw_agent_down + sa1 - sa0))
  th_op_down=$((th_op_down + $(busiest "$th.o0" "$th.o1"))) th_agent_down=$((th_agent_down + $(busiest "$th.a0" "$th.a1")))
done
for p in ${perf_pids[@]+"${perf_pids[@]}"}; do kill -INT "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
connect_pid=$up_pid; stop_connect
connect_pid=$down_pid; stop_connect

fwd_ssh=$(lab_free_port) fwd_ssh_down=$(lab_free_port)
ssh -N -F /dev/null "${ssh_opts[@]}" -o ExitOnForwardFailure=yes -L "127.0.0.1:$fwd_ssh:127.0.0.1:$sink" \
  -L "127.0.0.1:$fwd_ssh_down:127.0.0.1:$feed" -p "$ssh_port" "$lab_user@127.0.0.1" &
ssh_pid=$!
lab_pids+=($ssh_pid)
lab_wait_port "$fwd_ssh"
ssh_up=() ssh_down=()
for _ in $(seq "$runs"); do
  ssh_up+=("$("${ends[@]}" push "$fwd_ssh" "$bytes")")
  ssh_down+=("$("${ends[@]}" pull "$fwd_ssh_down" "$bytes")")
done
kill "$ssh_pid"; wait "$ssh_pid" 2>/dev/null || true

# `dorv ssh <device> true` beside plain ssh; the connect time from the session's own report.
dorv_ms=() plain_ms=() connect_ms=()
for _ in $(seq "$runs"); do
  t0=$(now_ms)
  env ${path_env[@]+"${path_env[@]}"} DORV_LOG=dorv_session=info NO_COLOR=1 \
    "$dorv" ssh "$lab_user@alpha" "${ssh_opts[@]}" true 2>"$work/ssh.err"
  t1=$(now_ms)
  dorv_ms+=($((t1 - t0)))
  connect_ms+=("$(sed -n 's/.*data plane: .*connect_ms=\([0-9]*\).*/\1/p' "$work/ssh.err" | tail -1)")
  t0=$(now_ms)
  ssh "${ssh_opts[@]}" -p "$ssh_port" "$lab_user@127.0.0.1" true
  t1=$(now_ms)
  plain_ms+=($((t1 - t0)))
done

ratio() { awk -v d="$1" -v s="$2" 'BEGIN {printf "%.2fx", s / d}'; }
du=$(echo "${up_t[@]}" | median) su=$(echo "${ssh_up[@]}" | median)
dd=$(echo "${down_t[@]}" | median) sd=$(echo "${ssh_down[@]}" | median)
dm=$(echo "${dorv_ms[@]}" | median) pm=$(echo "${plain_ms[@]}" | median) cm=$(echo "${connect_ms[@]}" | median)
printf '%-9s %7s %7s %6s | %7s %7s %6s | %5s %5s %5s %5s | %4s ms %4s ms %6s | %s\n' "$SESSION_PATH" \
  "$(mbs "$du")" "$(mbs "$su")" "$(ratio "$du" "$su")" "$(mbs "$dd")" "$(mbs "$sd")" "$(ratio "$dd" "$sd")" \
  "$(cpu_per_gb "$op_up")" "$(cpu_per_gb "$op_down")" "$(cpu_per_gb "$agent_up")" "$(cpu_per_gb "$agent_down")" \
  "$dm" "$pm" "+$((dm - pm))" "$cm"
echo "  s per run: dorv up ${up_t[*]}; down ${down_t[*]}; ssh -L up ${ssh_up[*]}; down ${ssh_down[*]}"
echo "  context switches per GB: op up $(per_gb "$sw_op_up") down $(per_gb "$sw_op_down"); agent up $(per_gb "$sw_agent_up") down $(per_gb "$sw_agent_down")"
echo "  busiest thread CPU s/GB: op up $(cpu_per_gb "$th_op_up") down $(cpu_per_gb "$th_op_down"); agent up $(cpu_per_gb "$th_agent_up") down $(cpu_per_gb "$th_agent_down")"
