#!/bin/sh
# Runs a command inside a new cpuset cgroup that holds only the given CPUs,
# as a container runtime or a batch system would start it. The cgroup is
# the command's: whatever is still in it when the command ends (a daemon it
# started, workers whose master died) is killed, and the cgroup removed once
# it is empty -- when the command ends, when a step fails, and on SIGINT,
# SIGTERM and SIGHUP; and the next run removes it where this one was killed.
#
#   scripts/in-cpuset.sh CPUS COMMAND [ARGS...]     (CPUS as in "2,3" or "2-3")
#
# Needs root and a cpuset controller: cgroup v1 at /sys/fs/cgroup/cpuset, or
# cgroup v2 with the cpuset controller. Exits 77 with the reason where there
# is no root or no cpuset controller; 1 with the reason where there is one
# but the cgroup cannot be made; otherwise with the command's status.
#
# On cgroup v2 the root's subtree_control may have to enable cpuset first.
# Then the last of these cgroups to go turns it off again: runs at once
# (ctest -j) agree through a lock on the root cgroup's directory, and the
# file /run/affinity-test.cpuset says that one of them turned it on.
#
# The command runs as an asynchronous command of this shell, so that a
# signal here is handled at once rather than when the command ends; as any
# such command it starts with SIGINT and SIGQUIT ignored (a signal to this
# script ends it all the same).
set -u
if [ $# -lt 2 ]; then
    echo "usage: $0 CPUS COMMAND [ARGS...]" >&2
    exit 2
fi
cpus=$1
shift
here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd -P)

skip() {
    echo "skipped: $*" >&2
    exit 77
}
fail() {
    echo "in-cpuset: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || skip "making a cpuset cgroup needs root"
if [ -f /sys/fs/cgroup/cpuset/cpuset.cpus ]; then
    parent=/sys/fs/cgroup/cpuset
    version=1
elif [ -f /sys/fs/cgroup/cgroup.controllers ] && grep -qw cpuset /sys/fs/cgroup/cgroup.controllers; then
    parent=/sys/fs/cgroup
    version=2
else
    skip "no cpuset controller (neither cgroup v1 at /sys/fs/cgroup/cpuset nor v2 with cpuset)"
fi
group=$parent/affinity-test.$$
mark=/run/affinity-test.cpuset

# The lock that orders the setup and the removal of these cgroups on v2,
# held on its own descriptor, which the command does not inherit.
lock() {
    exec 9<"$parent" && flock 9
}
unlock() {
    exec 9<&-
}

# Ends everything in the group and removes it (end-cgroup.sh).
# shellcheck disable=SC2317 # the functions the EXIT trap calls
remove_group() {
    sh "$here/end-cgroup.sh" "$group"
}

# Groups of earlier runs that were killed before they could remove them
# (SIGKILL, as CTest's timeout sends): a group's name holds its run's pid,
# and a group whose run is gone is ended here, with whatever still runs in
# it. A group whose pid lives is another run's, left alone (a reused pid
# leaves a stale group for a later run).
remove_stale_groups() {
    for stale in "$parent"/affinity-test.*; do
        [ -d "$stale" ] || continue
        owner=${stale##*.}
        case "$owner" in
        "" | *[!0-9]*) continue ;;
        esac
        [ "$owner" != $$ ] && [ -d "/proc/$owner" ] && continue
        sh "$here/end-cgroup.sh" "$stale"
    done
}

# shellcheck disable=SC2317
# On v2: turns cpuset off again where one of these runs turned it on and
# none of their cgroups is left.
restore_controllers() {
    [ -e "$mark" ] || return 0
    for other in "$parent"/affinity-test.*; do
        [ -d "$other" ] && return 0
    done
    echo -cpuset >"$parent/cgroup.subtree_control" ||
        echo "in-cpuset: could not turn cpuset off in $parent/cgroup.subtree_control" >&2
    rm -f "$mark"
}

child=""
# shellcheck disable=SC2317
cleanup() {
    status=$?
    trap '' INT TERM HUP
    if [ -n "$child" ]; then
        kill -KILL "$child" 2>/dev/null
        wait "$child" 2>/dev/null
    fi
    if [ "$version" = 2 ]; then
        lock || echo "in-cpuset: could not lock $parent" >&2
        remove_group
        restore_controllers
        unlock
    else
        remove_group
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

if [ "$version" = 1 ]; then
    remove_stale_groups
    mkdir "$group" || fail "cannot create $group"
    cat "$parent/cpuset.mems" >"$group/cpuset.mems" || fail "cannot set the memory nodes of $group"
else
    lock || fail "cannot lock $parent"
    remove_stale_groups
    if ! grep -qw cpuset "$parent/cgroup.subtree_control"; then
        : >"$mark" || fail "cannot write $mark"
        echo +cpuset >"$parent/cgroup.subtree_control" || fail "cannot enable cpuset below $parent"
    fi
    mkdir "$group" || fail "cannot create $group"
    unlock
fi
echo "$cpus" >"$group/cpuset.cpus" || fail "cannot give $group the CPUs $cpus"

# A child shell moves itself into the group, then becomes the command; it
# keeps this script's standard input.
exec 3<&0
sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$group" "$@" <&3 3<&- &
child=$!
exec 3<&-
wait "$child"
status=$?
child=""
exit "$status"
