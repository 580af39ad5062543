#!/bin/sh
# Runs a test program under an affinity of two of the CPUs this process may
# use (the last two): with taskset, as a batch system would start it, or with
# --cpuset inside a new cpuset cgroup holding just those two, as a container
# runtime would, or with --task under taskset inside a new cpuset cgroup of
# every CPU this process may use, as a batch system's task is started where
# the cpuset is set only for the whole step and the task bound to its own
# CPUs by its affinity (Slurm's cgroup/v2 with task/affinity). The program
# names the two itself (--pick-two), so that under qemu the choice is made by
# the emulated program too. Exits 77 (skipped) with fewer than two CPUs (three
# for --task, whose step must hold a CPU that is not its task's), or without a
# cpuset for --cpuset and --task.
set -eu
mode=taskset
case "${1-}" in
--cpuset | --task)
    mode=${1#--}
    shift
    ;;
esac
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
cpus=$("$@" --pick-two)
[ -n "$cpus" ] || skip "this needs at least two CPUs to choose from"
case "$mode" in
cpuset) exec sh "$(dirname "$0")/../scripts/in-cpuset.sh" "$cpus" "$@" ;;
task)
    step=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
    [ "$(echo "$step" | tr ',' '\n' | awk -F- 'NF { n += (NF > 1 ? $2 - $1 + 1 : 1) } END { print n + 0 }')" -ge 3 ] || skip "a step of three CPUs is needed, so that one is not the task's"
    exec sh "$(dirname "$0")/../scripts/in-cpuset.sh" "$step" taskset -c "$cpus" "$@"
    ;;
esac
exec taskset -c "$cpus" "$@"
