#!/usr/bin/env bash
# Time from `dorv ssh alpha true` to exit, beside plain `ssh` to the same loopback sshd. Runs the
# lab of scripts/lab-env.sh. Prints the median of each and the difference. The session takes the relay
# path (the lab without coturn) unless LAB_TURN=1 is given; bench/session_paths.sh times the others.
#
# The lab relay does not log frames here (LAB_RELAY_LOG=0): that is the stand-in's cost, not dorv's.
# BEFORE=path/to/other/dorv also times that program in the same rounds (a build to compare with).
#
#   bench/ssh_latency.sh [BUILD_DIR] [RUNS]     (defaults: build-bench 21)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-bench}
runs=${2:-21}
export LAB_TURN=${LAB_TURN:-0} LAB_RELAY_LOG=${LAB_RELAY_LOG:-0}
before=${BEFORE:-}
. scripts/lab-env.sh
lab_build
lab_start >/dev/null
lab_login

# Wall time in ms of one run of the command.
once_ms() {
  local s e
  s=$(date +%s%N)
  "$@" >/dev/null
  e=$(date +%s%N)
  echo $(((e - s) / 1000000))
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

"$dorv" ssh "$lab_user@alpha" "${ssh_keys[@]}" true  # pins the device and warms the caches
ssh "${ssh_plain[@]}" -p "$ssh_port" "$lab_user@127.0.0.1" true
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# Interleaved, so that a busy machine weighs on both alike.
[ -n "$before" ] && "$before" ssh "$lab_user@alpha" "${ssh_keys[@]}" true
dorv_t=() ssh_t=() before_t=()
for _ in $(seq "$runs"); do
  dorv_t+=($(once_ms "$dorv" ssh "$lab_user@alpha" "${ssh_keys[@]}" true))
  ssh_t+=($(once_ms ssh "${ssh_plain[@]}" -p "$ssh_port" "$lab_user@127.0.0.1" true))
  [ -n "$before" ] && before_t+=($(once_ms "$before" ssh "$lab_user@alpha" "${ssh_keys[@]}" true))
done
dorv_ms=$(printf '%s\n' "${dorv_t[@]}" | median)
ssh_ms=$(printf '%s\n' "${ssh_t[@]}" | median)

# The median of each round's own difference weighs less on a load that drifts between rounds.
paired() { local -n a=$1; for i in "${!a[@]}"; do echo $((a[i] - ssh_t[i])); done | median; }

echo "ssh true, median of $runs:  dorv ssh ${dorv_ms} ms   plain ssh ${ssh_ms} ms   difference $((dorv_ms - ssh_ms)) ms" \
  "  (median of the rounds' differences $(paired dorv_t) ms)"
echo "  load average before the rounds $load_before, after them $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "$before" ]; then
  before_ms=$(printf '%s\n' "${before_t[@]}" | median)
  echo "  $before in the same rounds: ${before_ms} ms   difference $((before_ms - ssh_ms)) ms" \
    "  (median of the rounds' differences $(paired before_t) ms)"
fi
