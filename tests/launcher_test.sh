#!/bin/sh
# with-affinity, installed: it puts libaffinity.so (or with --threads
# libaffinity-threads.so, and with --view libaffinity-view.so after it) in
# front of LD_PRELOAD, keeps the other entries
# without repeating its own, answers -h, --help and --version, fails like
# the shell for a missing or empty program name, finds the objects from
# where it really lives (through links, whatever PATH and the current
# directory are), and refuses, before running anything, an installation it
# cannot place or whose path the loader would split.
#
#   launcher_test.sh CMAKE BUILD_DIR VERSION    the build, installed with cmake --install
#                                               into a scratch root in BUILD_DIR
#   launcher_test.sh --installed ROOT VERSION   the launcher already installed under ROOT
#                                               (a package unpacked there)
set -u
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
version=$3
if [ "$1" = --installed ]; then
    work=$(mktemp -d "${2%/*}/launcher-test.XXXXXX") || exit 1
else
    work=$(mktemp -d "$2/launcher-test.XXXXXX") || exit 1
fi
# shellcheck disable=SC2016 # expanded when the test ends
when_finished 'rm -rf "$work"'
root=$work/root
if [ "$1" = --installed ]; then
    cp -a "$2" "$root" || exit 1
else
    DESTDIR=$root "$1" --install "$2" --prefix /usr >/dev/null || exit 1
fi
launcher=$root/usr/bin/with-affinity
library=$(find "$root/usr" -path '*/affinity/libaffinity.so')
objects=${library%/*}
if ! [ -f "$library" ] || ! [ -f "$objects/libaffinity-threads.so" ] || ! [ -x "$launcher" ]; then
    echo "FAIL: the launcher and the objects are not installed under $root"
    exit 1
fi
printenv=$(command -v printenv)

check() { # what, got, want
    if [ "$2" != "$3" ]; then
        echo "FAIL: $1: got '$2', want '$3'"
        [ ! -s "$work/stderr" ] || sed 's/^/    stderr: /' "$work/stderr"
        failed=1
    fi
    : >"$work/stderr"
}
# shellcheck disable=SC2016 # the program prints its own LD_PRELOAD
preload_seen() { # LD_PRELOAD before the launcher, then the launcher's options
    preload=$1
    shift
    LD_PRELOAD=$preload "$launcher" "$@" sh -c 'printf "%s" "$LD_PRELOAD"' 2>"$work/stderr"
}

check "no LD_PRELOAD before" "$(env -u LD_PRELOAD "$launcher" "$printenv" LD_PRELOAD)" "$library"
check "other entries" "$(preload_seen /x/a.so:/x/b.so)" "$library:/x/a.so:/x/b.so"
check "entries separated by spaces" "$(preload_seen '/x/a.so /x/b.so')" "$library:/x/a.so:/x/b.so"
check "the library already listed" "$(preload_seen "/x/a.so:$library")" "$library:/x/a.so"
check "an entry with a wildcard" "$(preload_seen '/x/*.so')" "$library:/x/*.so"
# A pattern that names files is passed on as it is, not expanded.
mkdir "$work/glob" && : >"$work/glob/a.so" && : >"$work/glob/b.so"
check "an entry with a wildcard that matches files" "$(preload_seen "$work/glob/*.so")" "$library:$work/glob/*.so"
check "--threads" "$(preload_seen /x/a.so --threads)" "$objects/libaffinity-threads.so:/x/a.so"
check "--threads --" "$(preload_seen '' --threads --)" "$objects/libaffinity-threads.so"
# --view adds the view's object after the rewriting one, alone under the
# supervisor (which the view would mislead) and then only in the program.
view=$objects/libaffinity-view.so
check "--view" "$(preload_seen /x/a.so --view)" "$library:$view:/x/a.so"
check "--threads --view" "$(preload_seen "$view:/x/a.so" --threads --view)" \
    "$objects/libaffinity-threads.so:$view:/x/a.so"
check "--view --threads" "$(preload_seen '' --view --threads)" "$objects/libaffinity-threads.so:$view"
if [ -x "$objects/affinity-supervisor" ]; then
    check "--supervise --view" "$(preload_seen "/x/a.so $view" --supervise --view)" "$view:/x/a.so"
    check "--view --supervise, the environment" \
        "$(cd "$work" && env -i A=1 "$launcher" --view --supervise "$printenv")" "A=1
LD_PRELOAD=$view"
fi
# The environment as it was given, but for LD_PRELOAD: no PWD where there
# was none (the shell running the launcher would add it), PWD kept where
# there was, with or without the supervisor.
check "an environment without PWD" "$(cd "$work" && env -i "$launcher" "$printenv")" "LD_PRELOAD=$library"
check "an environment with PWD" "$(cd -P "$work" && env -i PWD="$work" "$launcher" "$printenv" PWD)" \
    "$(cd -P "$work" && pwd -P)"
if [ -x "$objects/affinity-supervisor" ]; then
    check "an environment without PWD, --supervise" "$(cd "$work" && env -i A=1 "$launcher" --supervise "$printenv")" "A=1"
fi
check "the arguments" "$("$launcher" printf '%s|' 'a b' '' c)" "a b||c|"

"$launcher" --help | grep -q '^Usage: with-affinity \[--threads | --supervise\] \[--view\] PROGRAM' || fail "--help"
check "-h" "$("$launcher" -h)" "$("$launcher" --help)"
"$launcher" --help | grep -q '^  -h, --help ' || fail "--help does not name -h"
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

# An empty program name names no program: 127, "not found", as a missing
# one, however it is reached.
for options in "" "--" "--threads" "--threads --" "--view" "--view --supervise"; do
    # shellcheck disable=SC2086 # the options are words
    message=$("$launcher" $options '' 2>&1)
    check "exit status for an empty program name after '$options'" "$?" 127
    case "$message" in
    *"not found"*) ;;
    *) echo "FAIL: message for an empty program name after '$options': $message"; failed=1 ;;
    esac
done

# Links to the launcher: wherever the link is, and however it is reached,
# the objects are those next to the script itself.
mkdir -p "$work/elsewhere/bin" "$work/links"
ln -s "$launcher" "$work/elsewhere/bin/wa"
ln -s wa "$work/elsewhere/bin/wa-chain"
ln -s ../root/usr/bin/with-affinity "$work/links/relative"
ln -s "$root/usr/bin" "$work/links/bin"
for run in "$work/elsewhere/bin/wa" "$work/elsewhere/bin/wa-chain" "$work/links/relative" \
    "$work/links/bin/with-affinity"; do
    check "through the link $run" "$("$run" "$printenv" LD_PRELOAD 2>"$work/stderr")" "$library"
done
check "through a link found by PATH" \
    "$(PATH="$work/elsewhere/bin:$PATH" wa "$printenv" LD_PRELOAD 2>"$work/stderr")" "$library"
check "--threads through a link" "$("$work/elsewhere/bin/wa" --threads "$printenv" LD_PRELOAD 2>"$work/stderr")" \
    "$objects/libaffinity-threads.so"

# A PATH without the system's tools, run from a directory whose ../ holds
# objects where an installation's would be: those are never preloaded; the
# installed ones are, and a launcher with no objects of its own refuses and
# runs nothing.
decoy=$work/decoy
decoy_objects=$decoy/${objects#"$root"/usr/}
mkdir -p "$decoy/bin" "$decoy_objects" "$work/alone"
cp "$library" "$objects/libaffinity-threads.so" "$decoy_objects/"
cp "$launcher" "$work/alone/with-affinity"
for run in "$launcher" "$work/elsewhere/bin/wa" "$work/links/relative"; do
    check "PATH=/nonexistent, in $decoy/bin, $run" \
        "$(cd "$decoy/bin" && env PATH=/nonexistent "$run" "$printenv" LD_PRELOAD 2>"$work/stderr")" "$library"
done
relative=$(cd "$decoy/bin" && env PATH=/nonexistent ../../elsewhere/bin/wa "$printenv" LD_PRELOAD 2>"$work/stderr")
check "PATH=/nonexistent, in $decoy/bin, a relative path to a link" "$relative" "$library"
refused() { # what, directory, command...: exits 1 with a message, and runs nothing
    what=$1
    directory=$2
    shift 2
    message=$(cd "$directory" && env PATH=/nonexistent "$@" /usr/bin/touch "$work/ran" 2>&1)
    check "exit status, $what" "$?" 1
    case "$message" in
    with-affinity:*) ;;
    *) echo "FAIL: message, $what: $message"; failed=1 ;;
    esac
    [ ! -e "$work/ran" ] || { echo "FAIL: $what: the program ran"; failed=1; rm -f "$work/ran"; }
}
refused "a copy without objects, in $decoy/bin" "$decoy/bin" "$work/alone/with-affinity"
# Run by a bare name, the script cannot tell where it is.
refused "run as 'sh with-affinity' in its own directory" "$root/usr/bin" /bin/sh with-affinity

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
rm "$work/bare/${objects#"$root"/}/affinity-supervisor"
message=$("$work/bare/usr/bin/with-affinity" --supervise touch "$work/ran" 2>&1)
check "--supervise: exit status without the supervisor" "$?" 1
case "$message" in
*affinity-supervisor\ is\ missing*) ;;
*) echo "FAIL: --supervise: message without the supervisor: $message"; failed=1 ;;
esac
[ ! -e "$work/ran" ] || fail "the program ran where it should not"
# An installation of the supervisor alone (no preload object) supervises.
cp -a "$root" "$work/supervisor-only"
rm "$work/supervisor-only/${objects#"$root"/}"/libaffinity*.so
check "--supervise without libaffinity.so: the program's seccomp mode" \
    "$("$work/supervisor-only/usr/bin/with-affinity" --supervise sh -c 'sed -n "s/^Seccomp:[[:space:]]*//p" /proc/self/status' 2>"$work/stderr")" 2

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
    [ ! -e "$work/ran" ] || fail "installed under '$odd', the program ran"
    "$work/$odd/usr/bin/with-affinity" --supervise touch "$work/ran"
    check "--supervise installed under '$odd'" "$?" 0
    [ -e "$work/ran" ] || fail "--supervise installed under '$odd': the program did not run"
    rm -f "$work/ran"
done

manual=$root/usr/share/man/man1/with-affinity.1.gz
gzip -dc "$manual" | grep -q '^\.BR \\-h ' || fail "the manual page does not name -h"
man -l "$manual" >/dev/null 2>&1 || [ ! -x "$(command -v man)" ] ||
    fail "the manual page does not format"

[ "$failed" -eq 0 ] && echo "with-affinity: all checks passed"
exit "$failed"
