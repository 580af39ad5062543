#!/bin/sh
# The worker report's producers held to its one written form
# (tests/worker_report.h). Each producer built here runs under taskset on
# the two CPUs the tests pick, worker i pinning itself to CPU i, among them
# one CPU past the last this process may use where the pool allows it;
# worker_report_check reads every line strictly and holds what each says
# against the kernel's answer to the same pin. The shell's worker_report
# (through pinned.sh's threads) reports the test's own thread, on the two
# CPUs, a mask of two. First the reader itself, on a table of lines that
# are not of the form, each of which it must refuse.
#
#   worker_report_test.sh CHECK PROBE NAME=PROGRAM...
#
# NAME is pin_workers, tid_pins, held_pin, raw_workers, openmp_workers,
# mpi_workers, musl_workers or go_workers, PROGRAM the built program, or
# empty where it is not built here (then that row says so and is not run).
# The Python pools (processes, and threads with --threads) and the taskset
# and fio pools run where python3 and fio are installed. Skipped (77) with
# fewer than two CPUs.
set -u
here=$(dirname "$0")
# shellcheck source=tests/lib.sh
. "$here/lib.sh"
# shellcheck source=tests/pinned.sh
. "$here/pinned.sh"
# shellcheck source=tests/workers.sh
. "$here/workers.sh"

if [ "$#" -lt 2 ]; then
    echo "usage: $0 CHECK PROBE NAME=PROGRAM..." >&2
    exit 2
fi
check=$1
probe_program=$2
shift 2
probe() { "$probe_program" "$@"; }
for row in "$@"; do
    name=${row%%=*}
    case "$name" in
    pin_workers | tid_pins | held_pin | raw_workers | openmp_workers | mpi_workers | musl_workers | go_workers)
        eval "$name=\${row#*=}"
        ;;
    *) fail_now "unknown producer $row" ;;
    esac
done

cpus=$(probe --pick-two)
[ -n "$cpus" ] || skip "this needs at least two CPUs"
last=${cpus##*,}
# One worker past this process's last CPU, so that where that is the
# machine's last the pool's last pin fails; no pool takes more than 64.
count=$((last + 2 > 64 ? 64 : last + 2))
work=$(mktemp -d "$PWD/worker_report_test.XXXXXX")
when_finished "rm -rf '$work'"

# The reader refuses each of these lines (one worker, its own affinity):
# the fields out of order or missing, values not of their form, a mask not
# as the kernel writes it.
own=$(affinity /proc/$$)
while IFS='|' read -r line why; do
    printf '%s\n' "$line" >"$work/bad"
    if "$check" "$work/bad" 1 --unpinned >"$work/bad.out" 2>&1; then
        fail "the reader took '$line' ($why)"
    fi
done <<LINES
worker=0 asked=0 result=ok cpu=0 mask=0,1|two CPUs in a row not as a range
worker=0 asked=0 result=ok mask=1-0|a range backwards
worker=0 asked=0 result=ok mask=|an empty mask
worker=0 asked=0 mask=$own result=ok|the mask before the result
worker=0 asked=0 cpu=0 result=ok|the CPU before the result
worker=0 asked=0 tid=7|no result
worker=0 asked=0 result=fine|a result that is neither
worker=0 asked=0 result=failed|a failed pin without its error
worker=0 asked=0 result=failed error=|an empty error
worker=0 asked=0 result=ok error=Invalid argument|an error of a pin that worked
worker=0 asked=0 tid=- result=ok|a worker that never started, ok
worker=0 asked=0 tid=x result=ok|a tid that is not one
worker=0 asked=0 result=ok cpu=x|a CPU that is not one
worker=0 asked=0  result=ok|two spaces
worker=0 asked=0 result=ok |a space at the end
worker=0 asked=0 result=ok extra=1|a field of no report
worker=00 asked=0 result=ok|a number with a leading zero
asked=0 worker=0 result=ok|the worker's number not first
worker=0 asked=1 result=ok|a worker that asked for another CPU than its own
worker=1 asked=1 result=ok|a worker beyond the count
LINES
printf 'worker=0 asked=0 result=ok\nworker=0 asked=0 result=ok\n' >"$work/twice"
! "$check" "$work/twice" 1 --unpinned >/dev/null || fail "the reader took a worker reporting twice"
printf 'worker=0 asked=0 result=ok mask=%s\n' "$own" >"$work/missing"
! "$check" "$work/missing" 2 --unpinned >/dev/null || fail "the reader took a report without worker 1"
"$check" "$work/missing" 1 --unpinned >/dev/null || fail "the reader refused 'worker=0 asked=0 result=ok mask=$own'"
printf 'worker=0 asked=0 result=ok mask=%s\n' "$last" >"$work/elsewhere"
[ "$own" = "$last" ] || ! "$check" "$work/elsewhere" 1 --unpinned >/dev/null ||
    fail "the reader took a mask that is not the thread's affinity"
echo "the reader refuses every line of its table"

# run NAME COUNT [--unpinned] -- COMMAND...: runs COMMAND under taskset on
# the two CPUs, with the file HOLD already there (the pools wait for it),
# and reads its report there too, so that the reader's pins get the
# answers the producer's got.
hold=$work/hold
touch "$hold"
run() {
    row=$1 workers=$2 how=""
    shift 2
    if [ "$1" = -- ]; then
        shift
    else
        how=$1
        shift 2
    fi
    # The report alone is read: what a pool's tools say of a failed pin
    # (taskset's message, written in pieces) goes to standard error, where
    # it cannot cut into a line of another worker's.
    within 120 "$row" taskset -c "$cpus" "$@" >"$work/$row.out" 2>"$work/$row.err"
    status=$?
    sed 's/^/  | /' "$work/$row.out"
    sed 's/^/  ! /' "$work/$row.err"
    # held_pin where this user may not handle the kernel's faults.
    if [ "$status" -eq 3 ] && grep -q '^userfaultfd refused' "$work/$row.out" "$work/$row.err"; then
        echo "$row: not run, userfaultfd is refused here"
        return
    fi
    # shellcheck disable=SC2086 # $how is one option or none
    if taskset -c "$cpus" "$check" "$work/$row.out" "$workers" $how >"$work/$row.check"; then
        echo "$row: $(cat "$work/$row.check")"
    else
        sed 's/^/  /' "$work/$row.check"
        fail "$row: not every line of the report is of the written form, or what it says"
    fi
    # A pool whose pins all worked exits 0, one with a failed pin 1.
    [ "$status" -le 1 ] || fail "$row exited with status $status"
}
not_built() { # NAME
    echo "$1: not built here"
}

if [ -n "${pin_workers-}" ]; then run pin_workers "$count" -- "$pin_workers" "$count"; else not_built pin_workers; fi
if [ -n "${tid_pins-}" ]; then run tid_pins "$count" -- "$tid_pins" "$count"; else not_built tid_pins; fi
for pool in raw_workers musl_workers go_workers; do
    eval "program=\${$pool-}"
    if [ -n "$program" ]; then run "$pool" "$count" -- "$program" "$count" "$hold"; else not_built "$pool"; fi
done
# libgomp pins thread i to CPU i of GOMP_CPU_AFFINITY, and a pin it cannot
# make stops the team: every CPU named exists.
if [ -n "${openmp_workers-}" ]; then
    run openmp_workers 2 -- env GOMP_CPU_AFFINITY="0 1" "$openmp_workers" 2 "$hold"
else
    not_built openmp_workers
fi
# Open MPI's singleton: one rank, which pins itself to CPU 0.
if [ -n "${mpi_workers-}" ]; then
    run mpi_workers 1 -- env OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 "$mpi_workers"
else
    not_built mpi_workers
fi
# held_pin prints its line once the page it pins from is filled: it waits
# for HOLD, which is there.
if [ -n "${held_pin-}" ]; then run held_pin 1 -- "$held_pin" "$hold"; else not_built held_pin; fi
if command -v python3 >/dev/null; then
    run python_workers "$count" -- python3 "$here/programs/python_workers.py" "$count" "$hold"
    run python_threads "$count" -- python3 "$here/programs/python_workers.py" --threads "$count"
else
    echo "python_workers: no python3"
fi
run taskset_workers "$count" -- sh "$here/programs/taskset_workers.sh" "$count" "$hold"
# fio refuses a job file naming a CPU the machine lacks before any job runs.
if command -v fio >/dev/null; then
    run fio_workers 2 -- sh "$here/programs/fio_workers.sh" "$(command -v fio)" 2 "$hold"
else
    echo "fio_workers: no fio"
fi
# The shell's writer, through pinned.sh's threads: a shell's own thread as
# it runs, on the two CPUs.
run worker_report 1 --unpinned -- sh -c ". '$here/pinned.sh'; . '$here/workers.sh'; threads \$\$ 1"
exit "$failed"
