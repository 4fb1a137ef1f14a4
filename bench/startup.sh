#!/usr/bin/env bash
# Start-up time of `dorv --version`: median of many runs (hyperfine, no shell in between).
# Also times the bare frame (thread "dorv-main" and the runtime, no command) for comparison.
#   bash bench/startup.sh [path/to/dorv] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
dorv=${1:-build/cli/dorv}
runs=${2:-500}
[ -x "$dorv" ] || { echo "no dorv at $dorv (build first)" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
hyperfine -N -i --warmup 30 --runs "$runs" --style none --export-json "$out/version.json" "$dorv --version" >/dev/null
DORV_TEST_FRAME=ok hyperfine -N --warmup 30 --runs "$runs" --style none --export-json "$out/frame.json" "$dorv" >/dev/null
python3 - "$out/version.json" "$out/frame.json" <<'PY'
import json, sys
for label, path in (("dorv --version", sys.argv[1]), ("frame alone", sys.argv[2])):
    r = json.load(open(path))["results"][0]
    note = "" if all(c == 0 for c in r.get("exit_codes", [0])) else "  [exit status not 0]"
    print(f"{label:16} median {r['median']*1000:.2f} ms  (min {r['min']*1000:.2f} ms, {len(r['times'])} runs){note}")
PY
