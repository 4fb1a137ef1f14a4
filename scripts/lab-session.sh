#!/usr/bin/env bash
# The main job on one machine: builds dorv and the lab stand-ins, starts coturn, the lab relay, a
# throwaway sshd on loopback and the lab device agent in front of it, signs in with a token, runs
# `dorv ssh` to the lab device with a remote command, says which data-plane path the session took,
# and stops everything it started.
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
# Which data-plane path the session took, as it reported it to the relay.
python3 - "$work/relay.log" <<'PY'
import json, sys
paths = [e for e in map(json.loads, open(sys.argv[1])) if e.get("t") == "dp_path"]
if paths:
    p = paths[-1]
    print("session path: %s over %s%s, connected in %s ms" % (
        p.get("path"), p.get("transport"), " (%s)" % p["reason"] if p.get("reason") else "", p.get("connectMs")))
else:
    print("session path: not reported")
PY
