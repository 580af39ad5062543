#!/bin/sh
# scripts/demo.sh on a build, as a newcomer runs it: every case prints its
# table or says it was skipped and why, and in every table each worker of
# the "with" column is on the CPU the rule gives (probe --rule, the tests'
# oracle), while the "without" column shows some pin failed or outside the
# set (the case shows something). As root every case runs: the preloaded
# object under taskset and in a cpuset, --supervise on a Python program and
# a static one, and the agent with a runc container; as another user the
# cases that need root say so.
#
#   demo_test.sh SOURCE_DIR BUILD_DIR PROBE
set -u
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
source_dir=$1
build=$2
probe_program=$3
out=$(mktemp "${TMPDIR:-/tmp}/demo_test.XXXXXX")
# shellcheck disable=SC2016 # expanded when the test ends
when_finished 'rm -f "$out"'
DEMO_BUILD=$build sh "$source_dir/scripts/demo.sh" >"$out" 2>&1
status=$?
cat "$out"
[ "$status" -eq 0 ] || fail "the demo exited with $status"
cpus=$("$probe_program" --last-cpus 2)

# Each case: a table (its header line, then its rows), or a skip line.
root=no
[ "$(id -u)" -ne 0 ] || root=yes
for case in 1 1b 2 3 4; do
    if grep -q "^== $case\. .*: skipped: ." "$out"; then
        echo "case $case: skipped, saying why: $(sed -n "s/^== $case\. .*: skipped: //p" "$out")"
        # As root, only what this machine lacks is a reason.
        if [ "$root" = yes ] && grep -q "^== $case\. .*: skipped: .*need.* root" "$out"; then
            fail "case $case was skipped for root as if it were not root"
        fi
        continue
    fi
    grep -q "^== $case\. " "$out" || { fail "case $case neither ran nor said why it was skipped"; continue; }
    awk -v case="$case" '$1 == "==" { on = ($2 == case ".") } on && /^[0-9]+ +[0-9]+ / { print }' "$out" >"$out.rows"
    [ -s "$out.rows" ] || { fail "case $case printed no rows"; continue; }
    asked=$(awk '{ print $2 }' "$out.rows")
    # shellcheck disable=SC2086 # one request per worker, each a number
    want=$("$probe_program" --rule "$cpus" $asked | tr '\n' ' ')
    printf '%s\n' "$want" | tr ' ' '\n' | grep . | paste -d' ' - "$out.rows" | awk -v case="$case" -v allowed=",$cpus," '
        {
            want = $1
            row = substr($0, length($1) + 2)
            if (match(row, /CPU [0-9]+, mask \{[0-9,]+\}$/)) {
                cell = substr(row, RSTART)
                split(cell, parts, /[ ,{}]+/)
                if (parts[2] != want || parts[4] != want) { print "FAIL: case " case ", worker " $2 ": " cell ", the rule gives " want; bad = 1 }
            } else { print "FAIL: case " case ", worker " $2 ": with the fix, not where the rule puts it: " row; bad = 1 }
            without = substr(row, 1, RSTART - 1)
            if (without ~ /error:|outside/) shown = 1
        }
        END {
            if (!shown) { print "FAIL: case " case ": without the fix every worker is inside the set: the case shows nothing"; bad = 1 }
            exit bad
        }' || failed=1
    echo "case $case: $(wc -l <"$out.rows") workers, each where the rule puts it with the fix"
done
rm -f "$out.rows"
if [ "$root" = yes ]; then
    for case in 1b 4; do
        ! grep -q "^== $case\. .*: skipped: " "$out" ||
            echo "note: case $case skipped here as root: $(sed -n "s/^== $case\. .*: skipped: //p" "$out")"
    done
fi
[ "$failed" -eq 0 ] && echo "demo: all checks passed"
exit "$failed"
