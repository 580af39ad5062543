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
#                         until it succeeds; false after a minute: long
#                         enough for any machine, and what never gets there
#                         is a failure anyway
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
        [ "$test_lib_tries" -gt 0 ] || return 1
        sleep 0.1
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
