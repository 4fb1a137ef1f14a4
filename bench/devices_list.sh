#!/usr/bin/env bash
# `dorv devices` over a 10,000-device org served by the lab relay: wall time (median of several
# runs) and peak memory (maximum resident set size, /usr/bin/time -v) of the whole program, for the
# plain listing (the first one, with no device cache yet, and again with the cache it wrote) and
# with --services.
#   bash bench/devices_list.sh [path/to/dorv] [devices] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
dorv=${1:-build/cli/dorv}
count=${2:-10000}
runs=${3:-7}
[ -x "$dorv" ] || { echo "no dorv at $dorv (build first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package: time)" >&2; exit 1; }
work=$(mktemp -d)
relay_pid=
cleanup() {
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

python3 - "$count" >"$work/seed.json" <<'PY'
import json, sys
n = int(sys.argv[1])
devices, live = [], {}
for i in range(n):
    did = f"dev_bench{i:05d}"
    devices.append({"id": did, "name": f"host-{i:05d}", "tags": ["bench", f"rack{i % 40}"],
                    "status": "revoked" if i % 50 == 0 else "enrolled",
                    "lastSeenAt": 1700000000000 + i, "connectedAt": 1700000000000,
                    "agentVersion": "0.2.%d" % (i % 60), "platform": "linux",
                    "publicKey": "k" * 43,
                    "services": [{"name": "ssh", "type": "ssh", "port": 22, "enabled": True},
                                 {"name": "web", "type": "http", "port": 8080, "enabled": i % 3 == 0}]})
    if i % 2:
        live[did] = {"status": "online", "lastSeenAt": 1700000000000 + i, "connected": True}
json.dump({"devices": devices, "live": live}, sys.stdout)
PY

python3 lab/relay/relay.py --port 0 --seed "$work/seed.json" >"$work/port" 2>"$work/relay.err" &
relay_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(head -n1 "$work/port")
[ -n "$port" ] || { echo "the lab relay did not start" >&2; cat "$work/relay.err" >&2; exit 1; }
printf '{\n  "relay_url": "http://127.0.0.1:%s",\n  "api_token": "lab-token"\n}' "$port" >"$work/config.json"
chmod 600 "$work/config.json"

bytes=$(curl -s -H 'Authorization: Bearer lab-token' "http://127.0.0.1:$port/api/devices" | wc -c)
echo "device list: $count devices, $bytes bytes of JSON"
# The stand-in's own share of the wall time: the same request from curl.
relay_ms=$(for _ in $(seq "$runs"); do
  curl -s -o /dev/null -w '%{time_total}\n' -H 'Authorization: Bearer lab-token' "http://127.0.0.1:$port/api/devices"
done | sort -g | awk '{a[NR]=$1} END {printf "%.0f", a[int((NR+1)/2)] * 1000}')
echo "the lab relay's answer alone (curl): median $relay_ms ms"

# CACHE=keep leaves the device cache of the previous run in place (what every listing but the first meets).
measure() {
  local label=$1; shift
  local times=() rss=()
  for _ in $(seq "$runs"); do
    [ "${CACHE:-}" = keep ] || rm -f "$work/device-cache.json"
    /usr/bin/time -v -o "$work/time.txt" "$dorv" --config "$work/config.json" "$@" >"$work/out.txt" 2>"$work/err.txt"
    times+=("$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2, p, ":"); s=0; for (i=1;i<=n;i++) s=s*60+p[i]; print s}' "$work/time.txt")")
    rss+=("$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")")
  done
  local lines
  lines=$(wc -l <"$work/out.txt")
  python3 - "$label" "$lines" "${times[*]}" "${rss[*]}" <<'PY'
import statistics, sys
label, lines, times, rss = sys.argv[1], sys.argv[2], [float(t) for t in sys.argv[3].split()], [int(r) for r in sys.argv[4].split()]
print(f"{label:24} wall median {statistics.median(times)*1000:.0f} ms (min {min(times)*1000:.0f} ms, {len(times)} runs)"
      f"  peak RSS median {statistics.median(rss)/1024:.1f} MiB (max {max(rss)/1024:.1f} MiB)  {lines} lines out")
PY
}

measure "devices" devices
CACHE=keep measure "devices (cache present)" devices
measure "devices --all --services" devices --all --services
