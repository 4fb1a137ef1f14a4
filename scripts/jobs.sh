#!/usr/bin/env bash
# Prints how many compile jobs this machine can run at once: one per core, but no more than the
# free memory holds at ~2 GB per job (the Beast-heavy translation units need that much).
jobs=$(nproc)
mem_jobs=$(( $(awk '/MemAvailable/ {print int($2/1024/1024/2)}' /proc/meminfo) ))
[ "$mem_jobs" -lt 1 ] && mem_jobs=1
[ "$mem_jobs" -lt "$jobs" ] && jobs=$mem_jobs
echo "$jobs"
