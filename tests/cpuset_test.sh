#!/bin/sh
# The container case: pin_workers inside a cpuset cgroup of two CPUs {a, b}.
# Without the library a pin to a CPU outside the cpuset fails with EINVAL;
# with it every pin succeeds, and worker i runs on CPU i if the cpuset holds
# it, else on a when i is even and on b when i is odd (wrap-around).
#
#   cpuset_test.sh LIBRARY PIN_WORKERS [EMULATOR...]
#
# Skipped (77) without root, a cpuset controller or two CPUs.
set -u
library=$1
example=$2
shift 2
here=$(dirname "$0")
in_cpuset="$here/../scripts/in-cpuset.sh"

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
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

if [ $# -gt 0 ]; then
    without="$*"
    with="$* -E LD_PRELOAD=$library"
else
    without=""
    with="env LD_PRELOAD=$library"
fi

# shellcheck disable=SC2086 # the emulator's words are meant to split
sh "$in_cpuset" "$cpus" $without "$example" >"$out/without" 2>&1
status=$?
[ "$status" -eq 77 ] && { cat "$out/without"; exit 77; }
cat "$out/without"
failed=0
if [ "$status" -eq 0 ] || ! grep -q 'failed: Invalid argument' "$out/without"; then
    echo "FAIL: without the library, no pin failed with EINVAL inside the cpuset {$cpus}"
    failed=1
fi

# shellcheck disable=SC2086
sh "$in_cpuset" "$cpus" $with "$example" >"$out/with" 2>&1
status=$?
cat "$out/with"
if [ "$status" -ne 0 ]; then
    echo "FAIL: with the library, pin_workers exited with $status inside the cpuset {$cpus}"
    failed=1
fi
awk -v a="$a" -v b="$b" '
    /^worker / {
        i = $2; seen++
        want = (i == a || i == b) ? i : (i % 2 == 0 ? a : b)
        if ($6 != "ok," || $9 != want ",") { print "FAIL: worker " i " should be on CPU " want ": " $0; bad = 1 }
    }
    END { if (seen == 0) { print "FAIL: no worker reported"; bad = 1 } exit bad }' "$out/with" || failed=1
[ "$failed" -eq 0 ] && echo "cpuset {$cpus}: without the library pins fail with EINVAL; with it every worker is where the rule puts it"
exit "$failed"
