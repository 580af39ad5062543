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

# The processes whose parent is PID, one a line (from each one's stat: the
# field after the name, which ends with the line's last ")").
test_lib_children() {
    for test_lib_stat in /proc/[0-9]*/stat; do
        sed -n "s/^\([0-9]*\) .*) [A-Za-z] $1 .*/\1/p" "$test_lib_stat" 2>/dev/null
    done
}
# Sends SIGNAL to PID and to everything below it, parents first (a parent
# stopped first starts nothing new).
test_lib_signal_tree() { # SIGNAL PID
    kill "-$1" "$2" 2>/dev/null
    for test_lib_child in $(test_lib_children "$2"); do
        test_lib_signal_tree "$1" "$test_lib_child"
    done
}

wait_for() {
    test_lib_seconds=${3:-60}
    test_lib_tries=$((test_lib_seconds * 10))
    until exited "$1"; do
        test_lib_tries=$((test_lib_tries - 1))
        if [ "$test_lib_tries" -le 0 ]; then
            fail "gave up after $test_lib_seconds s waiting for $2"
            test_lib_signal_tree TERM "$1"
            test_lib_tries=50
            until exited "$1" || [ "$test_lib_tries" -le 0 ]; do
                test_lib_tries=$((test_lib_tries - 1))
                sleep 0.1
            done
            test_lib_signal_tree KILL "$1"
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
    # ends it at once.
    # shellcheck disable=SC2016 # the watchdog's own parameters
    sh -c 'trap "kill \$nap 2>/dev/null; exit 0" TERM
        left=$1
        while [ "$left" -gt 0 ] && kill -0 "$2" 2>/dev/null; do
            sleep 1 &
            nap=$!
            wait "$nap"
            left=$((left - 1))
        done
        kill -0 "$2" 2>/dev/null || exit 0
        echo "FAIL: the time limit of $1 s is reached: the test is ended"
        tree() {
            kill -TERM "$1" 2>/dev/null
            for stat in /proc/[0-9]*/stat; do
                child=$(sed -n "s/^\([0-9]*\) .*) [A-Za-z] $1 .*/\1/p" "$stat" 2>/dev/null)
                [ -z "$child" ] || [ "$child" = "$$" ] || tree "$child"
            done
        }
        tree "$2"
        exit 0' test-watchdog "$AFFINITY_TEST_LIMIT" "$$" &
    test_lib_watchdog=$!
    unset AFFINITY_TEST_LIMIT
fi
