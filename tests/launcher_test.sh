#!/bin/sh
# with-affinity, installed into a scratch root: it puts libaffinity.so in
# front of LD_PRELOAD, keeps the other entries without repeating its own,
# answers --help and --version, and fails like the shell for a missing
# program.
#
#   launcher_test.sh CMAKE BUILD_DIR
set -u
cmake=$1
build=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root "$cmake" --install "$build" --prefix /usr >/dev/null || exit 1
launcher=$root/usr/bin/with-affinity
library=$(cd "$root"/usr/lib/*-linux-gnu && pwd -P)/libaffinity.so
[ -f "$library" ] || { echo "FAIL: no library installed under $root/usr/lib"; exit 1; }

failed=0
check() { # what, got, want
    if [ "$2" != "$3" ]; then
        echo "FAIL: $1: got '$2', want '$3'"
        failed=1
    fi
}
preload_seen() { # LD_PRELOAD before the launcher
    LD_PRELOAD=$1 "$launcher" sh -c 'printf "%s" "$LD_PRELOAD"' 2>/dev/null
}

check "no LD_PRELOAD before" "$(env -u LD_PRELOAD "$launcher" sh -c 'printf "%s" "$LD_PRELOAD"')" "$library"
check "other entries" "$(preload_seen /x/a.so:/x/b.so)" "$library:/x/a.so:/x/b.so"
check "entries separated by spaces" "$(preload_seen '/x/a.so /x/b.so')" "$library:/x/a.so:/x/b.so"
check "the library already listed" "$(preload_seen "/x/a.so:$library")" "$library:/x/a.so"
check "an entry with a wildcard" "$(preload_seen '/x/*.so')" "$library:/x/*.so"
check "the arguments" "$("$launcher" printf '%s|' 'a b' '' c)" "a b||c|"

"$launcher" --help | grep -q '^Usage: with-affinity PROGRAM' || { echo "FAIL: --help"; failed=1; }
check "--version" "$("$launcher" --version)" "with-affinity $(sed -n 's/^project(affinity VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")"
"$launcher" >/dev/null 2>&1
check "exit status without a program" "$?" 2
message=$("$launcher" no-such-program-here 2>&1)
check "exit status for a missing program" "$?" 127
case "$message" in
*no-such-program-here*not\ found*) ;;
*) echo "FAIL: message for a missing program: $message"; failed=1 ;;
esac
man -l "$root/usr/share/man/man1/with-affinity.1" >/dev/null 2>&1 || [ ! -x "$(command -v man)" ] ||
    { echo "FAIL: the manual page does not format"; failed=1; }

[ "$failed" -eq 0 ] && echo "with-affinity: all checks passed"
exit "$failed"
