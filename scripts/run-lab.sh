#!/usr/bin/env bash
# Sets up, builds and runs the main job against the lab on this machine: coturn, the lab relay, a
# throwaway sshd and the lab device agent on loopback; sign in with a token; `dorv ssh` to the lab
# device running a remote command, and which data-plane path the session took (direct QUIC unless
# DORV_FORCE_TLS or DORV_LAB_START_ON_TURN say otherwise); then everything started is stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
exec bash scripts/lab-session.sh "${1:-build}"
