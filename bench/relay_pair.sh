#!/usr/bin/env bash
# Two `dorv` programs on one lab, taking turns: each holds its own `dorv connect` session through
# the same lab relay and agent to one sink, and one push after another goes through each. Prints
# per push the MB/s, the session's user and system CPU seconds per GB and the lab relay's, so that
# a change to the relay path is seen beside the program before it without the spread between labs.
#
#   bench/relay_pair.sh [BUILD_DIR] OTHER_DORV [MiB] [PAIRS] [push|pull]
#   (defaults: build-bench, 512, 6, push; "pull" takes the bytes from a feed on the device's side,
#   the download direction)
#
# BUILD_DIR is built as in bench/relay_path.sh and gives the first program ("a") and the lab;
# OTHER_DORV is the second ("b"), e.g. another tree's build/cli/dorv.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-bench}
other=${2:?the other dorv program}
mib=${3:-512}
pairs=${4:-6}
direction=${5:-push}
case $direction in push) service=sink ;; pull) service=feed ;; *) echo "push or pull, not $direction" >&2; exit 2 ;; esac
bytes=$((mib << 20))
. scripts/lab-env.sh  # lab_pids, lab_cleanup, lab_free_port, lab_wait_port, lab_build, ...
lab_build
trap lab_cleanup EXIT
work=$(mktemp -d /tmp/dorv-relay-pair.XXXXXX)
ends=(python3 "$root/bench/relay_path.py")
lab_user=$(id -un)
hz=$(getconf CLK_TCK)
. bench/measure.sh  # ticks, mbs

sink=$(lab_free_port) source=$(lab_free_port) slowsink=$(lab_free_port) feed=$(lab_free_port)
"${ends[@]}" serve "$sink" "$source" "$slowsink" "$feed" >"$work/ends.out" &
lab_pids+=($!)
lab_wait_port "$sink"
cat >"$work/seed.json" <<JSON
{"tokens": [{"token": "lab-token", "role": "admin"}],
 "agentTokens": {"dev_alpha": "agent-secret"},
 "devices": [{"id": "dev_alpha", "name": "alpha", "tags": ["lab"], "status": "active",
              "connectedAt": 1700000000000, "agentVersion": "0.2.56", "platform": "linux",
              "services": [{"name": "sink", "type": "http", "port": 9, "enabled": true},
                           {"name": "feed", "type": "http", "port": 10, "enabled": true}]}]}
JSON
lab_start_relay
echo agent-secret >"$work/agent-token"
"$root/$build/lab/agent/dorv-lab-agent" --relay "$relay" --device dev_alpha --token-file "$work/agent-token" \
  --service "sink=tcp:127.0.0.1:$sink" --service "feed=tcp:127.0.0.1:$feed" >"$work/agent.out" 2>"$work/agent.err" &
lab_pids+=($!)
lab_wait_agent
export HOME=$work XDG_CONFIG_HOME=$work/config
dorv=$root/$build/cli/dorv
lab_login

# Starts `PROGRAM connect alpha --service SERVICE`; sets one_pid and one_port.
start_one() {
  one_port=$(lab_free_port)
  "$1" connect alpha --service "$service" --port "$one_port" >"$work/c-$one_port.out" 2>"$work/c-$one_port.err" &
  one_pid=$!
  lab_pids+=($one_pid)
  for _ in $(seq 100); do grep -q '^listening on' "$work/c-$one_port.out" 2>/dev/null && break; sleep 0.1; done
  grep -q '^listening on' "$work/c-$one_port.out" || { cat "$work/c-$one_port.err" >&2; exit 1; }
}
cpu() { awk '{sub(/^.*\) /, ""); print $12, $13}' "/proc/$1/stat"; }
per_gb() { awk -v t="$1" -v hz="$hz" -v b="$bytes" 'BEGIN {printf "%.2f", t / hz / (b / 1e9)}'; }
start_one "$dorv"; a_pid=$one_pid a_port=$one_port
start_one "$other"; b_pid=$one_pid b_port=$one_port
sleep 1
for port in "$a_port" "$b_port"; do "${ends[@]}" "$direction" "$port" $((64 << 20)) >/dev/null; done  # warm up
echo "$mib MiB a $direction; a: $dorv, b: $other; CPU s/GB"
for _ in $(seq "$pairs"); do
  for w in a b; do
    if [ $w = a ]; then p=$a_pid port=$a_port; else p=$b_pid port=$b_port; fi
    read -r u0 s0 < <(cpu "$p"); r0=$(ticks "$relay_pid")
    secs=$("${ends[@]}" "$direction" "$port" "$bytes")
    read -r u1 s1 < <(cpu "$p"); r1=$(ticks "$relay_pid")
    echo "$w $(mbs "$secs") MB/s  dorv user $(per_gb $((u1 - u0))) system $(per_gb $((s1 - s0))) all $(per_gb $((u1 - u0 + s1 - s0)))  lab relay $(per_gb $((r1 - r0)))"
  done
done
