# Shared by the tests that run programs under the supervisor (sourced after
# common.sh, given "supervisor" and LIBRARY the built affinity-supervisor,
# which start() then runs in front of the program).
# shellcheck shell=sh disable=SC2154 # work, a, b, cpus, ...: set by common.sh

# The supervisor's filter applies to the system calls of whatever process
# runs the program; under qemu-user that is the emulator's own calls to the
# host kernel, not the program's.
case "$(machine "$library"):$(uname -m)" in
3e00:x86_64 | b700:aarch64) ;;
*) skip "$(basename "$library") is built for another machine than this kernel's ($(uname -m)): under an emulator its filter would see the emulator's calls, not the program's (the arm64 VM test runs it)" ;;
esac

# run_workers WITH|WITHOUT N COMMAND...: runs "COMMAND N HOLD" under the two
# CPUs, the supervisor in front of it or not. The pool prints a line of
# named fields (tests/workers.sh) with its thread's TID once worker I has
# pinned itself to CPU I (or failed to; tid=- if the worker never started),
# and waits for the file HOLD. Once all N have said so, or the program has
# ended, this writes the report, each worker's affinity as its mask
# ("none" for a worker that is not running), to $work/workers, lets the
# pool go on, and waits for it: its status goes to $work/status.
run_workers() {
    how=$1
    count=$2
    shift 2
    rm -f "$work/hold"
    start "$how" "$@" "$count" "$work/hold"
    wait_until sh -c "[ \$(grep -c '^worker=' '$work/out') -ge $count ] || ! kill -0 $last_started" ||
        echo "  (not every worker reported within a minute)"
    grep '^worker=' "$work/out" |
        awk "$workers_field"'{ print field("worker"), field("asked"), field("tid"), field("result") ? field("result") : "ok", field("error") }' |
        sort -n | while read -r number asked tid result error; do
        now=none
        [ "$tid" = - ] || now=$(affinity "/proc/$tid")
        if [ -n "$error" ]; then
            worker_report "$number" "$asked" "$result" mask="$now" error="$error"
        else
            worker_report "$number" "$asked" "$result" mask="$now"
        fi
    done >"$work/workers"
    served=$(leftovers)
    touch "$work/hold"
    status=0
    wait "$last_started" || status=$?
    echo "$status" >"$work/status"
    check_nothing_left
    sed -n 's/^/  | /p' "$work/out" | grep -v '^  | worker=.* result=ok$'
}

# The processes whose command line names the scratch directory (the
# program and those it started), and the supervisors of those in $served
# (taken while the program ran), whose command line names the process
# they serve by its pid.
leftovers() {
    for cmdline in /proc/[0-9]*/cmdline; do
        line=$(tr '\0' ' ' 2>/dev/null <"$cmdline")
        pid=${cmdline#/proc/}
        case "$line" in
        *"$work/"*) echo "${pid%/cmdline}" ;;
        "affinity-supervisor: supervising pid "*)
            for program in ${served-}; do
                case "$line" in
                "affinity-supervisor: supervising pid $program "*) echo "${pid%/cmdline}" ;;
                esac
            done
            ;;
        esac
    done
}

# Once the program has ended, the supervisor ends by itself (when the last
# task it supervises has gone), as does every process the program started;
# whatever is still there after a minute is a failure, and is ended here.
nothing_left() {
    [ -z "$(leftovers)" ]
}
check_nothing_left() {
    wait_until nothing_left && return
    left=$(leftovers)
    fail "still running a minute after the program ended: $(for pid in $left; do
        tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null
        echo "($pid)"
    done)"
    # shellcheck disable=SC2086 # a list of pids
    kill -KILL $left 2>/dev/null
}

# Without the supervisor: prints where each worker is, and fails unless
# some worker is not where the rule puts it (its pin failed, it did not
# start, or it went outside {a, b}) or the program stopped before its
# workers all reported.
check_workers_without_supervisor() { # FILE COUNT
    [ "$(grep -c '^worker=' "$1")" -eq "$2" ] || echo "  the program's status: $(cat "$work/status")"
    check_workers_without "$cpus" "$1" "$2" ||
        fail "without the supervisor every pin landed where the rule puts it: the test shows nothing"
}

# With the supervisor: the pool reported no failed pin, did its work
# ("done N workers") and exited 0.
check_worked() {
    ! grep -q '^worker=.* result=failed' "$work/out" || fail "a pin failed under the supervisor"
    grep -qx "done $1 workers" "$work/out" || fail "the pool did not finish its work"
    [ "$(cat "$work/status")" -eq 0 ] || fail "the pool exited with status $(cat "$work/status")"
    [ "$failed" -ne 0 ] || echo "  the pool did its work and exited 0"
}
