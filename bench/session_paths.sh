#!/usr/bin/env bash
# Whole `dorv` sessions on each data-plane path, in one run: direct QUIC on loopback, QUIC over the
# lab coturn by UDP (DORV_LAB_START_ON_TURN) and by TLS (DORV_FORCE_TLS), and the relay without TURN
# credentials. Per path: one stream through `dorv connect` to a sink on the device beside `ssh -L`
# through a throwaway sshd to the same sink (MB/s), `dorv ssh <device> true` beside plain `ssh ...
# true` (ms), and the session's connect time as it reports it in `dp_path` (connect_ms).
#
#   bench/session_paths.sh [BUILD_DIR] [MiB] [RUNS]     (defaults: build-bench 512 5)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-bench}
mib=${2:-512}
runs=${3:-5}
bytes=$((mib << 20))
ends=(python3 "$root/bench/relay_path.py")
median() { tr ' ' '\n' | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
mbs() { awk -v b="$bytes" -v s="$1" 'BEGIN {printf "%.1f", b / s / 1e6}'; }
now_ms() { date +%s%3N; }

if [ -z "${SESSION_PATH:-}" ]; then
  . scripts/lab-env.sh
  lab_build
  echo "one stream $mib MiB, median of $runs runs; ssh true and connect time median of $runs; loopback"
  printf '%-10s %9s %9s %7s | %10s %10s %8s | %10s\n' path "dorv MB/s" "ssh -L" ratio "dorv ssh" "plain ssh" "+ms" "connect_ms"
  for p in direct turn-udp turn-tls relay; do SESSION_PATH=$p bash "$0" "$build" "$mib" "$runs"; done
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
sink=$(lab_free_port) source=$(lab_free_port) slowsink=$(lab_free_port)
export LAB_EXTRA_SERVICE=sink=$sink LAB_RELAY_LOG=0
lab_start >/dev/null
"${ends[@]}" serve "$sink" "$source" "$slowsink" >"$work/ends.out" &
lab_pids+=($!)
lab_wait_port "$sink"
"$dorv" login --relay "$relay" --token lab-token >/dev/null 2>&1
ssh_opts=(-i "$user_key" -o IdentitiesOnly=yes -o BatchMode=yes -o UserKnownHostsFile=/dev/null
  -o StrictHostKeyChecking=no -o LogLevel=ERROR)

# One stream through `dorv connect`.
fwd=$(lab_free_port)
env ${path_env[@]+"${path_env[@]}"} "$dorv" connect alpha --service sink --port "$fwd" >"$work/connect.out" 2>&1 &
connect_pid=$!
lab_pids+=($connect_pid)
lab_wait_port "$fwd"
dorv_t=()
for _ in $(seq "$runs"); do dorv_t+=("$("${ends[@]}" push "$fwd" "$bytes")"); done
kill -INT "$connect_pid"; wait "$connect_pid" 2>/dev/null || true

fwd_ssh=$(lab_free_port)
ssh -N -F /dev/null "${ssh_opts[@]}" -o ExitOnForwardFailure=yes -L "127.0.0.1:$fwd_ssh:127.0.0.1:$sink" \
  -p "$ssh_port" "$lab_user@127.0.0.1" &
ssh_pid=$!
lab_pids+=($ssh_pid)
lab_wait_port "$fwd_ssh"
ssh_t=()
for _ in $(seq "$runs"); do ssh_t+=("$("${ends[@]}" push "$fwd_ssh" "$bytes")"); done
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

d=$(echo "${dorv_t[@]}" | median) s=$(echo "${ssh_t[@]}" | median)
dm=$(echo "${dorv_ms[@]}" | median) pm=$(echo "${plain_ms[@]}" | median) cm=$(echo "${connect_ms[@]}" | median)
printf '%-10s %9s %9s %6.2fx | %8s ms %8s ms %8s | %10s\n' "$SESSION_PATH" "$(mbs "$d")" "$(mbs "$s")" \
  "$(awk -v d="$d" -v s="$s" 'BEGIN {print s / d}')" "$dm" "$pm" "+$((dm - pm))" "$cm"
