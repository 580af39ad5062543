# shellcheck shell=sh
# Shared by the engine tests (sourced): the checks on where a pinned thread
# ended, and the bookkeeping that lets a test remove everything an engine
# made, whatever happened. Each test makes its scratch directory below the
# current one (the build tree) and removes it at exit.
set -u
here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd -P)
# shellcheck disable=SC2034 # used by the tests that source this
scripts=$here/../../scripts

skip() {
    echo "skipped: $*"
    exit 77
}
# shellcheck disable=SC2034 # read by the tests that source this
failed=0
fail() {
    echo "FAIL: $*"
    # shellcheck disable=SC2034
    failed=1
}

# Polls a command until it succeeds, for up to a minute however long each
# try takes: a daemon or a job that is not there by then is a failure anyway.
wait_until() {
    deadline=$(($(date +%s) + 60))
    until "$@" >/dev/null 2>&1; do
        [ "$(date +%s)" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

# The affinity of a process or thread (/proc/PID or /proc/PID/task/TID), as
# the kernel lists it ("13", "13-14", "0,2").
affinity() {
    sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' "$1/status" 2>/dev/null
}

# The processes whose parent is PID, in the order they were started.
children() {
    for stat in /proc/[0-9]*/stat; do
        sed -n 's/^\([0-9]*\) .*) [A-Za-z] \([0-9]*\) .*/\1 \2/p' "$stat" 2>/dev/null
    done | awk -v parent="$1" '$2 == parent { print $1 }' | sort -n
}

# A CPU list as single CPUs, one a line ("0-2,5" gives 0 1 2 5).
expand() {
    echo "$1" | tr ',' '\n' | awk -F- 'NF { last = NF > 1 ? $2 : $1; for (c = $1; c <= last; c++) print c }'
}

# Where the rule puts a lone CPU c under the allowed set ALLOWED (a CPU
# list): c itself if allowed, else the allowed CPU whose place is c modulo
# their number.
rule() { # ALLOWED C
    expand "$1" | awk -v c="$2" '{ cpu[n++] = $1; if ($1 == c) found = 1 }
        END { print found ? c : cpu[c % n] }'
}

# The affinity the kernel lists for the CPUs of a list (as "13-14", "0,2").
listed() {
    expand "$1" | sort -n | awk '
        function flush() { if (n++) printf ","; printf "%s", first == last ? first : first "-" last }
        NR == 1 { first = last = $1; next }
        $1 == last + 1 { last = $1; next }
        { flush(); first = last = $1 }
        END { if (NR) flush(); print "" }'
}

# Lines "KIND NUMBER ASKED AFFINITY" (a worker or thread, the CPU it asked
# for, where it is), under the allowed set ALLOWED. check_without prints them
# and fails unless some pin did not land where the rule puts it: without the
# library the test would show nothing otherwise. check_with fails unless
# there are COUNT lines, each where the rule puts it.
check_without() { # FILE ALLOWED
    differ=0
    while read -r kind number asked now; do
        case "$now" in
        "$(listed "$2")") how="the pin failed" ;;
        *) if [ "$(expand "$now" | grep -cvxF "$(expand "$2")")" -eq 0 ]; then how="inside"; else how="outside {$2}"; fi ;;
        esac
        echo "  $kind $number asked CPU $asked: affinity {$now}, $how"
        [ "$now" = "$(rule "$2" "$asked")" ] || differ=1
    done <"$1"
    [ -s "$1" ] || fail "no worker reported"
    [ "$differ" -eq 1 ] || fail "without the library every pin landed where the rule puts it: the test shows nothing"
}
check_with() { # FILE ALLOWED COUNT
    [ "$(wc -l <"$1")" -eq "$3" ] || fail "$(wc -l <"$1") of $3 pinned"
    while read -r kind number asked now; do
        want=$(rule "$2" "$asked")
        echo "  $kind $number asked CPU $asked: affinity {$now}, the rule gives {$want}"
        [ "$now" = "$want" ] || fail "$kind $number is on {$now}, not {$want}"
    done <"$1"
}

# Things an engine makes outside its own state directory (a key file in
# /etc, a directory in /run): remembered if they are not there yet, and
# removed at exit (made_here PATH...; remove_made).
made=""
made_here() {
    for path in "$@"; do
        [ -e "$path" ] || made="$path $made"
    done
}
remove_made() {
    for path in $made; do
        rm -rf "$path"
    done
}

# Removes a cgroup directory in every hierarchy, deepest first, after moving
# anything still in it to the root group (remove_cgroups NAME).
remove_cgroups() {
    for hierarchy in /sys/fs/cgroup /sys/fs/cgroup/*; do
        [ -d "$hierarchy/$1" ] || continue
        find "$hierarchy/$1" -depth -type d | while read -r group; do
            while read -r pid; do
                echo "$pid" >"$hierarchy/cgroup.procs" 2>/dev/null
            done <"$group/cgroup.procs"
            rmdir "$group" 2>/dev/null || echo "warning: could not remove $group"
        done
    done
}

# Unmounts what an engine left mounted below the scratch directory once it
# has stopped (dockerd from release 23 on leaves the bind mount of its data
# root), deepest first, and fails if anything is still mounted there.
remove_mounts() { # DIR
    grep -F " $1/" /proc/mounts | awk '{ print $2 }' | sort -r | while read -r mount; do
        echo "note: unmounting $mount, left by the engine"
        umount "$mount" 2>/dev/null || umount -l "$mount"
    done
    if grep -qF " $1/" /proc/mounts; then
        fail "mounts are left below $1:"
        grep -F " $1/" /proc/mounts | sed 's/^/  /'
        return 1
    fi
}
