#!/bin/sh
# The reader of the deployment guide's recipes (recipe, common.sh): a
# recipe is printed as the guide writes it, with the caller's values in
# place of the guide's examples, and every way a guide can drift from the
# tests that run it fails loudly, naming the recipe and saying why. Then
# every recipe the guide marks reads back as it stands, its examples given
# as their own values.
#
#   recipes_test.sh
set -u
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"
work=$(mktemp -d "$PWD/recipes_test.XXXXXX")
when_finished "rm -rf '$work'"

fence='```'
cat >"$work/guide.md" <<GUIDE
Some prose.

<!-- recipe: run CPUS=13,14 IMAGE=app-affinity -->
${fence}sh
docker run --cpuset-cpus 13,14 app-affinity \\
    pin_workers 4 # on 13,14
${fence}

<!-- recipe: twice -->
${fence}sh
one
${fence}
<!-- recipe: twice -->
${fence}sh
two
${fence}

<!-- recipe: unfenced -->
    indented, not fenced

<!-- recipe: open -->
${fence}sh
never closed
GUIDE

# expect NAME STATUS TEXT [VARIABLE=VALUE...]: recipe NAME VARIABLE=VALUE...
# exits with STATUS and prints TEXT (its output for 0, a line of its error
# for 1).
expect() {
    name=$1
    want_status=$2
    want=$3
    shift 3
    status=0
    recipes=$work/guide.md recipe "$name" "$@" >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" -ne "$want_status" ]; then
        fail "recipe $name $*: exited $status, not $want_status"
    elif [ "$status" -eq 0 ] && [ "$(cat "$work/out")" != "$want" ]; then
        fail "recipe $name $*: printed '$(cat "$work/out")', not '$want'"
    elif [ "$status" -ne 0 ] && ! grep -qF -e "$want" "$work/err"; then
        fail "recipe $name $*: said '$(cat "$work/err")', not '$want'"
    elif [ "$status" -ne 0 ] && [ -s "$work/out" ]; then
        fail "recipe $name $*: failed, yet printed '$(cat "$work/out")'"
    fi
    echo "recipe $name${*:+ $*}: $status"
}
expect run 0 'docker run --cpuset-cpus 2,3 app \
    pin_workers 4 # on 2,3' CPUS=2,3 IMAGE=app
# What replaces an example is not read again.
expect run 0 'docker run --cpuset-cpus app-affinity app-affinity-preload \
    pin_workers 4 # on app-affinity' CPUS=app-affinity IMAGE=app-affinity-preload
expect missing 1 'recipe missing in '"$work/guide.md"': not marked'
expect twice 1 'marked twice (lines 9 and 13)'
expect unfenced 1 'no fenced block follows its marker (line 18)'
expect open 1 'its block does not end'
expect run 1 'IMAGE (app-affinity in the guide) is not given' CPUS=2,3
expect run 1 'its marker declares no PROGRAM' CPUS=2,3 IMAGE=app PROGRAM=x
printf '<!-- recipe: gone CPUS=13 -->\n%ssh\ndocker update nginx\n%s\n' "$fence" "$fence" >"$work/gone.md"
status=0
recipes=$work/gone.md recipe gone CPUS=2 >/dev/null 2>"$work/err" || status=$?
if [ "$status" -ne 1 ] || ! grep -qF 'the example 13 of CPUS is not in its block' "$work/err"; then
    fail "a recipe without its example: exited $status, said '$(cat "$work/err")'"
fi

# The guide's own: each name once, each recipe read back unchanged.
guide=$here/../../docs/deployment.md
recipes=$guide
names=$(sed -n 's/^<!-- recipe: \([^ ]*\).*/\1/p' "$guide")
[ -n "$names" ] || fail "the guide marks no recipe"
for name in $names; do
    # shellcheck disable=SC2046 # the marker's VARIABLE=EXAMPLE words
    if ! recipe "$name" $(sed -n "s/^<!-- recipe: $name \\(.*\\) -->\$/\\1/p" "$guide") >"$work/out"; then
        fail "the guide's recipe $name cannot be read"
    else
        echo "the guide's $name: $(wc -l <"$work/out") lines"
    fi
done
[ "$failed" -eq 0 ] && echo "recipes: all checks passed"
exit "$failed"
