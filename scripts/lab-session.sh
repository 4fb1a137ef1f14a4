#!/usr/bin/env bash
# The main job on one machine: builds dorv and the lab stand-ins, starts the lab relay, a throwaway
# sshd on loopback and the lab device agent in front of it, signs in with a token, runs
# `dorv ssh` to the lab device with a remote command, and stops everything it started.
#
#   scripts/lab-session.sh [BUILD_DIR]      (default: build; skips setup with DORV_SKIP_SETUP=1)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}

if [ "${DORV_SKIP_SETUP:-0}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then bash scripts/setup.sh; else sudo bash scripts/setup.sh; fi
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" dorv dorv-lab-agent >/dev/null
dorv=$root/$build/cli/dorv

work=$(mktemp -d /tmp/dorv-lab.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on 127.0.0.1:$1" >&2; return 1
}

# A throwaway sshd on loopback that lets this user in with a fresh key.
ssh_port=$(free_port)
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/user_key"
cp "$work/user_key.pub" "$work/authorized_keys"
chmod 600 "$work/authorized_keys"
mkdir -p /run/sshd 2>/dev/null || true
cat >"$work/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $ssh_port
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
PidFile none
CONF
/usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
pids+=($!)
wait_port "$ssh_port"

# The lab relay, seeded with one device whose agent may connect with a known token.
relay_port=$(free_port)
cat >"$work/seed.json" <<JSON
{"tokens": [{"token": "lab-token", "role": "admin"}],
 "agentTokens": {"dev_alpha": "agent-secret"},
 "devices": [{"id": "dev_alpha", "name": "alpha", "tags": ["lab"], "status": "active",
              "connectedAt": 1700000000000, "agentVersion": "0.2.56", "platform": "linux",
              "services": [{"name": "ssh", "type": "ssh", "port": 22, "enabled": true}]}]}
JSON
python3 lab/relay/relay.py --host 127.0.0.1 --port "$relay_port" --seed "$work/seed.json" \
  --log "$work/relay.log" 2>"$work/relay.err" &
pids+=($!)
wait_port "$relay_port"
relay=http://127.0.0.1:$relay_port

# The device agent, forwarding the device's ssh service to the throwaway sshd.
echo agent-secret >"$work/agent-token"
"$root/$build/lab/agent/dorv-lab-agent" --relay "$relay" --device dev_alpha --token-file "$work/agent-token" \
  --service "ssh=tcp:127.0.0.1:$ssh_port" >"$work/agent.out" 2>"$work/agent.err" &
pids+=($!)
for _ in $(seq 100); do grep -q '^waiting' "$work/agent.out" 2>/dev/null && break; sleep 0.1; done

export XDG_CONFIG_HOME=$work/config
"$dorv" login --relay "$relay" --token lab-token
echo "+ dorv ssh alpha 'echo hello from \$(hostname) through dorv'"
"$dorv" ssh "$(id -un)@alpha" -i "$work/user_key" -o IdentitiesOnly=yes -o BatchMode=yes \
  'echo hello from $(hostname) through dorv'
