#!/bin/sh
# A container entry script of the common kind: it starts N workers, worker i
# under "taskset -c i", which pins itself with a mask of CPU_ALLOC's size
# and then execs the worker, which keeps its pid.
#
#   sh taskset_workers.sh N HOLD
#
# Each worker prints "worker=I asked=I tid=PID result=ok" (the worker
# report, by tests/workers.sh's worker_report), waits for the file HOLD to exist
# (so that a test can read where it runs) and does its share of the work.
# A worker whose pin fails does not start (taskset says why): the script
# prints "worker=I ... tid=- result=failed", and at the end exits 1. Otherwise it prints
# "done N workers".
set -u
if [ $# -ne 2 ]; then
    echo "usage: $0 WORKERS HOLD" >&2
    exit 2
fi
workers=$1
reports=$(dirname "$0")/../workers.sh
# shellcheck source=tests/workers.sh
. "$reports"
# shellcheck disable=SC2016 # the worker's own script, expanded by its shell
worker='
. "$3"
worker_report "$1" "$1" ok tid=$$
while [ ! -e "$2" ]; do sleep 0.01; done
sum=0 k=0
while [ "$k" -lt 3000 ]; do sum=$((sum + k * k)) k=$((k + 1)); done
[ "$sum" -eq $((2999 * 3000 * 5999 / 6)) ]'
i=0
pids=""
while [ "$i" -lt "$workers" ]; do
    { taskset -c "$i" sh -c "$worker" sh "$i" "$2" "$reports" || { worker_report "$i" "$i" failed tid=- error="taskset failed"; exit 1; }; } &
    pids="$pids $!"
    i=$((i + 1))
done
status=0
for pid in $pids; do
    wait "$pid" || status=1
done
[ "$status" -eq 0 ] && echo "done $workers workers"
exit "$status"
