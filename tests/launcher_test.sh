#!/bin/sh
# with-affinity, installed into a scratch root: it puts libaffinity.so (or
# with --threads libaffinity-threads.so) in front of LD_PRELOAD, keeps the
# other entries without repeating its own, answers --help and --version,
# fails like the shell for a missing program, and refuses, before running
# anything, an installation whose path the loader would split.
#
#   launcher_test.sh CMAKE BUILD_DIR VERSION
set -u
cmake=$1
build=$2
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
DESTDIR=$root "$cmake" --install "$build" --prefix /usr >/dev/null || exit 1
launcher=$root/usr/bin/with-affinity
objects=$(cd "$root"/usr/lib/*-linux-gnu/affinity && pwd -P)
library=$objects/libaffinity.so
[ -f "$library" ] && [ -f "$objects/libaffinity-threads.so" ] ||
    { echo "FAIL: the objects are not installed in $objects"; exit 1; }

failed=0
check() { # what, got, want
    if [ "$2" != "$3" ]; then
        echo "FAIL: $1: got '$2', want '$3'"
        failed=1
    fi
}
preload_seen() { # LD_PRELOAD before the launcher, then the launcher's options
    preload=$1
    shift
    LD_PRELOAD=$preload "$launcher" "$@" sh -c 'printf "%s" "$LD_PRELOAD"' 2>/dev/null
}

check "no LD_PRELOAD before" "$(env -u LD_PRELOAD "$launcher" sh -c 'printf "%s" "$LD_PRELOAD"')" "$library"
check "other entries" "$(preload_seen /x/a.so:/x/b.so)" "$library:/x/a.so:/x/b.so"
check "entries separated by spaces" "$(preload_seen '/x/a.so /x/b.so')" "$library:/x/a.so:/x/b.so"
check "the library already listed" "$(preload_seen "/x/a.so:$library")" "$library:/x/a.so"
check "an entry with a wildcard" "$(preload_seen '/x/*.so')" "$library:/x/*.so"
check "--threads" "$(preload_seen /x/a.so --threads)" "$objects/libaffinity-threads.so:/x/a.so"
check "--threads --" "$(preload_seen '' --threads --)" "$objects/libaffinity-threads.so"
check "the arguments" "$("$launcher" printf '%s|' 'a b' '' c)" "a b||c|"

"$launcher" --help | grep -q '^Usage: with-affinity \[--threads | --supervise\] PROGRAM' || { echo "FAIL: --help"; failed=1; }
check "--version" "$("$launcher" --version)" "with-affinity $version"
"$launcher" >/dev/null 2>&1
check "exit status without a program" "$?" 2
"$launcher" --bogus true >/dev/null 2>&1
check "exit status for an unknown option" "$?" 2
message=$("$launcher" no-such-program-here 2>&1)
check "exit status for a missing program" "$?" 127
case "$message" in
*no-such-program-here*not\ found*) ;;
*) echo "FAIL: message for a missing program: $message"; failed=1 ;;
esac

# --supervise: the installed supervisor runs the program under its filter
# (seccomp mode 2), with the program's status; it goes with no object, and
# without the supervisor nothing runs.
check "--supervise: the program's seccomp mode" \
    "$("$launcher" --supervise sh -c 'sed -n "s/^Seccomp:[[:space:]]*//p" /proc/self/status')" 2
"$launcher" --supervise sh -c 'exit 7'
check "--supervise: the program's exit status" "$?" 7
"$launcher" --supervise no-such-program-here 2>/dev/null
check "--supervise: exit status for a missing program" "$?" 127
for options in "--supervise --threads" "--threads --supervise"; do
    # shellcheck disable=SC2086 # two options
    "$launcher" $options touch "$work/ran" >/dev/null 2>&1
    check "exit status for $options" "$?" 2
done
cp -a "$root" "$work/bare"
rm "$work"/bare/usr/lib/*-linux-gnu/affinity/affinity-supervisor
message=$("$work/bare/usr/bin/with-affinity" --supervise touch "$work/ran" 2>&1)
check "--supervise: exit status without the supervisor" "$?" 1
case "$message" in
*affinity-supervisor\ is\ missing*) ;;
*) echo "FAIL: --supervise: message without the supervisor: $message"; failed=1 ;;
esac
[ ! -e "$work/ran" ] || { echo "FAIL: the program ran where it should not"; failed=1; }

# The loader splits LD_PRELOAD at spaces and colons: an installation under
# such a path is refused, and the program does not run; --supervise, which
# preloads nothing, works there.
for odd in "with space" "with:colon"; do
    cp -a "$root" "$work/$odd"
    message=$("$work/$odd/usr/bin/with-affinity" touch "$work/ran" 2>&1)
    check "exit status installed under '$odd'" "$?" 1
    case "$message" in
    *"splits LD_PRELOAD"*) ;;
    *) echo "FAIL: message installed under '$odd': $message"; failed=1 ;;
    esac
    [ ! -e "$work/ran" ] || { echo "FAIL: installed under '$odd', the program ran"; failed=1; }
    "$work/$odd/usr/bin/with-affinity" --supervise touch "$work/ran"
    check "--supervise installed under '$odd'" "$?" 0
    [ -e "$work/ran" ] || { echo "FAIL: --supervise installed under '$odd': the program did not run"; failed=1; }
    rm -f "$work/ran"
done

man -l "$root/usr/share/man/man1/with-affinity.1.gz" >/dev/null 2>&1 || [ ! -x "$(command -v man)" ] ||
    { echo "FAIL: the manual page does not format"; failed=1; }

[ "$failed" -eq 0 ] && echo "with-affinity: all checks passed"
exit "$failed"
