#!/bin/sh
# pin_workers, run through an installed or unpacked launcher under an
# affinity of two CPUs, exits 0 with every worker inside those two, with
# either object and under the supervisor.
#
#   launched_test.sh WITH_AFFINITY PIN_WORKERS
set -u
launcher=$1
example=$2
cpus=$(sh "$(dirname "$0")/../scripts/last-cpus.sh")
out=$(mktemp)
trap 'rm -f "$out"' EXIT
failed=0
for option in "" --threads --supervise; do
    taskset -c "$cpus" "$launcher" $option "$example" >"$out" 2>&1
    status=$?
    cat "$out"
    [ "$status" -eq 0 ] || { echo "FAIL: pin_workers through '$launcher $option' exited with $status"; failed=1; }
    awk -v allowed=",$cpus," '/^worker / { if (index(allowed, "," substr($9, 1, length($9) - 1) ",") == 0) { print "FAIL: outside {" substr(allowed, 2, length(allowed) - 2) "}: " $0; bad = 1 } }
        END { exit bad }' "$out" || failed=1
done
exit "$failed"
