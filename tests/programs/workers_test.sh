#!/bin/sh
# Worker pools that pin worker i to CPU i by routes no preloaded object
# sees, without the supervisor and with it, under the two CPUs {a, b}:
#
#   python   /usr/bin/python3 running python_workers.py (os.sched_setaffinity)
#   taskset  /usr/bin/taskset, started by taskset_workers.sh (taskset -c i CMD)
#   fio      /usr/bin/fio, run by fio_workers.sh (cpus_allowed=i)
#   openmp   openmp_workers under GOMP_CPU_AFFINITY="0 1 2 ..." (libgomp)
#   raw      a program run as "PROGRAM N HOLD" that makes the system call
#            itself: raw_workers (static), go_workers (Go), musl_workers (musl)
#
#   workers_test.sh --taskset|--cpuset PROGRAM supervisor SUPERVISOR PROBE PACKAGES KIND
#
# PROGRAM is what must be installed (PACKAGES names where it comes from),
# SUPERVISOR the built affinity-supervisor (see common.sh for the rest).
# Without the supervisor some worker's pin fails or lands outside {a, b}
# (for openmp and fio the program or the job stops there); with it every
# worker is where the rule puts it, and the pool does its work and exits 0.
kind=${7-}
case "$kind" in
python | taskset | fio | openmp | raw) ;;
*)
    echo "usage: $0 --taskset|--cpuset PROGRAM supervisor SUPERVISOR PROBE PACKAGES python|taskset|fio|openmp|raw" >&2
    exit 2
    ;;
esac
# shellcheck source=SCRIPTDIR/common.sh
. "$(dirname "$0")/common.sh"
# shellcheck source=SCRIPTDIR/supervised.sh
. "$here/supervised.sh"

workers=4
if [ "$kind" = fio ]; then
    # fio refuses a job file that names a CPU the machine does not have,
    # so its jobs ask for CPUs 0 to 3 of those there are; on two CPUs both
    # are in {a, b}, and no pin could go wrong.
    configured=$(getconf _NPROCESSORS_CONF)
    [ "$configured" -ge "$workers" ] || workers=$configured
    [ "$workers" -gt 2 ] || skip "fio takes only CPUs this machine has, and its $configured CPUs are all in {$cpus}"
fi

# The command that runs the pool of $workers; it takes "N HOLD" last.
case "$kind" in
python) set -- "$program" "$here/python_workers.py" ;;
taskset) set -- sh "$here/taskset_workers.sh" ;;
fio) set -- sh "$here/fio_workers.sh" "$program" ;;
openmp)
    places=$(seq -s ' ' 0 $((workers - 1)))
    set -- env "GOMP_CPU_AFFINITY=$places" "$program"
    ;;
raw) set -- "$program" ;;
esac

echo "without the supervisor, under {$cpus}:"
run_workers without "$workers" "$@"
check_workers_without_supervisor "$work/workers" "$workers"

echo "with $(basename "$library"), under {$cpus}:"
run_workers with "$workers" "$@"
check_with "$work/workers" "$cpus" "$workers"
check_worked "$workers"
finish
