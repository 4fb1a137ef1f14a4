# Sourced by the benchmarks in bench/: what they read of a running process, and the figures they
# print. mbs() divides $bytes, the size of one run, by a time in seconds.

# CPU ticks of a live process (all its threads); with "all", also its reaped children's.
ticks() {
  awk -v all="${2:-}" '{sub(/^.*\) /, ""); t = $12 + $13; if (all != "") t += $14 + $15; print t}' "/proc/$1/stat"
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
anon_kb() { awk '/^RssAnon:/ {print $2}' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
mb() { awk -v kb="$1" 'BEGIN {printf "%.1f", kb / 1024}'; }
mbs() { awk -v b="$bytes" -v s="$1" 'BEGIN {printf "%.1f", b / s / 1e6}'; }
median() { tr ' ' '\n' | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
