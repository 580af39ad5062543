#!/bin/sh
# Runs a test program under an affinity of two of the CPUs this process may
# use (the last two): with taskset, as a batch system would start it, or with
# --cpuset inside a new cpuset cgroup holding just those two, as a container
# runtime would. The program names the two itself (--pick-two), so that
# under qemu the choice is made by the emulated program too. Exits 77
# (skipped) with fewer than two CPUs, or without a cpuset for --cpuset.
set -eu
mode=taskset
if [ "${1-}" = --cpuset ]; then
    mode=cpuset
    shift
fi
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
cpus=$("$@" --pick-two)
[ -n "$cpus" ] || skip "this needs at least two CPUs to choose from"
if [ "$mode" = cpuset ]; then
    exec sh "$(dirname "$0")/../scripts/in-cpuset.sh" "$cpus" "$@"
fi
exec taskset -c "$cpus" "$@"
