#!/bin/sh
# scripts/in-cpuset.sh leaves nothing behind: the command runs on the CPUs
# it was given and its status comes back; a daemon the command leaves in the
# cgroup is ended with it, and so is everything when in-cpuset.sh is told to
# stop mid-run, or by the next run where it was killed; a cgroup that cannot be set up is a failure (1), not a skip;
# no cgroup of its own is left afterwards, and on cgroup v2 the root's
# subtree_control is as it was, also after several runs at once.
#
#   in_cpuset_test.sh PROBE...    (the built probe, through the emulator for a
#                                 cross build)
#
# Skipped (77) without root or a cpuset controller (in-cpuset.sh's own
# skip). Scratch files go to a directory below the current one (the build
# tree).
# shellcheck disable=SC2016 # the commands' own parameters, in sh -c
set -u
here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd -P)
in_cpuset=$here/../scripts/in-cpuset.sh
# shellcheck source=tests/lib.sh
. "$here/lib.sh"
cpu=$("$@" --last-cpus 1)
work=$(mktemp -d "$PWD/in_cpuset_test.XXXXXX")
started=""
# shellcheck disable=SC2317 # run when the test ends
cleanup() {
    # Whatever a wrong in-cpuset.sh left running: the test's own daemons.
    for pid in $started $(cat "$work"/daemon.* 2>/dev/null); do
        kill -KILL "$pid" 2>/dev/null
    done
    wait 2>/dev/null
    # The cgroup of the run killed on purpose, should the next one have
    # left it.
    if [ -n "${killed-}" ]; then
        find /sys/fs/cgroup -maxdepth 2 -name "affinity-test.$killed" \
            -exec sh "$here/../scripts/end-cgroup.sh" {} \; 2>/dev/null
    fi
    rm -rf "$work"
}
when_finished cleanup

# A process the test started is still running (the same pid, sleep, and
# not a zombie that its new parent has yet to reap).
alive() {
    sed -n 's/^[0-9]* (sleep) \([A-Z]\).*/\1/p' "/proc/$1/stat" 2>/dev/null | grep -qv Z
}
# No cgroup of the in-cpuset.sh run PID is left (v1: below a controller's
# mount, v2: in the root).
no_cgroup_of() {
    left=$(find /sys/fs/cgroup -maxdepth 2 -name "affinity-test.$1" 2>/dev/null)
    [ -z "$left" ] || fail "$2: the cgroup $left is left"
}
subtree_control() {
    cat /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null
}
controls_before=$(subtree_control)

# run NAME EXPECTED_STATUS COMMAND...: runs COMMAND through in-cpuset.sh and
# checks its status and that no cgroup of it is left.
run() {
    name=$1
    expected=$2
    shift 2
    sh "$in_cpuset" "$cpu" "$@" >"$work/out" 2>&1 &
    pid=$!
    started="$started $pid"
    wait "$pid"
    status=$?
    # Only the first run may skip: no root or no cpuset controller.
    if [ "$status" -eq 77 ] && [ -z "${ran-}" ]; then
        cat "$work/out"
        exit 77
    fi
    ran=yes
    [ "$status" -eq "$expected" ] || { fail "$name: exit status $status, not $expected"; sed 's/^/  | /' "$work/out"; }
    no_cgroup_of "$pid" "$name"
}

run "a command's status" 3 sh -c 'exit 3'

run "the CPUs" 0 sh -c 'sed -n "s/^Cpus_allowed_list:[[:space:]]*//p" /proc/self/status >"$1"' sh "$work/cpus"
[ "$(cat "$work/cpus")" = "$cpu" ] || fail "the command ran on {$(cat "$work/cpus")}, not {$cpu}"

# A daemon in its own session, left behind when the command exits.
run "a daemon left behind" 0 sh -c 'setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $! >"$1"' sh "$work/daemon.left"
! alive "$(cat "$work/daemon.left")" || fail "the daemon the command left behind is still running"

# Told to stop while the command and its daemon run.
sh "$in_cpuset" "$cpu" sh -c 'setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $! >"$1.new" &&
    mv "$1.new" "$1" && exec sleep 600' sh "$work/daemon.stopped" >"$work/out" 2>&1 &
pid=$!
started="$started $pid"
# shellcheck disable=SC2317 # called by wait_until
daemon_started() {
    [ -s "$work/daemon.stopped" ] || exited "$pid"
}
wait_until daemon_started
kill -TERM "$pid"
wait "$pid"
status=$?
[ "$status" -eq 143 ] || { fail "stopped by SIGTERM: exit status $status, not 143"; sed 's/^/  | /' "$work/out"; }
! alive "$(cat "$work/daemon.stopped" 2>/dev/null)" || fail "stopped by SIGTERM: the command's daemon is still running"
no_cgroup_of "$pid" "stopped by SIGTERM"

# CPUs the machine does not have: the cgroup cannot be set up.
cpu_before=$cpu
cpu=99999
run "a CPU the machine does not have" 1 true
grep -q "in-cpuset: cannot give .* the CPUs 99999" "$work/out" || fail "no reason given: $(cat "$work/out")"
cpu=$cpu_before

# Four at once, each started while others hold their cgroups: each runs on
# its CPU, and afterwards the root's subtree_control (v2) is as it was.
pids=""
for i in 1 2 3 4; do
    sh "$in_cpuset" "$cpu" sh -c 'sleep 0.$2; sed -n "s/^Cpus_allowed_list:[[:space:]]*//p" /proc/self/status >"$1"' \
        sh "$work/cpus.$i" "$i" >"$work/out.$i" 2>&1 &
    pids="$pids $!"
done
started="$started $pids"
i=1
for pid in $pids; do
    wait "$pid" || { fail "run $i of four at once: exit status $?"; sed 's/^/  | /' "$work/out.$i"; }
    [ "$(cat "$work/cpus.$i" 2>/dev/null)" = "$cpu" ] || fail "run $i of four at once was not on {$cpu}"
    no_cgroup_of "$pid" "run $i of four at once"
    i=$((i + 1))
done
# A run killed (SIGKILL, as by CTest's timeout) leaves its cgroup and its
# command; the next run removes both, and leaves alone the cgroup of a run
# that is still going.
sh "$in_cpuset" "$cpu" sh -c 'echo $$ >"$1.new" && mv "$1.new" "$1" && exec sleep 600' sh "$work/live" \
    >"$work/out.live" 2>&1 &
live=$!
sh "$in_cpuset" "$cpu" sh -c 'echo $$ >"$1.new" && mv "$1.new" "$1" && exec sleep 600' sh "$work/killed" \
    >"$work/out.killed" 2>&1 &
killed=$!
started="$started $live $killed $(cat "$work"/live "$work"/killed 2>/dev/null)"
until { [ -s "$work/live" ] && [ -s "$work/killed" ]; } || ! kill -0 "$live" 2>/dev/null ||
    ! kill -0 "$killed" 2>/dev/null; do
    sleep 0.1
done
started="$started $(cat "$work/live" "$work/killed" 2>/dev/null)"
kill -KILL "$killed"
wait "$killed" 2>/dev/null
left=$(find /sys/fs/cgroup -maxdepth 2 -name "affinity-test.$killed")
[ -n "$left" ] || fail "a killed run: its cgroup is gone before the next run (the test shows nothing)"
run "the run after a killed one" 0 true
no_cgroup_of "$killed" "a killed run, after the next"
! alive "$(cat "$work/killed")" || fail "a killed run: its command is still running after the next run"
alive "$(cat "$work/live")" || fail "a run still going: its command was ended by another run"
[ -n "$(find /sys/fs/cgroup -maxdepth 2 -name "affinity-test.$live")" ] ||
    fail "a run still going: its cgroup was removed by another run"
kill -TERM "$live"
wait "$live"
no_cgroup_of "$live" "a run still going, stopped"

[ "$(subtree_control)" = "$controls_before" ] ||
    fail "the root cgroup's subtree_control was '$controls_before' and is '$(subtree_control)'"
# On v2, where a run turned cpuset on, one of them still runs (checked under
# their lock): the last to go turns it off.
if [ -e /run/affinity-test.cpuset ] && [ -f /sys/fs/cgroup/cgroup.subtree_control ]; then
    exec 9</sys/fs/cgroup
    flock 9
    runs=$(find /sys/fs/cgroup -maxdepth 1 -name 'affinity-test.*' -type d | wc -l)
    exec 9<&-
    [ "$runs" -gt 0 ] || fail "cpuset is left on in the root cgroup's subtree_control, and no run is left to turn it off"
fi

[ "$failed" -eq 0 ] && echo "in-cpuset.sh {$cpu}: the command's status and CPUs, nothing left behind"
exit "$failed"
