#!/bin/sh
# Runs a command inside a new cpuset cgroup that holds only the given CPUs,
# as a container runtime or a batch system would start it, and removes the
# cgroup afterwards, whatever the command did.
#
#   scripts/in-cpuset.sh CPUS COMMAND [ARGS...]     (CPUS as in "2,3" or "2-3")
#
# Needs root and a cpuset controller: cgroup v1 at /sys/fs/cgroup/cpuset, or
# cgroup v2 with the cpuset controller. Exits 77 with a message when it
# cannot make the cgroup; otherwise with the command's status.
set -u
if [ $# -lt 2 ]; then
    echo "usage: $0 CPUS COMMAND [ARGS...]" >&2
    exit 2
fi
cpus=$1
shift

skip() {
    echo "skipped: $*" >&2
    exit 77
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
cleanup() {
    if [ -d "$group" ]; then
        # Anything still in the group goes back to the parent first.
        while read -r pid; do
            echo "$pid" >"$parent/cgroup.procs" 2>/dev/null || true
        done <"$group/cgroup.procs"
        rmdir "$group" 2>/dev/null || echo "warning: could not remove $group" >&2
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir "$group" 2>/dev/null || skip "cannot create $group"
if [ "$version" = 1 ]; then
    cat "$parent/cpuset.mems" >"$group/cpuset.mems" || skip "cannot set the memory nodes of $group"
elif ! grep -qw cpuset "$parent/cgroup.subtree_control"; then
    echo +cpuset >"$parent/cgroup.subtree_control" 2>/dev/null || skip "cannot enable cpuset below $parent"
fi
echo "$cpus" >"$group/cpuset.cpus" 2>/dev/null || skip "cannot give $group the CPUs $cpus"

# A child shell moves itself into the group, then becomes the command.
sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$group" "$@"
