#!/bin/sh
# The container case: COMMAND (pin_workers, with or without the library)
# runs inside a new cpuset cgroup of two CPUs {a, b}, the pair probe
# --pick-two names. It passes when every pin succeeds and each worker is
# where the rule (probe --rule, from the model) puts it. pin_workers' own
# lines are printed, so that a control run without the library can be
# judged by its "result=failed error=Invalid argument".
#
#   cpuset_test.sh PROBE... -- COMMAND...
#
# PROBE... runs the built probe (through the emulator, for a cross build, so
# that the emulated program makes the choice, as restricted.sh has it).
# Skipped (77) without root, a cpuset controller or two CPUs; a cpuset
# that cannot be set up where there is a controller fails.
set -u
here=$(dirname "$0")
# shellcheck source=tests/lib.sh
. "$here/lib.sh"
# shellcheck source=tests/workers.sh
. "$here/workers.sh"

# The probe's words, each quoted for the shell, so that probe() runs them
# as they were given, whatever they hold.
probe_command=""
while [ "$#" -gt 0 ] && [ "$1" != -- ]; do
    probe_command="$probe_command '$(printf '%s' "$1" | sed "s/'/'\\\\''/g")'"
    shift
done
if [ "$#" -lt 2 ] || [ -z "$probe_command" ]; then
    echo "usage: $0 PROBE... -- COMMAND..." >&2
    exit 2
fi
shift
probe() { eval "$probe_command"' "$@"'; }

cpus=$(probe --pick-two)
[ -n "$cpus" ] || skip "this needs at least two CPUs"
out=$(mktemp "$PWD/cpuset_test.XXXXXX")
# in-cpuset.sh runs in the background, so that a signal here reaches it at
# once: it then ends everything in its cgroup.
runner=""
# shellcheck disable=SC2317 # run when the test ends
cleanup() {
    if [ -n "$runner" ]; then
        kill -TERM "$runner" 2>/dev/null
        wait "$runner"
    fi
    rm -f "$out"
}
when_finished cleanup

sh "$here/../scripts/in-cpuset.sh" "$cpus" "$@" >"$out" 2>&1 &
runner=$!
wait "$runner"
status=$?
runner=""
cat "$out"
[ "$status" -eq 77 ] && exit 77
[ "$status" -eq 0 ] || fail "pin_workers exited with $status inside the cpuset {$cpus}"
check_workers "$cpus" "$out" || failed=1
[ "$failed" -eq 0 ] && echo "cpuset {$cpus}: every worker is where the rule puts it"
exit "$failed"
