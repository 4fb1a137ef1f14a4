#!/usr/bin/env bash
# The main job on one machine: builds dorv and the lab stand-ins, starts the lab relay, a throwaway
# sshd on loopback and the lab device agent in front of it, signs in with a token, runs
# `dorv ssh` to the lab device with a remote command, and stops everything it started.
#
#   scripts/lab-session.sh [BUILD_DIR]      (default: build; DORV_SKIP_SETUP=1 skips the packages)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}

if [ "${DORV_SKIP_SETUP:-0}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then bash scripts/setup.sh; else sudo bash scripts/setup.sh; fi
fi
if [ -f "$build/CMakeCache.txt" ]; then cmake "$build" >/dev/null
else cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; fi
ninja -C "$build" -j "$(bash scripts/jobs.sh)" dorv dorv-lab-agent dorv_lab_wsbridge dorv_lab_agent_session_relay_test >/dev/null

. scripts/lab-env.sh
lab_start

"$dorv" login --relay "$relay" --token lab-token
echo "+ dorv ssh $lab_user@alpha 'echo hello from \$(hostname) through dorv'"
"$dorv" ssh "$lab_user@alpha" -i "$user_key" -o IdentitiesOnly=yes -o BatchMode=yes \
  'echo hello from $(hostname) through dorv'
