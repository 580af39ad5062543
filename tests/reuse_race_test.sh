#!/bin/sh
# A pin of another thread whose id goes to a new root process while the pin
# is served (reuse_race), ROUNDS times for each kind of caller, under
# affinity-supervisor as a pid namespace's stand-in init, as root: a thread
# that has given up its rights (made itself nobody, or a root thread that
# dropped its capabilities) pins another such thread; the kernel's own call
# could never pin the root process that takes the ended thread's id, so
# none of the supervisor's may. The pins that find their thread must still
# be made.
#
#   reuse_race_test.sh SUPERVISOR REUSE_RACE ROUNDS
#
# Skipped (77) as a user other than root, without unshare (util-linux), or
# where reuse_race cannot run (no clone3 with set_tid, a single CPU).
set -u
supervisor=$1
reuse_race=$2
rounds=$3
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
[ "$(id -u)" = 0 ] || skip "a pid namespace of its own and ids asked for with clone3 take root"
command -v unshare >/dev/null || skip "unshare is not installed (Debian package util-linux)"
for caller in nobody no-caps; do
    echo "a pin of another thread whose id goes to a root process, $rounds rounds, callers $caller, under affinity-supervisor:"
    out=$(unshare --pid --fork --kill-child --mount-proc "$supervisor" "$reuse_race" "$rounds" "$caller")
    status=$?
    echo "$out" | sed 's/^/  | /'
    [ "$status" = 77 ] && skip "$(echo "$out" | sed -n 's/^skipped: //p')"
    echo "$out" | grep -q "^rounds=$rounds reused=[1-9]" ||
        fail "$caller: no id went to the new process before its pin returned: the test shows nothing"
    echo "$out" | grep -q " pinned=[1-9]" || fail "$caller: no pin was made, not even of a thread that was there"
    echo "$out" | grep -q " foreign=0\$" || fail "$caller: the supervisor pinned a task the caller could not pin"
    [ "$status" = 0 ] || fail "$caller: reuse_race exited with $status under the supervisor"
done
exit "$failed"
