# shellcheck shell=sh
# The shell tests' library (sourced first): how a test skips, fails and
# waits, tells that a process has exited, and cleans up after itself.
#
#   skip REASON...        prints "skipped: REASON" and exits 77
#   fail MESSAGE...       prints "FAIL: MESSAGE" and sets failed=1; the test
#                         goes on and exits with $failed
#   fail_now MESSAGE...   the same, and exits 1 at once
#   exited PID            true if PID is gone, or a zombie yet to be reaped
#   wait_until COMMAND... runs COMMAND (its output discarded) every 0.1 s
#                         until it succeeds; false after a minute, saying
#                         what it waited for: long enough for any machine,
#                         and what never gets there is a failure anyway
#   wait_for PID WHAT [SECONDS]
#                         waits for the test's background job PID (a minute
#                         by default) and returns its status; past that, it
#                         fails ("gave up after SECONDS s waiting for
#                         WHAT"), ends the job and what it started, and
#                         returns 124
#   within SECONDS WHAT COMMAND...
#                         runs COMMAND (a program or a function) as a job
#                         and wait_for it
#   processes_naming DIR  the running processes that name DIR, one pid a
#                         line: those whose command line names a path below
#                         it (an engine's daemons and shims, given their
#                         state there) and those whose current directory is
#                         DIR or below it (what the test started there); the
#                         test's own shell is not one of them, and DIR is a
#                         scratch directory the test made, not one its shell
#                         runs in
#   end_processes_naming DIR
#                         ends each of them with SIGKILL: what is left of
#                         what the test started there once it has stopped it
#   when_finished COMMAND runs COMMAND (a line of shell) when the test ends,
#                         however it ends: at exit, on a failure, on SIGINT,
#                         SIGTERM, SIGHUP or SIGPIPE; the latest first,
#                         each even if another fails. One that calls fail
#                         (a daemon that left a mount behind) fails a test
#                         that would have passed or skipped
#
# Sourcing it sets the traps: a signal ends the test with 128 + its number
# (130, 143, 129, 141), and every way out runs the when_finished commands
# with those signals ignored, so that the cleanup itself is not cut short. A
# test sets no trap of its own.
#
# With AFFINITY_TEST_LIMIT=SECONDS in the environment (CTest gives each test
# its limit so, and ends the test itself a while later), the first script
# of a test to source this starts a watchdog: at the limit it says so, and
# sends SIGTERM to the test's shell and to the programs it is running or
# waiting for, so that the test ends through its traps and cleans up (a
# shell runs a trap only once its foreground program has ended), rather
# than being killed with what it started left running.

skip() {
    echo "skipped: $*"
    exit 77
}

# shellcheck disable=SC2034 # read by the tests that source this
failed=0
fail() {
    echo "FAIL: $*"
    # shellcheck disable=SC2034
    failed=1
}
fail_now() {
    echo "FAIL: $*"
    exit 1
}

# The number of CPUs in a CPU list in the kernel's notation ("0-3,8" is 5).
cpu_count() { # LIST
    echo "$1" | tr ',' '\n' | awk -F- '{ n += ($2 == "" ? 1 : $2 - $1 + 1) } END { print n + 0 }'
}

# The two CPUs a test runs under, as PROBE --pick-two chooses them (the last
# two this process may use): cpus ("A,B"), a and b, and pair, the two in the
# kernel's list notation ("A-B" where they are adjacent). Skipped where the
# process may use fewer than two.
# shellcheck disable=SC2034 # read by the tests that source this
pick_two() { # PROBE...
    cpus=$("$@" --pick-two)
    [ -n "$cpus" ] || skip "this needs at least two CPUs"
    a=${cpus%,*}
    b=${cpus#*,}
    if [ "$b" -eq $((a + 1)) ]; then
        pair=$a-$b
    else
        pair=$a,$b
    fi
}

# pick_two for a test of the CPU view, which shows a program its two CPUs:
# online_count is the number of CPUs online, and the test is skipped where
# that is two or fewer (the view would be all of them).
view_pick_two() { # PROBE...
    online_count=$(cpu_count "$(cat /sys/devices/system/cpu/online)")
    [ "$online_count" -gt 2 ] || skip "this machine has $online_count CPUs: a view of two would be all of them"
    pick_two "$@"
}

# Whether in-cpuset.sh (its path IN_CPUSET) can run a program in a cpuset of
# CPUS here: skipped with its reason where it cannot be (no root, no cpuset
# controller), failed where it should and cannot.
cpuset_check() { # IN_CPUSET CPUS
    test_lib_status=0
    test_lib_why=$(sh "$1" "$2" true 2>&1) || test_lib_status=$?
    [ "$test_lib_status" -ne 77 ] || skip "${test_lib_why#skipped: }"
    [ "$test_lib_status" -eq 0 ] || fail_now "no cpuset {$2}: $test_lib_why"
}

exited() {
    test_lib_state=$(sed -n 's/^[0-9]* (.*) \([A-Z]\) .*/\1/p' "/proc/$1/stat" 2>/dev/null)
    [ -z "$test_lib_state" ] || [ "$test_lib_state" = Z ]
}

wait_until() {
    test_lib_tries=600
    until "$@" >/dev/null 2>&1; do
        test_lib_tries=$((test_lib_tries - 1))
        if [ "$test_lib_tries" -le 0 ]; then
            echo "note: gave up after 60 s waiting for: $*"
            return 1
        fi
        sleep 0.1
    done
}

# The processes below PID (its children, theirs, ...) but those below
# SPARE, one a line as "PID START": START, the start time of its stat file,
# tells the process from a later one given its pid. Listed before any is
# signalled: a process whose parent has ended is no longer below it.
test_lib_below() { # PID [SPARE]
    cat /proc/[0-9]*/stat 2>/dev/null | sed -n 's/^\([0-9]*\) .*) [A-Za-z] \([0-9]*\) /\1 \2 /p' |
        awk -v top="$1" -v spare="${2-}" '{ parent[$1] = $2; start[$1] = $20 }
            END {
                below[top] = 1
                for (more = 1; more;) {
                    more = 0
                    for (p in parent) if (!(p in below) && p != spare && parent[p] in below) { below[p] = 1; more = 1 }
                }
                for (p in below) if (p != top) print p, start[p]
            }'
}
# Sends SIGNAL to each "PID START" of LIST (test_lib_below's) still the
# process it was; true if one was.
test_lib_signal() { # SIGNAL LIST
    test_lib_any=1
    while read -r test_lib_pid test_lib_start; do
        [ -n "$test_lib_pid" ] || continue
        [ "$(sed -n 's/^[0-9]* .*) [A-Za-z] \(.*\)/\1/p' "/proc/$test_lib_pid/stat" 2>/dev/null | cut -d' ' -f19)" = "$test_lib_start" ] || continue
        kill "-$1" "$test_lib_pid" 2>/dev/null && test_lib_any=0
    done <<LIST
$2
LIST
    return "$test_lib_any"
}
# Ends PID and everything below it (but what lies below SPARE): SIGTERM,
# then SIGKILL to what is left after GRACE seconds. PID itself is sent
# only SIGTERM when KEEP is given (a test's shell, whose cleanup runs then).
test_lib_end_tree() { # PID GRACE [SPARE [KEEP]]
    test_lib_tree=$(test_lib_below "$1" "${3-}")
    kill -TERM "$1" 2>/dev/null
    test_lib_signal TERM "$test_lib_tree"
    test_lib_tries=$(($2 * 10))
    while [ "$test_lib_tries" -gt 0 ] && { test_lib_signal 0 "$test_lib_tree" ||
        { [ -z "${4-}" ] && ! exited "$1"; }; }; do
        test_lib_tries=$((test_lib_tries - 1))
        sleep 0.1
    done
    [ -n "${4-}" ] || kill -KILL "$1" 2>/dev/null
    test_lib_signal KILL "$test_lib_tree" || true
}

wait_for() {
    test_lib_seconds=${3:-60}
    test_lib_tries=$((test_lib_seconds * 10))
    until exited "$1"; do
        test_lib_tries=$((test_lib_tries - 1))
        if [ "$test_lib_tries" -le 0 ]; then
            fail "gave up after $test_lib_seconds s waiting for $2"
            test_lib_end_tree "$1" 5
            wait "$1" 2>/dev/null
            return 124
        fi
        sleep 0.1
    done
    wait "$1"
}

within() {
    test_lib_within_seconds=$1
    test_lib_within_what=$2
    shift 2
    "$@" &
    wait_for "$!" "$test_lib_within_what" "$test_lib_within_seconds"
}

processes_naming() { # DIR
    for test_lib_proc in /proc/[0-9]*; do
        test_lib_pid=${test_lib_proc#/proc/}
        [ "$test_lib_pid" != "$$" ] || continue
        case "$(tr '\0' ' ' 2>/dev/null <"$test_lib_proc/cmdline")" in
        *"$1/"*) ;;
        *)
            case "$(readlink "$test_lib_proc/cwd" 2>/dev/null)" in
            "$1" | "$1"/*) ;;
            *) continue ;;
            esac
            ;;
        esac
        exited "$test_lib_pid" || echo "$test_lib_pid"
    done
}
# shellcheck disable=SC2317 # called by the tests' cleanups
end_processes_naming() { # DIR
    for test_lib_pid in $(processes_naming "$1"); do
        kill -KILL "$test_lib_pid" 2>/dev/null
    done
}

test_lib_finish=""
when_finished() {
    test_lib_finish="$1
$test_lib_finish"
}
# shellcheck disable=SC2317 # called by the EXIT trap
test_lib_finished() {
    test_lib_status=$?
    # A signal that came before the traps below are set is not acted on
    # now: its exit would cut the cleanup short.
    test_lib_finishing=1
    failed=0
    trap '' INT TERM HUP PIPE
    [ -z "$test_lib_watchdog" ] || kill -TERM "$test_lib_watchdog" 2>/dev/null
    while IFS= read -r test_lib_command; do
        [ -z "$test_lib_command" ] || eval "$test_lib_command" || true
    done <<COMMANDS
$test_lib_finish
COMMANDS
    # failed now says whether the cleanup failed.
    [ "$failed" -eq 0 ] || { [ "$test_lib_status" -ne 0 ] && [ "$test_lib_status" -ne 77 ]; } || exit 1
}
test_lib_finishing=""
# shellcheck disable=SC2317 # called by the traps
test_lib_signalled() {
    [ -n "$test_lib_finishing" ] || exit "$1"
}
trap test_lib_finished EXIT
trap 'test_lib_signalled 130' INT
trap 'test_lib_signalled 143' TERM
trap 'test_lib_signalled 129' HUP
trap 'test_lib_signalled 141' PIPE

test_lib_watchdog=""
if [ -n "${AFFINITY_TEST_LIMIT-}" ]; then
    # Polled, so that it ends with a test that ends without telling it (a
    # script that execs its program); its sleep is a job, so that SIGTERM
    # ends it at once. What is left 20 s after the SIGTERM is killed, but
    # the test's shell, whose cleanup may still run.
    test_lib_shell=$$
    (
        test_lib_nap=""
        trap 'kill $test_lib_nap 2>/dev/null; exit 0' TERM
        test_lib_self=$(sh -c 'echo "$PPID"')
        test_lib_left=$AFFINITY_TEST_LIMIT
        while [ "$test_lib_left" -gt 0 ] && kill -0 "$test_lib_shell" 2>/dev/null; do
            sleep 1 &
            test_lib_nap=$!
            wait "$test_lib_nap"
            test_lib_left=$((test_lib_left - 1))
        done
        kill -0 "$test_lib_shell" 2>/dev/null || exit 0
        # The test's cleanup, which now runs, would end the watchdog.
        trap '' TERM
        echo "FAIL: the time limit of $AFFINITY_TEST_LIMIT s is reached: the test is ended"
        test_lib_end_tree "$test_lib_shell" 20 "$test_lib_self" keep
    ) &
    test_lib_watchdog=$!
    unset AFFINITY_TEST_LIMIT
fi
