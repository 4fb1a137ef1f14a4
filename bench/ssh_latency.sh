#!/usr/bin/env bash
# Time from `dorv ssh alpha true` to exit, and bulk `scp` throughput through the tunnel, each
# beside plain ssh/scp to the same loopback sshd. Runs the lab of scripts/lab-env.sh.
#
#   bench/ssh_latency.sh [BUILD_DIR] [RUNS] [MiB]     (defaults: build-bench 10 200)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-bench}
runs=${2:-10}
mib=${3:-200}
if [ -f "$build/CMakeCache.txt" ]; then cmake "$build" >/dev/null
else cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null; fi
ninja -C "$build" dorv dorv-lab-agent dorv_lab_agent_session_relay_test >/dev/null

. scripts/lab-env.sh
lab_start
"$dorv" login --relay "$relay" --token lab-token >/dev/null 2>&1

keys=(-F /dev/null -i "$user_key" -o IdentitiesOnly=yes -o BatchMode=yes)
plain=("${keys[@]}" -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o LogLevel=ERROR)

# Median wall time in ms of running the command $runs times.
median_ms() {
  local t=()
  for _ in $(seq "$runs"); do
    local s e
    s=$(date +%s%N)
    "$@" >/dev/null
    e=$(date +%s%N)
    t+=($(((e - s) / 1000000)))
  done
  printf '%s\n' "${t[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

"$dorv" ssh "$lab_user@alpha" "${keys[@]}" true  # pins the device and warms the caches
dorv_ms=$(median_ms "$dorv" ssh "$lab_user@alpha" "${keys[@]}" true)
ssh_ms=$(median_ms ssh "${plain[@]}" -p "$ssh_port" "$lab_user@127.0.0.1" true)

head -c $((mib << 20)) /dev/urandom >"$work/bulk.bin"
throughput() {  # MB/s of one copy
  local s e
  s=$(date +%s%N)
  "$@" >/dev/null
  e=$(date +%s%N)
  awk -v b=$((mib << 20)) -v ns=$((e - s)) 'BEGIN {printf "%.1f", b / (ns / 1e9) / 1e6}'
}
dorv_mbs=$(throughput "$dorv" scp "${keys[@]}" "$work/bulk.bin" "$lab_user@alpha:$work/copy1.bin")
scp_mbs=$(throughput scp "${plain[@]}" -P "$ssh_port" "$work/bulk.bin" "$lab_user@127.0.0.1:$work/copy2.bin")
cmp -s "$work/bulk.bin" "$work/copy1.bin" || { echo "the copy through the tunnel differs" >&2; exit 1; }

echo "ssh true, median of $runs:  dorv ssh ${dorv_ms} ms   plain ssh ${ssh_ms} ms"
echo "scp ${mib} MiB:             dorv scp ${dorv_mbs} MB/s   plain scp ${scp_mbs} MB/s"
