# Sourced by bench/quic_path.sh and bench/quic_threads.sh, after scripts/lab-env.sh, with $work (a
# throwaway folder) and $quic_build (the built tree) set: the two ends of one direct QUIC data
# plane on loopback.

# The lab agent's QUIC side with a fresh key and stream secret, serving "sink" as the TCP port $1;
# sets $quic_agent_pid, $quic_port and $device_key.
quic_start_agent() {
  python3 -c 'import os, base64; print(base64.urlsafe_b64encode(os.urandom(16)).decode().rstrip("="))' >"$work/secret"
  python3 -c 'import os, base64; print(base64.urlsafe_b64encode(os.urandom(32)).decode().rstrip("="))' >"$work/seed"
  "$quic_build/lab/agent/dorv-lab-agent" --seed-file "$work/seed" --quic-listen 127.0.0.1:0 \
    --quic-secret-file "$work/secret" --service "sink=tcp:127.0.0.1:$1" >"$work/agent.out" 2>"$work/agent.err" &
  quic_agent_pid=$!
  lab_pids+=($quic_agent_pid)
  for _ in $(seq 100); do grep -q '^quic-port' "$work/agent.out" 2>/dev/null && break; sleep 0.1; done
  quic_port=$(awk '/^quic-port/ {print $2}' "$work/agent.out")
  device_key=$(awk '/^device-key/ {print $2}' "$work/agent.out")
}

# The operator's forward to the agent's "sink" on local port $1 (bench_quic_tunnel, with the
# further arguments it takes after its port), its output in $work/$2.out and .err; waits until it
# listens and sets $quic_tunnel_pid.
quic_start_tunnel() {
  local port=$1 name=$2
  shift 2
  "$quic_build/bench/bench_quic_tunnel" "$quic_port" "$device_key" "$(cat "$work/secret")" sink "$port" "$@" \
    >"$work/$name.out" 2>"$work/$name.err" &
  quic_tunnel_pid=$!
  lab_pids+=($quic_tunnel_pid)
  lab_wait_port "$port"
}
