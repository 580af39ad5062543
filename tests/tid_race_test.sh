#!/bin/sh
# One thread pinned by its id 20000 times while threads listed before it in
# /proc/PID/task exit and others start (tid_race), under taskset on two of
# the CPUs this process may use: without the supervisor the pins are set
# outside them (the test can fail); under affinity-supervisor (with-affinity --supervise)
# none is missed.
#
#   tid_race_test.sh SUPERVISOR TID_RACE PROBE...
#
# Skipped (77) with fewer than two CPUs.
set -u
supervisor=$1
tid_race=$2
shift 2
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
command -v taskset >/dev/null || skip "taskset is not installed (Debian package util-linux)"
cpus=$("$@" --pick-two)
[ -n "$cpus" ] || skip "this needs at least two CPUs to choose from"
rounds=20000
echo "one thread pinned by its id $rounds times while others come and go, taskset -c $cpus, unsupervised:"
without=$(taskset -c "$cpus" "$tid_race" "$rounds")
echo "$without" | sed 's/^/  | /'
echo "$without" | grep -q '^rounds=[0-9]* missed=[1-9]' || fail "unsupervised no pin was missed: the test shows nothing"
echo "under affinity-supervisor (what with-affinity --supervise runs):"
with=$(taskset -c "$cpus" "$supervisor" "$tid_race" "$rounds") || fail "tid_race exited with $? under the supervisor"
echo "$with" | sed 's/^/  | /'
echo "$with" | grep -qx "rounds=$rounds missed=0" || fail "under the supervisor not every pin was served"
exit "$failed"
