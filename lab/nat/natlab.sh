#!/usr/bin/env bash
# The NAT lab: an operator host and a device host, each in its own network namespace behind its
# own NAT router namespace, both routers on a "public" segment whose namespace holds coturn (UDP
# 3478 and 3479, TLS on 443) and leaves a second address free for the lab relay. Nothing here is
# connected to the machine's own network: every address below exists only inside these
# namespaces. Run as root.
#
#   natlab.sh up TAG [OP_KIND [DEV_KIND]]   build the lab (after removing any lab of that TAG)
#   natlab.sh side TAG op|dev KIND          rebuild one side with another NAT kind
#   natlab.sh loss TAG PERCENT              drop PERCENT % of the packets between the two hosts,
#                                           each way, on the operator's router (0: none)
#   natlab.sh delay TAG MS                  delay each packet on the operator's link to the public
#                                           segment by MS milliseconds, both ways (0: none)
#   natlab.sh partition TAG on|off          cut the operator's side off the public segment, or
#                                           join it again
#   natlab.sh exec TAG pub|op|dev|opr|devr CMD...   run CMD in that namespace
#   natlab.sh env TAG                       the lab's addresses as shell assignments
#   natlab.sh down TAG                      stop coturn, remove the namespaces and the run folder
#   natlab.sh sweep                         take down every lab whose owner process has ended
#                                           (the owner: NATLAB_OWNER, else the caller of "up")
#
# NAT kinds: none (routed, no translation), full (endpoint-independent mapping and filtering),
# addr (endpoint-independent mapping, address-restricted filtering), port (endpoint-independent
# mapping, address-and-port-restricted filtering), sym (a new random port per destination,
# address-and-port-restricted filtering), blocked (no UDP at all; TCP only to port 443).
#
# Names: namespaces "dorvnat-TAG-{pub,opr,op,devr,dev}", run folder /tmp/dorvnat-TAG (coturn's
# log, its certificate and the CA that signed it: ca.crt). TAG is letters and digits, 1 to 12.
set -Eeuo pipefail

here=$(cd "$(dirname "$0")" && pwd)
PUB_IP=203.0.113.1     # coturn
RELAY_IP=203.0.113.10  # free for the lab relay (port 443 there too)
OP_WAN=203.0.113.2 DEV_WAN=203.0.113.3
OP_LAN=10.1.0 DEV_LAN=10.2.0
TURN_PORT=3478 PROBE_PORT=3479 TLS_PORT=443
TURN_USER=dorv-test TURN_PASSWORD=dorv-test-secret

die() { echo "natlab: $*" >&2; exit 1; }
check_tag() { [[ "$1" =~ ^[A-Za-z0-9]{1,12}$ ]] || die "TAG must be 1 to 12 letters or digits: '$1'"; }
check_kind() {
  case "$1" in none|full|addr|port|sym|blocked) ;; *) die "unknown NAT kind '$1' (none full addr port sym blocked)" ;; esac
}
ns() { echo "dorvnat-$TAG-$1"; }
run_dir() { echo "/tmp/dorvnat-$TAG"; }
inns() { local n; n=$(ns "$1"); shift; ip netns exec "$n" "$@"; }
need_root() { [ "$(id -u)" -eq 0 ] || die "needs root (network namespaces and nftables)"; }

new_ns() {
  local n; n=$(ns "$1")
  ip netns add "$n"
  ip -n "$n" link set lo up
  # IPv4 only: no IPv6 addresses or router solicitations to muddle what the NAT does.
  ip netns exec "$n" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
}

del_ns() {
  local n; n=$(ns "$1")
  if ip netns list | awk '{print $1}' | grep -qx "$n"; then
    # Whatever still runs in it (started by this lab) is ended with it.
    local pids; pids=$(ip netns pids "$n" 2>/dev/null || true)
    [ -n "$pids" ] && kill $pids 2>/dev/null || true
    ip netns del "$n"
  fi
}

# A namespace goes away in the background; its veth ends with it. Wait until the public end of a
# side's link is gone before that side is built again.
wait_link_gone() {
  local link=$1
  for _ in $(seq 1 100); do
    ip -n "$(ns pub)" link show "$link" >/dev/null 2>&1 || return 0
    sleep 0.02
  done
  die "the old link $link did not go away"
}

# The router's rules for one NAT kind. WAN is the router's public address, HOST its one host.
router_rules() {
  local kind=$1 wan=$2 host=$3
  local pre="" post="" fwd_out="" fwd_in="" track=""
  case "$kind" in
    none) post=""; fwd_in='iif "wan" accept' ;;
    full)
      # Linux keeps a socket's port where it can, so one mapping serves every destination; the
      # set remembers the mapped ports and lets anyone in on them.
      post='oif "wan" snat to '"$wan"
      track='iif "lan" oif "wan" meta l4proto udp update @cone { udp sport }'
      pre='iif "wan" udp dport @cone dnat to '"$host" ;;
    addr)
      post='oif "wan" snat to '"$wan"
      track='iif "lan" oif "wan" meta l4proto udp update @seen { ip daddr . udp sport }'
      pre='iif "wan" ip saddr . udp dport @seen dnat to '"$host" ;;
    port) post='oif "wan" snat to '"$wan" ;;
    sym) post='oif "wan" snat to '"$wan"' fully-random' ;;
    blocked)
      post='oif "wan" snat to '"$wan"
      fwd_out='iif "lan" oif "wan" tcp dport 443 accept
    iif "lan" oif "wan" drop' ;;
  esac
  cat <<EOF
table ip natlab {
  set cone { type inet_service; flags timeout; timeout 120s; }
  set seen { type ipv4_addr . inet_service; flags timeout; timeout 120s; }
  chain nat_pre {
    type nat hook prerouting priority dstnat; policy accept;
    $pre
  }
  chain nat_post {
    type nat hook postrouting priority srcnat; policy accept;
    $post
  }
  chain filter_fwd {
    type filter hook forward priority filter; policy drop;
    $track
    $fwd_out
    ct state established,related accept
    iif "lan" oif "wan" accept
    iif "wan" ct status dnat accept
    $fwd_in
  }
  chain filter_in {
    type filter hook input priority filter; policy accept;
    # An unsolicited datagram is dropped here, before its tracking entry is confirmed, so that it
    # cannot take the port that the host's own mapping wants next.
    iif "wan" meta l4proto udp drop
  }
}
EOF
}

# One side: its router and its host, linked to the public segment. N is 2 (op) or 3 (dev).
build_side() {
  local side=$1 kind=$2 wan lan
  if [ "$side" = op ]; then wan=$OP_WAN lan=$OP_LAN; else wan=$DEV_WAN lan=$DEV_LAN; fi
  local r="${side}r"
  if [ "$side" = op ]; then remove_delay; fi
  del_ns "$side"
  del_ns "$r"
  wait_link_gone "to-$side"
  new_ns "$r"
  new_ns "$side"
  ip -n "$(ns pub)" link add "to-$side" type veth peer name wan netns "$(ns "$r")"
  ip -n "$(ns pub)" link set "to-$side" master br0 up
  ip -n "$(ns "$r")" link add lan type veth peer name eth0 netns "$(ns "$side")"
  ip -n "$(ns "$r")" addr add "$wan/24" dev wan
  ip -n "$(ns "$r")" addr add "$lan.1/24" dev lan
  ip -n "$(ns "$r")" link set wan up
  ip -n "$(ns "$r")" link set lan up
  inns "$r" sysctl -qw net.ipv4.ip_forward=1
  # Both LANs are routed across the segment; a NAT router still lets nothing unsolicited in.
  ip -n "$(ns "$r")" route add "$OP_LAN.0/24" via "$OP_WAN" 2>/dev/null || true
  ip -n "$(ns "$r")" route add "$DEV_LAN.0/24" via "$DEV_WAN" 2>/dev/null || true
  ip -n "$(ns "$side")" addr add "$lan.2/24" dev eth0
  ip -n "$(ns "$side")" link set eth0 up
  ip -n "$(ns "$side")" route add default via "$lan.1"
  router_rules "$kind" "$wan" "$lan.2" | inns "$r" nft -f -
  echo "$kind" > "$(run_dir)/$side.kind"
}

start_coturn() {
  local d; d=$(run_dir)
  ( cd "$d" && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -subj /CN=dorvnat-ca -keyout ca.key -out ca.crt \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$PUB_IP" \
      -keyout server.key -out server.csr &&
    printf 'subjectAltName=IP:%s\nextendedKeyUsage=serverAuth\n' "$PUB_IP" > ext.cnf &&
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
      -extfile ext.cnf -out server.crt ) > "$d/openssl.log" 2>&1 || die "openssl failed: $(cat "$d/openssl.log")"
  local pn; pn=$(ns pub)
  setsid ip netns exec "$pn" bash "$here/../coturn/coturn.sh" --dir "$d/coturn" --port "$TURN_PORT" \
    --ip "$PUB_IP" --tls "$d/server.crt" "$d/server.key" "$TLS_PORT" \
    </dev/null >"$d/coturn.out" 2>&1 &
  echo $! > "$d/coturn.launcher"
  # A second STUN server on another port of the same address: the NAT probe's second destination.
  setsid ip netns exec "$pn" bash "$here/../coturn/coturn.sh" --dir "$d/stun" --port "$PROBE_PORT" \
    --ip "$PUB_IP" --stun-only </dev/null >"$d/stun.out" 2>&1 &
  echo $! > "$d/stun.launcher"
  # Ready once it listens on the UDP port and the TLS port.
  for _ in $(seq 1 100); do
    if inns pub ss -lun | grep -q "$PUB_IP:$TURN_PORT" && inns pub ss -lun | grep -q "$PUB_IP:$PROBE_PORT" &&
      inns pub ss -ltn | grep -q "$PUB_IP:$TLS_PORT"; then
      return 0
    fi
    sleep 0.05
  done
  die "coturn did not start: $(cat "$d/coturn.out" "$d/coturn/turnserver.log" 2>/dev/null | tail -20)"
}

cmd_up() {
  need_root
  local opk=${1:-port} devk=${2:-port}
  check_kind "$opk"; check_kind "$devk"
  cmd_down
  # A lab that fails half-way is taken down again.
  trap '[ $? -eq 0 ] || cmd_down' EXIT
  mkdir -p "$(run_dir)"
  chmod 755 "$(run_dir)"
  echo "${NATLAB_OWNER:-$PPID}" > "$(run_dir)/owner"
  new_ns pub
  # A fixed address: a bridge otherwise takes the lowest address of its ports, and a tap device of
  # the delay joining or leaving would leave the routers' neighbour entries pointing nowhere.
  ip -n "$(ns pub)" link add br0 address 02:00:00:00:00:01 type bridge
  ip -n "$(ns pub)" addr add "$PUB_IP/24" dev br0
  ip -n "$(ns pub)" addr add "$RELAY_IP/24" dev br0
  ip -n "$(ns pub)" link set br0 up
  ip -n "$(ns pub)" route add "$OP_LAN.0/24" via "$OP_WAN"
  ip -n "$(ns pub)" route add "$DEV_LAN.0/24" via "$DEV_WAN"
  build_side op "$opk"
  build_side dev "$devk"
  start_coturn
  trap - EXIT
}

cmd_down() {
  local d; d=$(run_dir)
  remove_delay
  local f
  for f in "$d/coturn/turnserver.pid" "$d/stun/turnserver.pid" "$d/coturn.launcher" "$d/stun.launcher"; do
    if [ -f "$f" ]; then kill "$(cat "$f")" 2>/dev/null || true; fi
  done
  for n in op dev opr devr pub; do del_ns "$n"; done
  rm -rf "$d"
}

cmd_loss() {
  local pct=$1
  [[ "$pct" =~ ^[0-9]{1,2}$|^100$ ]] || die "PERCENT must be 0 to 100"
  inns opr nft delete table ip natloss 2>/dev/null || true
  [ "$pct" -eq 0 ] && return 0
  # Only between the hosts: coturn's traffic is left alone, so gathering is not what is measured.
  inns opr nft -f - <<EOF
table ip natloss {
  chain filter_fwd {
    type filter hook forward priority filter - 10; policy accept;
    ip saddr != $PUB_IP ip daddr != $PUB_IP numgen random mod 100 < $pct counter drop
  }
}
EOF
}

# Delay without netem: the operator's link leaves the public bridge for a bridge of its own with tap
# device A; vde_switch serves A, and wirefilter carries the frames between that switch and tap
# device B, which sits on the public bridge, holding each frame MS milliseconds each way.
remove_delay() {
  local d; d=$(run_dir)/delay
  [ -d "$d" ] || return 0
  local f
  # wirefilter's shell leads a process group of its own (setsid): the group goes together.
  if [ -f "$d/wirefilter.pid" ]; then kill -- "-$(cat "$d/wirefilter.pid")" 2>/dev/null || true; fi
  if [ -f "$d/vde_switch.pid" ]; then kill "$(cat "$d/vde_switch.pid")" 2>/dev/null || true; fi
  local pn; pn=$(ns pub)
  ip -n "$pn" link del tapa 2>/dev/null || true
  ip -n "$pn" link del tapb 2>/dev/null || true
  ip -n "$pn" link del br-op 2>/dev/null || true
  ip -n "$pn" link set to-op master br0 2>/dev/null || true
  rm -rf "$d"
}

cmd_delay() {
  local ms=$1
  [[ "$ms" =~ ^[0-9]{1,4}$ ]] || die "MS must be 0 to 9999"
  remove_delay
  [ "$ms" -eq 0 ] && return 0
  command -v vde_switch >/dev/null && command -v wirefilter >/dev/null ||
    die "delay needs vde_switch and wirefilter (Debian's vde-switch and vde-wirefilter)"
  local d pn; d=$(run_dir)/delay pn=$(ns pub)
  mkdir -p "$d"
  ip -n "$pn" link add br-op type bridge
  ip -n "$pn" tuntap add tapa mode tap
  ip -n "$pn" tuntap add tapb mode tap
  ip -n "$pn" link set to-op nomaster
  ip -n "$pn" link set to-op master br-op
  ip -n "$pn" link set tapa master br-op
  ip -n "$pn" link set tapb master br0
  local l; for l in br-op tapa tapb; do ip -n "$pn" link set "$l" up; done
  ip netns exec "$pn" vde_switch --daemon --hub --tap tapa --sock "$d/switch" --pidfile "$d/vde_switch.pid" \
    </dev/null >"$d/vde_switch.log" 2>&1
  # Not through dpipe, which damages packets; its standard input is held open by a sleep.
  ip netns exec "$pn" setsid -f sh -c 'echo $$ > "$1/wirefilter.pid"; sleep infinity | wirefilter -v "$1/switch:tap://tapb" -d "$2"' \
    sh "$d" "$ms" </dev/null >"$d/wirefilter.log" 2>&1
}

cmd_partition() {
  inns opr nft delete table ip natpart 2>/dev/null || true
  [ "$1" = off ] && return 0
  inns opr nft -f - <<EOF
table ip natpart {
  chain filter_fwd {
    type filter hook forward priority filter - 20; policy drop;
  }
}
EOF
}

cmd_env() {
  cat <<EOF
NATLAB_PUB_IP=$PUB_IP
NATLAB_RELAY_IP=$RELAY_IP
NATLAB_TURN_URL='turn:$PUB_IP:$TURN_PORT?transport=udp'
NATLAB_NAT_PROBE=$PUB_IP:$PROBE_PORT
NATLAB_TLS_SERVER=$PUB_IP:$TLS_PORT
NATLAB_CA=$(run_dir)/ca.crt
NATLAB_TURN_USER=$TURN_USER
NATLAB_TURN_PASSWORD=$TURN_PASSWORD
NATLAB_OP_NS=$(ns op)
NATLAB_DEV_NS=$(ns dev)
NATLAB_PUB_NS=$(ns pub)
EOF
}

# A lab left by a run that was killed (a test's time-out) goes at the next sweep.
if [ "${1:-}" = sweep ]; then
  need_root
  for d in /tmp/dorvnat-*/; do
    [ -f "$d/owner" ] || continue
    owner=$(cat "$d/owner")
    [[ "$owner" =~ ^[0-9]+$ ]] && kill -0 "$owner" 2>/dev/null && continue
    t=$(basename "$d"); t=${t#dorvnat-}
    bash "$0" down "$t" || true
  done
  exit 0
fi
[ $# -ge 2 ] || die "usage: natlab.sh up|side|loss|delay|partition|exec|env|down TAG ..., or sweep"
verb=$1 TAG=$2
shift 2
check_tag "$TAG"
case "$verb" in
  up) cmd_up "$@" ;;
  side)
    need_root
    [ $# -eq 2 ] && { [ "$1" = op ] || [ "$1" = dev ]; } || die "usage: natlab.sh side TAG op|dev KIND"
    check_kind "$2"
    [ -d "$(run_dir)" ] || die "no lab '$TAG': run natlab.sh up $TAG first"
    build_side "$1" "$2" ;;
  loss) need_root; [ $# -eq 1 ] || die "usage: natlab.sh loss TAG PERCENT"; cmd_loss "$1" ;;
  delay) need_root; [ $# -eq 1 ] || die "usage: natlab.sh delay TAG MS"; cmd_delay "$1" ;;
  partition)
    need_root
    [ $# -eq 1 ] && { [ "$1" = on ] || [ "$1" = off ]; } || die "usage: natlab.sh partition TAG on|off"
    cmd_partition "$1" ;;
  exec)
    [ $# -ge 2 ] || die "usage: natlab.sh exec TAG NAMESPACE CMD..."
    case "$1" in pub|op|dev|opr|devr) ;; *) die "no namespace '$1'" ;; esac
    n=$1; shift; inns "$n" "$@" ;;
  env) cmd_env ;;
  down) need_root; cmd_down ;;
  *) die "unknown command '$verb'" ;;
esac
