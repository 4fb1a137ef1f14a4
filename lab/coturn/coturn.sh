#!/usr/bin/env bash
# Runs coturn in the foreground as a lab TURN server: loopback only (IPv4 and IPv6), long-term
# credentials with one test user, loopback peers allowed, no CLI, its database and logs in a folder
# of its own; TLS only when asked for, with the given certificate, key and TCP port. Tests and
# benchmarks start it themselves; it is never a system service.
#   lab/coturn/coturn.sh --dir DIR --port PORT [--max-lifetime SECONDS] [--user-quota N]
#                        [--tls CERT KEY TLS_PORT] [--ip ADDRESS] [turnserver args...]
# --ip listens and relays on that one address in place of the loopback ones (the NAT lab's
# public namespace).
# The user is "dorv-test" with the password "dorv-test-secret" in the realm "dorv.lab".
set -euo pipefail
dir="" port="" extra=() tls=(--no-tls)
ips=(--listening-ip=127.0.0.1 --listening-ip=::1 --relay-ip=127.0.0.1 --relay-ip=::1)
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) dir=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --max-lifetime) extra+=("--max-allocate-lifetime=$2"); shift 2 ;;
    --user-quota) extra+=("--user-quota=$2"); shift 2 ;;
    --ip) ips=("--listening-ip=$2" "--relay-ip=$2"); shift 2 ;;
    --tls) tls=("--cert=$2" "--pkey=$3" "--tls-listening-port=$4"); shift 4 ;;
    *) extra+=("$1"); shift ;;
  esac
done
if [ -z "$dir" ] || [ -z "$port" ]; then
  echo "usage: coturn.sh --dir DIR --port PORT [--max-lifetime S] [--user-quota N] [args...]" >&2
  exit 2
fi
mkdir -p "$dir"
exec turnserver -n --no-cli "${tls[@]}" --no-dtls --no-stdout-log --simple-log \
  --log-file="$dir/turnserver.log" --pidfile="$dir/turnserver.pid" --userdb="$dir/turndb.sqlite" \
  "${ips[@]}" \
  --listening-port="$port" --lt-cred-mech --realm=dorv.lab --user=dorv-test:dorv-test-secret \
  --allow-loopback-peers --no-multicast-peers \
  ${extra[@]+"${extra[@]}"}
