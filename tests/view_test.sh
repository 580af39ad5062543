#!/bin/sh
# The CPU view, by every route a user turns it on: started with two CPUs
# {a, b} (by taskset, or in a cpuset cgroup), a program that reads each
# covered file and call (tests/view_reader.cpp) sees exactly {a, b}, by
# their own numbers, while possible stays the kernel's; without the view
# (no preload, or the launcher without --view) it sees what the kernel
# shows. /proc/cpuinfo keeps the blocks of a and b as the kernel wrote
# them, /proc/stat every line but the other CPUs'; under --supervise, where
# affinity-view-fs can mount its file system, an openat system call made
# directly sees the view too. A program started on {b}
# whose CPUs grow to {a, b} while it runs sees {a, b} when it reads again.
#
#   view_test.sh --taskset|--cpuset READER PROBE CMAKE BUILD_DIR
#                                  the build, installed with cmake --install
#                                  into a scratch root in BUILD_DIR
#   view_test.sh --taskset|--cpuset READER PROBE --installed ROOT
#                                  the build already installed under ROOT
#
# Routes: LD_PRELOAD=libaffinity-view.so, with-affinity --view, --threads
# --view and --supervise --view. Exits 77 with fewer than three CPUs (the
# view of two would be the whole machine, and the controls would show
# nothing), or for --cpuset without root or a cpuset controller.
set -u
here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd -P)
# shellcheck source=tests/lib.sh
. "$here/lib.sh"
mode=${1#--}
reader=$2
probe=$3
if [ "$4" = --installed ]; then
    work=$(mktemp -d "$PWD/view-test.XXXXXX") || exit 1
else
    work=$(mktemp -d "$5/view-test.XXXXXX") || exit 1
fi
child=""
# shellcheck disable=SC2317 # run when the test ends
cleanup() {
    exec 8>&- 2>/dev/null
    if [ -n "$child" ]; then
        kill -KILL "$child" 2>/dev/null
        wait "$child" 2>/dev/null
    fi
    rm -rf "$work"
}
when_finished cleanup
if [ "$4" = --installed ]; then
    root=$5
else
    root=$work/root
    DESTDIR=$root "$4" --install "$5" --prefix /usr >/dev/null || fail_now "cannot install the build"
fi
launcher=$root/usr/bin/with-affinity
view=$(find "$root/usr" -path '*/affinity/libaffinity-view.so')
{ [ -f "$view" ] && [ -x "$launcher" ]; } || fail_now "the launcher and libaffinity-view.so are not installed under $root"

cpu=/sys/devices/system/cpu
online=$(cat "$cpu/online")
possible=$(cat "$cpu/possible")
view_pick_two "$probe"
[ "$mode" != cpuset ] || cpuset_check "$here/../scripts/in-cpuset.sh" "$cpus"

# under CPUS COMMAND...: runs COMMAND with CPUS, by taskset or in a cpuset.
under() {
    set_cpus=$1
    shift
    if [ "$mode" = cpuset ]; then
        sh "$here/../scripts/in-cpuset.sh" "$set_cpus" "$@"
    else
        taskset -c "$set_cpus" "$@"
    fi
}

# expect WHAT FILE KEY VALUE: the line KEY= of FILE says VALUE.
expect() {
    got=$(sed -n "s/^$3=//p" "$2" | head -n 1)
    [ "$got" = "$4" ] || fail "$1: $3 is '$got', not '$4'"
}
# The view of {a, b}, and what the kernel shows without it.
expect_view() { # WHAT FILE
    for key in online present online_stream online_dotted cpuinfo stat; do
        expect "$1" "$2" "$key" "$pair"
    done
    expect "$1" "$2" possible "$possible"
    for key in sysconf_onln sysconf_conf get_nprocs get_nprocs_conf hardware_concurrency; do
        expect "$1" "$2" "$key" 2
    done
    # A thread pinned to one CPU still sees the process's two.
    expect "$1" "$2" pinned_online "$pair"
    expect "$1" "$2" pinned_onln 2
}
expect_kernel() { # WHAT FILE
    for key in online present online_stream online_dotted online_syscall cpuinfo stat; do
        expect "$1" "$2" "$key" "$online"
    done
    expect "$1" "$2" possible "$possible"
    expect "$1" "$2" pinned_online "$online"
    for key in sysconf_onln get_nprocs hardware_concurrency pinned_onln; do
        expect "$1" "$2" "$key" "$(getconf _NPROCESSORS_ONLN)"
    done
    for key in sysconf_conf get_nprocs_conf; do
        expect "$1" "$2" "$key" "$(getconf _NPROCESSORS_CONF)"
    done
}

run() { # WHAT COMMAND...: runs COMMAND under {a, b}, its report in $work/report
    what=$1
    shift
    under "$cpus" "$@" >"$work/report" 2>"$work/stderr" ||
        fail "$what: exit status $?: $(cat "$work/stderr")"
}

run "without the view" "$reader"
expect_kernel "without the view" "$work/report"
run "the launcher without --view" "$launcher" "$reader"
expect_kernel "the launcher without --view" "$work/report"

mkdir "$work/dump"
run "LD_PRELOAD" env LD_PRELOAD="$view" "$reader" --dump "$work/dump"
expect_view "LD_PRELOAD" "$work/report"
# A preload does not reach the system call made directly.
expect "LD_PRELOAD" "$work/report" online_syscall "$online"
for options in "--view" "--threads --view" "--view --supervise"; do
    # shellcheck disable=SC2086 # the options are words
    run "with-affinity $options" "$launcher" $options "$reader"
    expect_view "with-affinity $options" "$work/report"
done
# Under the supervisor the view's file system reaches it too, where it is
# built and the user may mount it; where not, the launcher says why.
if [ ! -x "${view%/*}/affinity-view-fs" ]; then
    echo "note: affinity-view-fs is not built (libfuse3-dev): --supervise --view has the preload's view alone"
    expect "with-affinity --view --supervise" "$work/report" online_syscall "$online"
elif grep -q 'runs without the file system view' "$work/stderr"; then
    echo "note: as $(id -un) the view's file system cannot be mounted here: $(head -n 1 "$work/stderr")"
    expect "with-affinity --view --supervise" "$work/report" online_syscall "$online"
else
    expect "with-affinity --view --supervise" "$work/report" online_syscall "$pair"
fi

# /proc/cpuinfo: the blocks of a and b, as the kernel writes them now (the
# clock rate aside, which changes from one read to the next).
blocks() { # FILE
    awk -v a="$a" -v b="$b" '
        /^processor[ \t]*:/ { keep = ($NF == a || $NF == b) }
        /^$/ { if (keep) print; keep = 0; next }
        keep && !/^cpu MHz/' "$1"
}
blocks /proc/cpuinfo >"$work/cpuinfo.kernel"
grep -v '^cpu MHz' "$work/dump/cpuinfo" >"$work/cpuinfo.view"
cmp -s "$work/cpuinfo.kernel" "$work/cpuinfo.view" ||
    fail "/proc/cpuinfo in the view is not the kernel's blocks of $a and $b: $(diff "$work/cpuinfo.kernel" "$work/cpuinfo.view" | head -n 5)"
# /proc/stat: every line's name but the other CPUs', in order.
awk -v a="$a" -v b="$b" '!/^cpu[0-9]/ || $1 == "cpu" a || $1 == "cpu" b { print $1 }' /proc/stat >"$work/stat.kernel"
awk '{ print $1 }' "$work/dump/stat" >"$work/stat.view"
cmp -s "$work/stat.kernel" "$work/stat.view" ||
    fail "/proc/stat in the view does not keep the kernel's lines: $(diff "$work/stat.kernel" "$work/stat.view" | head -n 5)"

# Started on {b}, grown to {a, b} while it runs, then read again.
for route in preload supervise; do
    # The last route's report goes first: the reader's shell truncates it
    # only once it runs, and a report read before then would be that one.
    rm -f "$work/fifo" "$work/report"
    mkfifo "$work/fifo"
    if [ "$route" = preload ]; then
        under "$b" env LD_PRELOAD="$view" "$reader" --again <"$work/fifo" >"$work/report" 2>&1 &
    else
        under "$b" "$launcher" --view --supervise "$reader" --again <"$work/fifo" >"$work/report" 2>&1 &
    fi
    child=$!
    exec 8>"$work/fifo"
    wait_until grep -q '^hardware_concurrency=' "$work/report" || fail_now "$route: the reader never reported: $(cat "$work/report")"
    pid=$(sed -n 's/^pid=//p' "$work/report")
    expect "$route, on {$b}" "$work/report" online "$b"
    expect "$route, on {$b}" "$work/report" sysconf_onln 1
    if [ "$mode" = cpuset ]; then
        group=$(cut -d: -f3 "/proc/$pid/cgroup" | grep -m1 affinity-test)
        if [ -f /sys/fs/cgroup/cpuset/cpuset.cpus ]; then
            echo "$cpus" >"/sys/fs/cgroup/cpuset$group/cpuset.cpus"
        else
            echo "$cpus" >"/sys/fs/cgroup$group/cpuset.cpus"
        fi || fail "$route: cannot grow the cpuset $group"
    else
        taskset -a -p -c "$cpus" "$pid" >/dev/null || fail "$route: cannot grow the affinity of $pid"
    fi
    echo >&8
    exec 8>&-
    wait "$child"
    child=""
    sed -n '/^hardware_concurrency=/,$p' "$work/report" | tail -n +2 >"$work/again"
    expect "$route, grown to {$cpus}" "$work/again" online "$pair"
    expect "$route, grown to {$cpus}" "$work/again" cpuinfo "$pair"
    expect "$route, grown to {$cpus}" "$work/again" sysconf_onln 2
    expect "$route, grown to {$cpus}" "$work/again" get_nprocs 2
done

[ "$failed" -ne 0 ] || echo "view_test.sh, $mode {$cpus}: all checks passed"
exit "$failed"
