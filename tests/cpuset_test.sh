#!/bin/sh
# The container case: COMMAND (pin_workers, with or without the library)
# runs inside a new cpuset cgroup of two CPUs {a, b}. It passes when every
# pin succeeds and worker i runs on CPU i if the cpuset holds it, else on a
# when i is even and on b when i is odd (wrap-around). pin_workers' own lines
# are printed, so that a control run without the library can be judged by
# its "failed: Invalid argument".
#
#   cpuset_test.sh COMMAND...
#
# Skipped (77) without root, a cpuset controller or two CPUs; a cpuset
# that cannot be set up where there is a controller fails.
set -u
here=$(dirname "$0")

# The last two CPUs this process may use.
cpus=$(sh "$here/../scripts/last-cpus.sh")
case "$cpus" in
*,*) ;;
*)
    echo "skipped: this needs at least two CPUs"
    exit 77
    ;;
esac
a=${cpus%,*}
b=${cpus#*,}
out=$(mktemp)
# in-cpuset.sh runs in the background, so that a signal here reaches it at
# once: it then ends everything in its cgroup.
runner=""
# shellcheck disable=SC2317 # called by the EXIT trap
cleanup() {
    trap '' INT TERM HUP
    if [ -n "$runner" ]; then
        kill -TERM "$runner" 2>/dev/null
        wait "$runner"
    fi
    rm -f "$out"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

sh "$here/../scripts/in-cpuset.sh" "$cpus" "$@" >"$out" 2>&1 &
runner=$!
wait "$runner"
status=$?
runner=""
cat "$out"
[ "$status" -eq 77 ] && exit 77
failed=0
if [ "$status" -ne 0 ]; then
    echo "FAIL: pin_workers exited with $status inside the cpuset {$cpus}"
    failed=1
fi
awk -v a="$a" -v b="$b" '
    /^worker / {
        i = $2; seen++
        want = (i == a || i == b) ? i : (i % 2 == 0 ? a : b)
        if ($6 != "ok," || $9 != want ",") { print "FAIL: worker " i " should be on CPU " want ": " $0; bad = 1 }
    }
    END { if (seen == 0) { print "FAIL: no worker reported"; bad = 1 } exit bad }' "$out" || failed=1
[ "$failed" -eq 0 ] && echo "cpuset {$cpus}: every worker is where the rule puts it"
exit "$failed"
