#!/usr/bin/env bash
# Runs coturn in the foreground as a lab TURN server: loopback only (IPv4 and IPv6), long-term
# credentials with one test user, loopback peers allowed, no CLI, its database and logs in a folder
# of its own; TLS only when asked for, with the given certificate, key and TCP port. Tests and
# benchmarks start it themselves; it is never a system service.
#   lab/coturn/coturn.sh --dir DIR --port PORT|auto [--max-lifetime SECONDS] [--user-quota N]
#                        [--tls CERT KEY TLS_PORT|auto] [--ip ADDRESS] [turnserver args...]
# --ip listens and relays on that one address in place of the loopback ones (the NAT lab's
# public namespace).
# --port auto takes a block of ports no other lab coturn on the machine holds and writes what it
# took to DIR/ports ("port P", "tls-port T", "relay-ports A-B"; the TLS port only with --tls ...
# auto). coturn binds its UDP and TCP ports with SO_REUSEPORT, so a second coturn on a port another
# already holds starts without complaint and the kernel shares the clients out between the two;
# ports found free a moment before cannot rule that out, a block held for the server's life can.
# The block is held by a lock on a file in /tmp/dorv-coturn-ports that turnserver inherits: it is
# let go when the server ends, however it ends. Blocks lie below the kernel's ephemeral ports, so
# no socket bound to port 0 lands in one; each holds the listening port, its alternative (P+1),
# the TLS port and its alternative (P+2, P+3), and the rest is the server's relay range.
# The user is "dorv-test" with the password "dorv-test-secret" in the realm "dorv.lab".
set -euo pipefail
dir="" port="" extra=() tls=(--no-tls) tls_cert="" tls_key="" tls_port=""
ips=(--listening-ip=127.0.0.1 --listening-ip=::1 --relay-ip=127.0.0.1 --relay-ip=::1)
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) dir=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --max-lifetime) extra+=("--max-allocate-lifetime=$2"); shift 2 ;;
    --user-quota) extra+=("--user-quota=$2"); shift 2 ;;
    --ip) ips=("--listening-ip=$2" "--relay-ip=$2"); shift 2 ;;
    --tls) tls_cert=$2 tls_key=$3 tls_port=$4; shift 4 ;;
    *) extra+=("$1"); shift ;;
  esac
done
if [ -z "$dir" ] || [ -z "$port" ]; then
  echo "usage: coturn.sh --dir DIR --port PORT|auto [--max-lifetime S] [--user-quota N] [--tls CERT KEY PORT|auto] [args...]" >&2
  exit 2
fi
mkdir -p "$dir"
if [ "$port" = auto ]; then
  block_size=100
  # 20000-31999; a test of the reservation itself narrows it to a few blocks of its own.
  read -r first_block blocks <<<"${DORV_TEST_COTURN_BLOCKS:-20000 120}"
  locks=/tmp/dorv-coturn-ports
  mkdir -p -m 1777 "$locks" 2>/dev/null || true
  # Whether the four listening ports of a block can be bound, UDP and TCP, on both loopbacks (TCP
  # with SO_REUSEADDR, as coturn binds it, so a past server's connections in TIME_WAIT do not count).
  bindable() {
    python3 - "$1" <<'PY'
import socket, sys
p = int(sys.argv[1])
for q in range(p, p + 4):
    for fam, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
            with socket.socket(fam, kind) as s:
                if kind == socket.SOCK_STREAM:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                try:
                    s.bind((host, q))
                except OSError:
                    sys.exit(1)
PY
  }
  start=$((RANDOM % blocks)) port=""
  for i in $(seq 0 $((blocks - 1))); do
    base=$((first_block + (start + i) % blocks * block_size))
    lock="$locks/$base"
    [ -e "$lock" ] || : >"$lock" 2>/dev/null || true
    exec 9<"$lock" || continue
    if flock -n 9 && bindable "$base"; then
      port=$base
      break
    fi
    exec 9<&-
  done
  if [ -z "$port" ]; then
    echo "coturn.sh: every block of ports in $first_block-$((first_block + blocks * block_size - 1)) is taken" >&2
    exit 1
  fi
  extra+=("--min-port=$((port + 4))" "--max-port=$((port + block_size - 1))")
  {
    echo "port $port"
    if [ "$tls_port" = auto ]; then echo "tls-port $((port + 2))"; fi
    echo "relay-ports $((port + 4))-$((port + block_size - 1))"
  } >"$dir/ports.new"
  mv "$dir/ports.new" "$dir/ports"
fi
if [ "$tls_port" = auto ]; then
  if [ -z "${block_size:-}" ]; then
    echo "coturn.sh: a TLS port of auto needs --port auto" >&2
    exit 2
  fi
  tls_port=$((port + 2))
fi
if [ -n "$tls_port" ]; then tls=("--cert=$tls_cert" "--pkey=$tls_key" "--tls-listening-port=$tls_port"); fi
exec turnserver -n --no-cli "${tls[@]}" --no-dtls --no-stdout-log --simple-log \
  --log-file="$dir/turnserver.log" --pidfile="$dir/turnserver.pid" --userdb="$dir/turndb.sqlite" \
  "${ips[@]}" \
  --listening-port="$port" --lt-cred-mech --realm=dorv.lab --user=dorv-test:dorv-test-secret \
  --allow-loopback-peers --no-multicast-peers \
  ${extra[@]+"${extra[@]}"}
