# Sourced by scripts/lab-session.sh and the benchmarks in bench/: starts the lab on loopback — a
# throwaway sshd that lets this user in with a fresh key, the lab relay seeded with one device
# ("alpha", id dev_alpha), and the lab device agent forwarding its ssh service to that sshd — and
# stops all of it when the calling script exits. Uses the built tree in $root/$build.
#
# The relay hands out TURN credentials for a lab coturn on loopback (UDP, and TLS with a throwaway
# certificate that dorv and the agent are told to trust), so sessions negotiate a data plane:
# LAB_TURN=0 leaves coturn out (sessions go through the relay, "no_creds"); LAB_AGENT_ARGS adds
# arguments to the agent (for example "--dp-relay-tls" or "--dp silent"); LAB_EXTRA_SERVICE="NAME=PORT ..."
# gives the device more services, each a TCP port on loopback.
#
# After lab_start: $work (throwaway folder, also HOME and XDG_CONFIG_HOME), $dorv, $relay,
# $relay_pid, $agent_pid, $ssh_port, $sshd_pid, $user_key, $lab_user, and with coturn $turn_port,
# $turn_tls_port, $coturn_pid.

lab_pids=()
lab_cleanup() {
  for p in "${lab_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${lab_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "${work:-}" ] && rm -rf "$work"
}

lab_free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
lab_wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on 127.0.0.1:$1" >&2
  return 1
}

# Configures (when needed) and builds dorv, the lab agent and the relay's WebSocket byte path in
# $root/$build, quietly.
lab_build() {
  if [ -f "$root/$build/CMakeCache.txt" ]; then cmake "$root/$build" >/dev/null
  else cmake -S "$root" -B "$root/$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDORV_TEST_SEAMS=ON >/dev/null; fi
  ninja -C "$root/$build" -j "$(bash "$root/scripts/jobs.sh")" dorv dorv-lab-agent dorv_lab_wsbridge >/dev/null
}
lab_ws_bridge() { echo "$root/$build/lab/relay/libdorv-lab-wsbridge.so"; }

# A throwaway sshd on 127.0.0.1 in $work that lets this user in with $user_key; sets $ssh_port,
# $user_key, $sshd_pid, and the ssh options that log in with that key: ssh_keys (for `dorv ssh`,
# which checks the device's host key itself) and ssh_plain (for plain ssh to $ssh_port).
lab_start_sshd() {
  user_key=$work/user_key
  ssh_keys=(-F /dev/null -i "$user_key" -o IdentitiesOnly=yes -o BatchMode=yes)
  ssh_plain=("${ssh_keys[@]}" -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o LogLevel=ERROR)
  ssh_port=$(lab_free_port)
  ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$user_key"
  cp "$user_key.pub" "$work/authorized_keys"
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
Subsystem sftp internal-sftp
CONF
  /usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
  sshd_pid=$!
  lab_pids+=($sshd_pid)
  lab_wait_port "$ssh_port"
}

# ssh through the lab's sshd as this user, with nothing run there: ARGS are its forwarding (-L, -D)
# and PORT the local port it opens, waited for. Sets $ssh_pid.
lab_ssh_forward() {
  local port=$1
  shift
  ssh -N "${ssh_plain[@]}" -o ExitOnForwardFailure=yes "$@" -p "$ssh_port" "$lab_user@127.0.0.1" &
  ssh_pid=$!
  lab_pids+=($ssh_pid)
  lab_wait_port "$port"
}

# The lab relay on a free loopback port with the seed in $work/seed.json and its C++ WebSocket byte
# path, its output in $work/relay.out and relay.err; ARGS go to relay.py too. Sets $relay_pid and
# $relay (its URL).
lab_start_relay() {
  local relay_port
  relay_port=$(lab_free_port)
  python3 "$root/lab/relay/relay.py" --host 127.0.0.1 --port "$relay_port" --seed "$work/seed.json" \
    --ws-bridge "$(lab_ws_bridge)" "$@" >"$work/relay.out" 2>"$work/relay.err" &
  relay_pid=$!
  lab_pids+=($relay_pid)
  lab_wait_port "$relay_port"
  relay=http://127.0.0.1:$relay_port
}

# Waits (up to 10 s) for the lab agent writing to $work/agent.out to reach the relay.
lab_wait_agent() {
  for _ in $(seq 100); do grep -q '^waiting' "$work/agent.out" 2>/dev/null && return 0; sleep 0.1; done
}

# Signs dorv in to the lab relay, quietly.
lab_login() { "$dorv" login --relay "$relay" --token lab-token >/dev/null 2>&1; }

# Waits (up to 10 s) for the coturn.sh started on folder $1 to write down the ports it took, and
# prints its "key value" lines.
lab_coturn_ports() {
  for _ in $(seq 100); do
    [ -s "$1/ports" ] && { cat "$1/ports"; return 0; }
    sleep 0.1
  done
  echo "coturn in $1 took no ports" >&2
  return 1
}

# coturn on loopback with a UDP port and a TLS port of a block no other lab coturn holds; sets
# $turn_port, $turn_tls_port, $coturn_pid and the environment that points dorv's TURN over TLS at it.
lab_start_coturn() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost -keyout "$work/turn-key.pem" -out "$work/turn-cert.pem" 2>/dev/null
  bash "$root/lab/coturn/coturn.sh" --dir "$work/coturn" --port auto \
    --tls "$work/turn-cert.pem" "$work/turn-key.pem" auto >/dev/null 2>"$work/coturn.err" &
  coturn_pid=$!
  lab_pids+=($coturn_pid)
  local ports
  ports=$(lab_coturn_ports "$work/coturn") || { cat "$work/coturn.err" >&2; return 1; }
  turn_port=$(awk '$1 == "port" {print $2}' <<<"$ports")
  turn_tls_port=$(awk '$1 == "tls-port" {print $2}' <<<"$ports")
  lab_wait_port "$turn_tls_port"
  export DORV_TEST_TURN_TLS=localhost:$turn_tls_port DORV_TEST_TURN_ROOTS=$work/turn-cert.pem
}

lab_start() {
  trap lab_cleanup EXIT
  work=$(mktemp -d /tmp/dorv-lab.XXXXXX)
  dorv=$root/$build/cli/dorv
  lab_user=$(id -un)

  lab_start_sshd
  local turn_seed='' agent_turn=() extra_seed='' extra_agent=()
  local svc
  for svc in ${LAB_EXTRA_SERVICE:-}; do
    extra_seed+=',{"name": "'${svc%%=*}'", "type": "tcp", "port": 9, "enabled": true}'
    extra_agent+=(--service "${svc%%=*}=tcp:127.0.0.1:${svc#*=}")
  done
  if [ "${LAB_TURN:-1}" != 0 ]; then
    lab_start_coturn
    turn_seed=',"turn": {"urls": ["turn:127.0.0.1:'$turn_port'?transport=udp"], "username": "dorv-test", "credential": "dorv-test-secret"}'
    agent_turn=(--turn-tls "localhost:$turn_tls_port" --turn-roots "$work/turn-cert.pem")
  fi

  cat >"$work/seed.json" <<JSON
{"tokens": [{"token": "lab-token", "role": "admin"}],
 "agentTokens": {"dev_alpha": "agent-secret"},
 "devices": [{"id": "dev_alpha", "name": "alpha", "tags": ["lab"], "status": "active",
              "connectedAt": 1700000000000, "agentVersion": "0.2.56", "platform": "linux",
              "services": [{"name": "ssh", "type": "ssh", "port": 22, "enabled": true}$extra_seed]}]$turn_seed}
JSON
  # The request log has a line per frame; LAB_RELAY_LOG=0 leaves it out (for benchmarks).
  local log_args=(--log "$work/relay.log")
  [ "${LAB_RELAY_LOG:-1}" = 0 ] && log_args=()
  lab_start_relay "${log_args[@]}"

  echo agent-secret >"$work/agent-token"
  local agent=$root/$build/lab/agent/dorv-lab-agent
  if "$agent" --service probe=deny 2>&1 | grep -q 'unknown argument'; then
    # A lab agent program without service forwarding: the stream-serving agent of the session tests.
    DORV_TEST_AGENT_RELAY=$relay DORV_TEST_AGENT_SERVICES="ssh=tcp:127.0.0.1:$ssh_port" \
      "$root/$build/lab/agent/dorv_lab_agent_session_relay_test" >"$work/agent.out" 2>"$work/agent.err" &
  else
    ${LAB_AGENT_WRAP:-} "$agent" --relay "$relay" --device dev_alpha --token-file "$work/agent-token" \
      --service "ssh=tcp:127.0.0.1:$ssh_port" ${agent_turn[@]+"${agent_turn[@]}"} ${extra_agent[@]+"${extra_agent[@]}"} ${LAB_AGENT_ARGS:-} \
      >"$work/agent.out" 2>"$work/agent.err" &
  fi
  agent_pid=$!
  lab_pids+=($!)
  lab_wait_agent

  # Everything dorv and ssh write stays in the throwaway folder.
  export HOME=$work XDG_CONFIG_HOME=$work/config
}
