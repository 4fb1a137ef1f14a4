#!/usr/bin/env bash
# Sets up, builds and runs the main job against the lab on this machine: the lab relay, a
# throwaway sshd and the lab device agent on loopback; sign in with a token; `dorv ssh` to the lab
# device running a remote command; then everything started is stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
exec bash scripts/lab-session.sh "${1:-build}"
