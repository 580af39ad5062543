#!/bin/sh
# fio with N jobs, job i with "cpus_allowed=i": each job's process pins
# itself with the thread's own id as the pid and a mask of CPU_ALLOC's size.
#
#   sh fio_workers.sh FIO N HOLD
#
# The jobs are written to files in a new directory beside HOLD. Before its
# I/O each job runs a command (exec_prerun, after the pin) that prints
# "worker=I asked=I tid=PID result=ok" (the worker report, by
# tests/workers.sh's worker_report, copied beside the jobs) with the
# job process's pid and waits for the file HOLD
# to exist, so that a test can read where the job runs; then each job writes
# and reads 1 MiB. A job whose pin fails ends with fio's "err=22 ...
# func=cpu_set_affinity"; this prints "worker=I ... tid=- result=failed" for it. If every
# job did its I/O it prints "done N workers"; fio's status is its status.
set -u
if [ $# -ne 3 ]; then
    echo "usage: $0 FIO WORKERS HOLD" >&2
    exit 2
fi
fio=$1
workers=$2
hold=$3
jobs=$(dirname "$hold")/fio-jobs
rm -rf "$jobs"
mkdir "$jobs" || exit 1
cp "$(dirname "$0")/../workers.sh" "$jobs/workers.sh" || exit 1
# shellcheck source=tests/workers.sh
. "$jobs/workers.sh"
# The prerun command runs in a shell below the job process; the job is its
# nearest ancestor named fio.
cat >"$jobs/report.sh" <<'REPORT'
pid=$$
while [ "$pid" -gt 1 ] && [ "$(cat "/proc/$pid/comm")" != fio ]; do
    pid=$(sed 's/.*) [A-Za-z] \([0-9]*\) .*/\1/' "/proc/$pid/stat")
done
. "$(dirname "$0")/workers.sh"
worker_report "$1" "$1" ok tid="$pid" >>"$3"
while [ ! -e "$2" ]; do sleep 0.01; done
REPORT
{
    echo "[global]"
    echo "ioengine=psync"
    echo "rw=readwrite"
    echo "size=1m"
    echo "directory=$jobs"
    i=0
    while [ "$i" -lt "$workers" ]; do
        echo "[job$i]"
        echo "cpus_allowed=$i"
        echo "exec_prerun=sh $jobs/report.sh $i $hold $jobs/lines"
        i=$((i + 1))
    done
} >"$jobs/jobs.fio"
: >"$jobs/lines"
# A job whose pin fails never runs its prerun command, while those that
# pinned wait for HOLD, so fio would not end: once every job has either
# reported or failed (fio's "err=" line, which names a job by its pid
# alone, comes at once), the jobs that did not report are reported failed
# (and listed in failed.txt), so that a test need not wait for them.
report_failures() {
    while sleep 0.05; do
        ok=$(grep -c '^worker=' "$jobs/lines")
        bad=$(grep -c '^fio: .*err=' "$jobs/report" 2>/dev/null)
        bad=${bad:-0}
        if [ "$bad" -eq 0 ] || [ $((ok + bad)) -lt "$workers" ]; then
            continue
        fi
        i=0
        while [ "$i" -lt "$workers" ]; do
            grep -q "^worker=$i " "$jobs/lines" || worker_report "$i" "$i" failed tid=- error="the job failed"
            i=$((i + 1))
        done >"$jobs/failed.txt"
        cat "$jobs/failed.txt"
        return 0
    done
}
# The prerun commands' lines go to this script's output as they come.
tail -f "$jobs/lines" &
follower=$!
report_failures &
watcher=$!
status=0
(cd "$jobs" && "$fio" jobs.fio >"$jobs/report" 2>&1) || status=$?
kill "$follower" "$watcher" 2>/dev/null
wait "$follower" "$watcher" 2>/dev/null
i=0
while [ "$i" -lt "$workers" ]; do
    if ! grep -q "^job$i: .* err= 0:" "$jobs/report"; then
        line=$(worker_report "$i" "$i" failed tid=- error="the job failed")
        grep -qxF "$line" "$jobs/failed.txt" 2>/dev/null || echo "$line"
        status=1
    fi
    i=$((i + 1))
done
# fio names a failed job by its pid: "fio: pid=N, err=22/..., func=cpu_set_affinity, ...".
grep '^fio: .*err=' "$jobs/report"
[ "$status" -eq 0 ] && echo "done $workers workers"
exit "$status"
