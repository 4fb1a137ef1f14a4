#!/usr/bin/env bash
# One whole `dorv stdio` session across the NAT lab: the lab relay on the public segment
# (203.0.113.10, port 443, reached by both NATed hosts, also through a router that lets only TCP
# 443 out), the lab device agent and an echo service in the device's namespace, and dorv signed in
# and bridging standard input in the operator's namespace. Sends BYTES through the device's echo
# service and checks that they come back exactly; prints the time and, when the session reported
# its data-plane path to the relay (dp_path), that path. Run as root; everything it starts is stopped and the
# lab removed when it ends.
#
#   lab/nat/session.sh [BUILD_DIR [OP_KIND [DEV_KIND [BYTES]]]]   (defaults: build port port 1048576)
#   lab/nat/session.sh BUILD_DIR all [BYTES]     one session for every pairing, a line each
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
if [ "${2:-}" = all ]; then
  failed=0
  for o in none full addr port sym blocked; do
    for d in none full addr port sym blocked; do
      bash "$0" "$build" "$o" "$d" "${3:-1048576}" 2>&1 | tail -1 || failed=1
    done
  done
  exit "$failed"
fi
opk=${2:-port} devk=${3:-port} bytes=${4:-1048576}
tag=s$$
natlab=$here/natlab.sh
dorv=$build/cli/dorv agent=$build/lab/agent/dorv-lab-agent
for f in "$dorv" "$agent"; do [ -x "$f" ] || { echo "session: build $f first" >&2; exit 1; }; done

trap 'bash "$natlab" down "$tag"' EXIT
bash "$natlab" sweep
NATLAB_OWNER=$$ bash "$natlab" up "$tag" "$opk" "$devk"
eval "$(bash "$natlab" env "$tag")"
work=/tmp/dorvnat-$tag/session
mkdir -p "$work/home"
relay=http://$NATLAB_RELAY_IP:443
# dorv sends its token in the clear only to this machine's own loopback: in the operator's
# namespace a TCP forwarder on its loopback carries the connection to the relay, across the NAT.
op_relay=http://127.0.0.1:8443

cat >"$work/seed.json" <<JSON
{"tokens": [{"token": "lab-token", "role": "admin"}],
 "agentTokens": {"dev_alpha": "agent-secret"},
 "devices": [{"id": "dev_alpha", "name": "alpha", "tags": ["lab"], "status": "active",
              "connectedAt": 1700000000000, "agentVersion": "0.2.56", "platform": "linux",
              "services": [{"name": "echo", "type": "tcp", "port": 7, "enabled": true}]}],
 "turn": {"urls": ["$NATLAB_TURN_URL"], "username": "$NATLAB_TURN_USER", "credential": "$NATLAB_TURN_PASSWORD"}}
JSON
echo agent-secret >"$work/agent-token"

# The processes below live in the lab's namespaces; taking the lab down ends them.
setsid bash "$natlab" exec "$tag" pub python3 "$root/lab/relay/relay.py" --host "$NATLAB_RELAY_IP" --port 443 \
  --seed "$work/seed.json" --log "$work/relay.log" </dev/null >"$work/relay.out" 2>"$work/relay.err" &
for _ in $(seq 100); do
  bash "$natlab" exec "$tag" pub ss -ltn | grep -q "$NATLAB_RELAY_IP:443" && break
  sleep 0.1
done

setsid bash "$natlab" exec "$tag" dev python3 "$root/lab/echo/echo_services.py" </dev/null >"$work/echo.out" 2>&1 &
for _ in $(seq 100); do grep -q '^ports' "$work/echo.out" 2>/dev/null && break; sleep 0.05; done
read -r _ echo_port _ <"$work/echo.out"
# Both ends reach the lab's coturn as the relay's credentials say, and trust the lab's CA for its TLS
# port; the NAT probe's second destination is the lab's second STUN port.
setsid bash "$natlab" exec "$tag" dev env DORV_NAT_PROBE="$NATLAB_NAT_PROBE" "$agent" --relay "$relay" --device dev_alpha \
  --token-file "$work/agent-token" --service "echo=tcp:127.0.0.1:$echo_port" \
  --turn-tls "$NATLAB_TLS_SERVER" --turn-roots "$NATLAB_CA" </dev/null >"$work/agent.out" 2>"$work/agent.err" &
for _ in $(seq 100); do grep -q '^waiting' "$work/agent.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^waiting' "$work/agent.out" || { echo "session: the agent did not reach the relay:" >&2; cat "$work/agent.err" >&2; exit 1; }

setsid bash "$natlab" exec "$tag" op socat TCP-LISTEN:8443,bind=127.0.0.1,reuseaddr,fork \
  "TCP:$NATLAB_RELAY_IP:443" </dev/null >"$work/socat.out" 2>&1 &
for _ in $(seq 100); do
  bash "$natlab" exec "$tag" op ss -ltn | grep -q "127.0.0.1:8443" && break
  sleep 0.05
done

in_op() {
  bash "$natlab" exec "$tag" op env HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" DORV_NAT_PROBE="$NATLAB_NAT_PROBE" \
    DORV_TEST_TURN_TLS="$NATLAB_TLS_SERVER" DORV_TEST_TURN_ROOTS="$NATLAB_CA" "$@"
}
in_op "$dorv" login --relay "$op_relay" --token lab-token >"$work/login.out" 2>&1 || {
  echo "session: dorv login failed:" >&2; cat "$work/login.out" >&2; exit 1; }
head -c "$bytes" /dev/urandom >"$work/in"
start=$(date +%s.%N)
in_op env DORV_LOG=warn,dorv_turn=info "$dorv" stdio alpha --service echo <"$work/in" >"$work/out" 2>"$work/dorv.err" || {
  echo "session: dorv stdio failed:" >&2; cat "$work/dorv.err" >&2; exit 1; }
end=$(date +%s.%N)
if cmp -s "$work/in" "$work/out"; then exact=yes; else exact=no; fi
# The path as the session reported it to the relay (its dp_path message).
path=$(python3 - "$work/relay.log" <<'PY' 2>/dev/null || true
import json, sys
last = {}
for line in open(sys.argv[1]):
    ev = json.loads(line)
    if ev.get("event") == "ws_frame" and ev.get("t") == "dp_path":
        last = ev
print(" ".join("%s=%s" % (k, last[k]) for k in ("path", "transport", "reason", "punchMs", "connectMs") if k in last) or "none")
PY
)
dp=$(grep -o '"t":"dp_[a-z_]*"' "$work/relay.log" 2>/dev/null | cut -d'"' -f4 | sort -u | tr '\n' ' ' || true)
printf 'operator %s, device %s: %s bytes exact=%s in %.2f s; path: %s; data-plane messages: %s\n' "$opk" "$devk" \
  "$bytes" "$exact" "$(awk "BEGIN { print $end - $start }")" "$path" "${dp:-none}"
[ "$exact" = yes ]
