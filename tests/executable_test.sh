#!/bin/sh
# The scripts a user runs by their path (scripts/*.sh, as the README and
# docs name them) are executable: in git's index, which is what a clone
# gets, and in the tree. Run from the top of the source tree.
#
#   executable_test.sh
set -u
failed=0
for script in scripts/*.sh; do
    if [ ! -x "$script" ]; then
        echo "FAIL: $script is not executable (chmod +x $script)"
        failed=1
    fi
    # A tree that is no git checkout (an unpacked release) has no index.
    mode=$(git ls-files -s -- "$script" 2>/dev/null | cut -d' ' -f1)
    if [ -n "$mode" ] && [ "$mode" != 100755 ]; then
        echo "FAIL: $script is $mode in git, not 100755 (git update-index --chmod=+x $script)"
        failed=1
    fi
    [ "$(head -c 2 "$script")" = "#!" ] || {
        echo "FAIL: $script does not start with #!"
        failed=1
    }
done
[ "$failed" -eq 0 ] && echo "every script in scripts/ is executable"
exit "$failed"
