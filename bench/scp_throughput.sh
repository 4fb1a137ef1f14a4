#!/usr/bin/env bash
# Bulk `scp` throughput through the tunnel (`dorv scp`, lab relay and lab agent on loopback) beside
# plain `scp` to the same loopback sshd, both ways. Runs the lab of scripts/lab-env.sh.
#
#   bench/scp_throughput.sh [BUILD_DIR] [MiB] [RUNS]     (defaults: build-bench 200 3; best run shown)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-bench}
mib=${2:-200}
runs=${3:-3}
. scripts/lab-env.sh
lab_build
lab_start >/dev/null
lab_login

head -c $((mib << 20)) /dev/urandom >"$work/bulk.bin"
"$dorv" ssh "$lab_user@alpha" "${ssh_keys[@]}" true  # pins the device

# The best MB/s (10^6 bytes a second) of $runs copies.
best_mbs() {
  for _ in $(seq "$runs"); do
    local s e
    s=$(date +%s%N)
    "$@" >/dev/null
    e=$(date +%s%N)
    awk -v b=$((mib << 20)) -v ns=$((e - s)) 'BEGIN {printf "%.1f\n", b / (ns / 1e9) / 1e6}'
  done | sort -g | tail -1
}
up_dorv=$(best_mbs "$dorv" scp "${ssh_keys[@]}" "$work/bulk.bin" "$lab_user@alpha:$work/up1.bin")
up_scp=$(best_mbs scp "${ssh_plain[@]}" -P "$ssh_port" "$work/bulk.bin" "$lab_user@127.0.0.1:$work/up2.bin")
down_dorv=$(best_mbs "$dorv" scp "${ssh_keys[@]}" "alpha:$work/bulk.bin" "$work/down1.bin")
down_scp=$(best_mbs scp "${ssh_plain[@]}" -P "$ssh_port" "$lab_user@127.0.0.1:$work/bulk.bin" "$work/down2.bin")
for f in up1 down1; do
  cmp -s "$work/bulk.bin" "$work/$f.bin" || { echo "the copy through the tunnel ($f) differs" >&2; exit 1; }
done

echo "scp ${mib} MiB upload, best of $runs:    dorv scp ${up_dorv} MB/s   plain scp ${up_scp} MB/s"
echo "scp ${mib} MiB download, best of $runs:  dorv scp ${down_dorv} MB/s   plain scp ${down_scp} MB/s"
