#!/bin/sh
# What the supervisor costs, against its physical floor, in one run: under
# one CPU and under two (taskset), bench/supervise_bench times the bare
# call, a pipe round trip between two processes, the handled pin, a call for
# another process (passed on to the kernel), getppid under no filter, an
# allow-all filter and the supervisor's, and the start-up of
# affinity-supervisor /bin/true against /bin/true.
#
#   scripts/bench-supervise.sh [REPEATS]     (default 5)
#
# The CPUs are the last two below 64 this process may use (the first is
# often busy with interrupts). The figures mean something only on a quiet
# machine: the load average is printed with them.
set -eu
cd "$(dirname "$0")/.."
repeats=${1:-5}

cmake --preset host >/dev/null
cmake --build --preset host --target affinity_supervisor supervise_bench probe >/dev/null
supervisor=$PWD/build/host/supervisor/affinity-supervisor
bench=$PWD/build/host/bench/supervise_bench

cpus=$(build/host/tests/probe --last-cpus 1024 | tr ',' '\n' | awk '$1 < 64' | tail -n 2 | paste -sd, -)
case "$cpus" in
*,*) ;;
*)
    echo "needs two CPUs below 64 in this process's affinity (has: $cpus)" >&2
    exit 1
    ;;
esac
echo "== $(uname -r), $(nproc) CPUs available; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for set in "${cpus#*,}" "$cpus"; do
    echo
    echo "== under taskset -c $set"
    taskset -c "$set" "$bench" "$supervisor" "$repeats"
done
echo
echo "load average afterwards: $(cut -d' ' -f1-3 /proc/loadavg)"
