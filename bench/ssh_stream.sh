#!/usr/bin/env bash
# One bulk stream through `dorv ssh` — `dorv ssh alpha 'cat > /dev/null'` fed from standard input —
# beside plain `ssh` to the same loopback sshd: MB/s of each (best of RUNS), their ratio, and the
# CPU seconds per GB of the lab relay's byte path during the dorv runs. Runs the lab of
# scripts/lab-env.sh without its per-frame request log. The session takes the relay path (the lab
# without coturn) unless LAB_TURN=1 is given; bench/session_paths.sh measures the others.
#
#   bench/ssh_stream.sh [BUILD_DIR] [MiB] [RUNS]     (defaults: build-bench 256 3)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-bench}
mib=${2:-256}
runs=${3:-3}
bytes=$((mib << 20))
export LAB_TURN=${LAB_TURN:-0}
. scripts/lab-env.sh
lab_build
LAB_RELAY_LOG=0 lab_start >/dev/null
lab_login

"$dorv" ssh "$lab_user@alpha" "${ssh_keys[@]}" true  # pins the device
hz=$(getconf CLK_TCK)
. bench/measure.sh  # ticks

# MB/s (10^6 bytes a second) of one run.
once_mbs() {
  local s e
  s=$(date +%s%N)
  head -c "$bytes" /dev/zero | "$@" 'cat > /dev/null'
  e=$(date +%s%N)
  awk -v b="$bytes" -v ns=$((e - s)) 'BEGIN {printf "%.1f\n", b / (ns / 1e9) / 1e6}'
}
# Interleaved, so that a busy machine weighs on both alike.
dorv_r=() ssh_r=()
r0=$(ticks "$relay_pid")
for _ in $(seq "$runs"); do
  dorv_r+=($(once_mbs "$dorv" ssh "$lab_user@alpha" "${ssh_keys[@]}"))
  ssh_r+=($(once_mbs ssh "${ssh_plain[@]}" -p "$ssh_port" "$lab_user@127.0.0.1"))
done
r1=$(ticks "$relay_pid")
best() { printf '%s\n' "$@" | sort -g | tail -1; }
dorv_best=$(best "${dorv_r[@]}") ssh_best=$(best "${ssh_r[@]}")
echo "ssh 'cat > /dev/null', $mib MiB, best of $runs:  dorv ssh $dorv_best MB/s   plain ssh $ssh_best MB/s" \
  "  ratio $(awk -v a="$dorv_best" -v b="$ssh_best" 'BEGIN {printf "%.2f", a / b}')"
awk -v t=$((r1 - r0)) -v hz="$hz" -v gb="$(awk -v b="$bytes" -v n="$runs" 'BEGIN {print b * n / 1e9}')" \
  'BEGIN {printf "lab relay byte path: %.2f CPU s/GB\n", t / hz / gb}'
