# shellcheck shell=sh
# Shared by the real-program tests (sourced). Each test runs a program from
# its Debian package, with hard-coded pins, under an affinity of two CPUs
# {a, b} (the last two this process may use): with taskset, as a batch
# system starts it, or in a new cpuset cgroup, as a container runtime does.
#
#   TEST.sh --taskset|--cpuset PROGRAM object|supervisor LIBRARY PROBE PACKAGES [KIND]
#
# PROGRAM is the program's path; then how it runs, as programs.txt's UNDER
# column says: "object" with LIBRARY the preload object, or "supervisor"
# with LIBRARY the built affinity-supervisor, which runs it; PROBE the
# built tests/programs/probe; PACKAGES the Debian packages PROGRAM comes
# from ("nginx", "redis-server,redis-tools"; "-" for a program the build
# makes), as programs.txt lists them, with the test's KIND after them. A
# test that cannot run here (no such program, one built for another
# architecture than LIBRARY, no root or cpuset controller for --cpuset,
# fewer than two CPUs) exits 77 with the reason.
# A cpuset that cannot be set up where there is a cpuset controller fails
# the test. Scratch files go to a directory below the current one (the
# build tree). Each program runs in a process group of its own (and, with
# --cpuset, in a cgroup of its own); at exit, on a failure and on SIGINT,
# SIGTERM or SIGHUP, all of it is ended, workers whose master died
# included, and the scratch files removed.
set -u
mode=${1#--}
program=$2
runs=$3
library=$4
probe=$5
package=${6%%,*}
here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd -P)
scripts=$here/../../scripts
# shellcheck source=tests/lib.sh
. "$here/../lib.sh"
# shellcheck source=tests/pinned.sh
. "$here/../pinned.sh"
# shellcheck source=tests/workers.sh
. "$here/../workers.sh"
# The built probe, by its path: the function does not call itself.
probe() { "$probe" "$@"; }
case "$runs" in
object | supervisor) ;;
*)
    echo "usage: $0 --taskset|--cpuset PROGRAM object|supervisor LIBRARY PROBE PACKAGES [KIND]" >&2
    exit 2
    ;;
esac

finish() {
    [ "$failed" -eq 0 ] && echo "$(basename "$0" .sh), $mode {$cpus}: all checks passed"
    exit "$failed"
}

# The ELF machine of a file: the program must be able to load the library.
machine() {
    od -An -tx1 -j18 -N2 "$1" | tr -d ' \n'
}
if [ ! -x "$program" ]; then
    [ "$package" != - ] || skip "$program is not built here"
    skip "$program is not installed (Debian package $package)"
fi
[ "$(machine "$program")" = "$(machine "$library")" ] ||
    skip "$program is not built for the architecture of $(basename "$library") (the arm64 VM test runs it)"

pick_two "$probe"
[ "$mode" != cpuset ] || cpuset_check "$scripts/in-cpuset.sh" "$cpus"

work=$(mktemp -d "$PWD/$(basename "$0" .sh).XXXXXX")
started=""
# Field N of /proc/PID/stat (the pid is field 1), read past the command
# name, which may hold spaces and parentheses; nothing once PID has gone.
stat_field() { # PID N
    sed -n 's/^.*) //p' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f$(($2 - 2))
}

# The processes of the session start() made for its command, whose leader
# is SID, started at STARTED (stat field 22): a program's workers stay in
# it when the program dies. By pid alone, a process that has ended may be
# another test's by now; but a session's number stays taken while any
# process is in it, so its members are this test's if its leader is the
# process start() started, or has gone. A leader that is another process
# means the session ended long ago: nothing of it is left.
session_members() { # SID STARTED
    leader=$(stat_field "$1" 22)
    [ -z "$leader" ] || [ "$leader" = "$2" ] || return 0
    for stat in /proc/[0-9]*/stat; do
        sed -n 's/^\([0-9]*\) .*) [A-Za-z] [0-9-]* [0-9-]* \([0-9-]*\) .*/\1 \2/p' "$stat" 2>/dev/null
    done | awk -v sid="$1" '$2 == sid { print $1 }'
}

# end SID STARTED: ends what start() started, all of it. In a cpuset,
# in-cpuset.sh ends everything in its cgroup and removes it when it is told
# to stop; then whatever is left of the session goes (under taskset, all of
# it).
end() {
    if [ "$mode" = cpuset ] && [ "$(stat_field "$1" 22)" = "$2" ]; then
        kill -TERM "$1" 2>/dev/null
        wait "$1" 2>/dev/null
    fi
    wait_until session_ended "$1" "$2"
    wait "$1" 2>/dev/null
}
# True once nothing of the session is left; else kills what is.
session_ended() { # SID STARTED
    members=$(session_members "$1" "$2")
    [ -n "$members" ] || return 0
    # shellcheck disable=SC2086 # a list of pids
    kill -KILL $members 2>/dev/null
    return 1
}
# shellcheck disable=SC2317 # run when the test ends
cleanup() {
    for run in $started; do
        end "${run%:*}" "${run#*:}"
    done
    rm -rf "$work"
}
when_finished cleanup

# start WITH|WITHOUT COMMAND...: runs COMMAND in the background under the two
# CPUs, with LIBRARY preloaded (an object) or in front of it (the
# supervisor, a program that runs the program), or without it, in a process group of its own (setsid, which is the group's
# leader: the shell's asynchronous command leads no group, so setsid does
# not fork).
start() {
    preload=""
    if [ "$1" = with ]; then
        preload=$library
        [ "$runs" = supervisor ] || preload="LD_PRELOAD=$library"
    fi
    shift
    if [ "$mode" = cpuset ]; then
        setsid sh "$scripts/in-cpuset.sh" "$cpus" env ${preload:+"$preload"} "$@" >"$work/out" 2>&1 &
    else
        setsid taskset -c "$cpus" env ${preload:+"$preload"} "$@" >"$work/out" 2>&1 &
    fi
    last_started=$!
    # Its start time tells it from a later process that gets its number.
    last_run="$!:$(stat_field "$!" 22)"
    started="$started $last_run"
}

# stop: ends the program start() started last, with anything it left behind,
# once the test has stopped it the program's own way.
stop() {
    end "${last_run%:*}" "${last_run#*:}"
    started=$(echo "$started" | tr ' ' '\n' | grep -vxF "$last_run" | tr '\n' ' ')
}

# gave_up WHAT [LOG...]: for a program that never got where the test waits
# for it: fails saying WHAT, shows the program's output and its LOGs, and
# ends it.
gave_up() {
    fail "$1"
    shift
    cat "$work/out" "$@" 2>/dev/null
    stop
}

# The pid of PROGRAM as start() started it: the started process itself
# (taskset and env exec it) or, in a cpuset, that process's child. Known by
# its name, as an emulator running it (qemu-user through binfmt_misc) is what
# /proc/PID/exe shows.
program_pid() {
    for pid in $last_started $(children "$last_started"); do
        if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$(basename "$program")" ]; then
            echo "$pid"
            return 0
        fi
    done
    return 1
}

# The affinity the kernel lists for {a, b}.
given() {
    [ $((b - a)) -eq 1 ] && echo "$a-$b" || echo "$a,$b"
}
