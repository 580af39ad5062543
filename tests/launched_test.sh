#!/bin/sh
# pin_workers, run through an installed or unpacked launcher under an
# affinity of the last two CPUs this process may use (its only one, if it
# has one), exits 0 with every worker where the rule puts it, with either
# object and under the supervisor.
#
#   launched_test.sh WITH_AFFINITY PIN_WORKERS PROBE
set -u
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
launcher=$1
example=$2
probe_program=$3
# shellcheck source=tests/workers.sh
. "$(dirname "$0")/workers.sh"
probe() { "$probe_program" "$@"; }
cpus=$(probe --last-cpus 2)
out=$(mktemp "$PWD/launched_test.XXXXXX")
# shellcheck disable=SC2016 # expanded when the test ends
when_finished 'rm -f "$out"'
for option in "" --threads --supervise; do
    taskset -c "$cpus" "$launcher" ${option:+"$option"} "$example" >"$out" 2>&1
    status=$?
    cat "$out"
    [ "$status" -eq 0 ] || fail "pin_workers through '$launcher $option' exited with $status"
    check_workers "$cpus" "$out" || failed=1
done
exit "$failed"
