#!/bin/sh
# Ends everything in a cgroup (and in every group below it) and removes
# them, deepest first: what a test or a run made is ended with it, never
# moved elsewhere to outlive it.
#
#   scripts/end-cgroup.sh DIR     (DIR as in /sys/fs/cgroup/NAME; none is fine)
#
# cgroup.kill (cgroup v2, Linux 5.14) ends a group at once; elsewhere each
# pid in cgroup.procs is killed. The kernel lets a group go only once its
# last process has exited, and a process between fork and its entry in
# cgroup.procs shows up late: the removal is tried again until it works,
# with a word after ten seconds, as a bound would leave the processes
# behind.
set -u
if [ $# -ne 1 ]; then
    echo "usage: $0 DIR" >&2
    exit 2
fi
tries=0
while [ -d "$1" ]; do
    find "$1" -depth -type d | while read -r dir; do
        [ ! -e "$dir/cgroup.kill" ] || echo 1 >"$dir/cgroup.kill" 2>/dev/null
        # shellcheck disable=SC2046 # a list of pids
        kill -KILL $(cat "$dir/cgroup.procs" 2>/dev/null) 2>/dev/null
        rmdir "$dir" 2>/dev/null
    done
    [ -d "$1" ] || break
    tries=$((tries + 1))
    [ "$tries" -ne 100 ] || echo "end-cgroup: still waiting for the processes in $1 to end" >&2
    sleep 0.1
done
