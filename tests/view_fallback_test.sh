#!/bin/sh
# Where the CPU view cannot compute a file, the reader gets the kernel's
# own content: never an empty list, never one that hides a CPU it may use.
# Each row of the table runs a reader on two CPUs {a, b} (taskset) by one
# route of the view, under one condition, and says what its four files
# (online, present, /proc/cpuinfo, /proc/stat) and sysconf's count must
# be: "view", {a, b}; "kernel", what the kernel (or the file bound over
# /proc/cpuinfo) shows, read in the same namespace without the view.
#
#   view_fallback_test.sh VIEW_OBJECT VIEW_FS REFUSE PROBE
#
# VIEW_OBJECT is libaffinity-view.so, VIEW_FS affinity-view-fs (its rows
# are left out, with a note, where it is not built), REFUSE the built
# view_refuse, which runs a program with one system call refused by a
# seccomp filter. The rows with a /proc/cpuinfo of another format bind it
# over the kernel's in a mount namespace of their own (root; left out,
# with a note, for another user), as are affinity-view-fs's where this
# user cannot mount it. Exits 77 with fewer than three CPUs.
set -u
here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd -P)
# shellcheck source=tests/lib.sh
. "$here/lib.sh"
view_object=$1
view_fs=$2
refuse=$3
probe=$4
cpu=/sys/devices/system/cpu
online=$(cat "$cpu/online")
present=$(cat "$cpu/present")
view_pick_two "$probe"
# A CPU other than a and b.
other=$(echo "$online" | tr ',' '\n' | awk -F- -v a="$a" -v b="$b" '
    { last = NF > 1 ? $2 : $1; for (c = $1; c <= last; c++) if (c != a && c != b) { print c; exit } }')

work=$(mktemp -d "$PWD/view-fallback.XXXXXX") || exit 1
server=""
# shellcheck disable=SC2317 # run when the test ends
cleanup() {
    if [ -n "$server" ]; then
        kill -TERM "$server" 2>/dev/null
        wait "$server" 2>/dev/null
    fi
    if mountpoint -q "$work/served" 2>/dev/null; then
        fail "affinity-view-fs --serve left its file system mounted at $work/served"
        umount -l "$work/served"
    fi
    rm -rf "$work"
}
when_finished cleanup

# The /proc/cpuinfo of formats the view does not know, for the reader on
# {a, b}:
#   elsewhere    blocks of "processor : N" for CPUs other than a and b only
#                (a filtered view would be empty)
#   unnumbered   s390's layout: the processors as "processor N:" lines of
#                one block, then blocks of "cpu number : N"
#   together     the blocks of other and of a run together, with no empty
#                line between them, then b's (a filtered view would drop a)
processor() { # N
    printf 'processor\t: %s\nvendor_id\t: fixture\nmodel name\t: fixture cpu %s\n' "$1" "$1"
}
for c in $(echo "$online" | tr ',' '\n' | awk -F- '{ last = NF > 1 ? $2 : $1; for (c = $1; c <= last; c++) print c }'); do
    [ "$c" = "$a" ] || [ "$c" = "$b" ] || { processor "$c" && echo; }
done >"$work/elsewhere"
{
    printf 'vendor_id       : IBM/S390\n# processors    : %s\n' "$online_count"
    printf 'processor %s: version = 00,  identification = 0000%s,  machine = 3906\n' "$other" "$other" "$a" "$a" "$b" "$b"
    echo
    printf 'cpu number      : %s\ncpu MHz dynamic : 5200\n\n' "$other" "$a" "$b"
} >"$work/unnumbered"
{
    processor "$other"
    processor "$a"
    echo
    processor "$b"
    echo
} >"$work/together"

# The table: route, condition, and what the reader must see in online,
# present and /proc/stat, in /proc/cpuinfo, and as sysconf's count. Routes:
# LD_PRELOAD=libaffinity-view.so, affinity-view-fs PROGRAM, and the files
# of affinity-view-fs --serve (which sysconf does not read). Conditions:
# "none"; "refuse:CALL:ERRNO", CALL refused to the route's processes by a
# seccomp filter, as a container's profile may (sysconf needs no memfd);
# "cpuinfo:FIXTURE" bound over /proc/cpuinfo.
table='
preload  none                           view   view   view
preload  refuse:sched_getaffinity:EPERM kernel kernel kernel
preload  refuse:memfd_create:EPERM      kernel kernel view
preload  refuse:memfd_create:ENOSYS     kernel kernel view
preload  cpuinfo:elsewhere              view   kernel view
preload  cpuinfo:unnumbered             view   kernel view
preload  cpuinfo:together               view   kernel view
fs       none                           view   view   view
fs       refuse:sched_getaffinity:EPERM kernel kernel kernel
fs       refuse:memfd_create:EPERM      kernel kernel kernel
fs       refuse:memfd_create:ENOSYS     kernel kernel kernel
fs       cpuinfo:elsewhere              view   kernel view
fs       cpuinfo:unnumbered             view   kernel view
fs       cpuinfo:together               view   kernel view
serve    none                           view   view   kernel
serve    refuse:sched_getaffinity:EPERM kernel kernel kernel
serve    refuse:memfd_create:ENOSYS     kernel kernel kernel
serve    cpuinfo:together               view   kernel kernel
'

# Dumps the four files and sysconf's count into DIRECTORY, reading the
# files below PREFIX (the served directory) or where they are.
# shellcheck disable=SC2016 # expanded by the shell that runs it
dump='out=$1; prefix=$2
cat "${prefix:-/sys/devices/system/cpu}/online" >"$out/online" &&
cat "${prefix:-/sys/devices/system/cpu}/present" >"$out/present" &&
cat "${prefix:-/proc}/cpuinfo" >"$out/cpuinfo" &&
cat "${prefix:-/proc}/stat" >"$out/stat" &&
getconf _NPROCESSORS_ONLN >"$out/count"'

# in_namespace FIXTURE COMMAND...: COMMAND in a mount namespace of its own
# with FIXTURE over /proc/cpuinfo, or as it is for an empty FIXTURE.
in_namespace() {
    if [ -z "$1" ]; then
        shift
        "$@"
    else
        # shellcheck disable=SC2016 # expanded by the shell that runs it
        unshare -m --propagation private sh -c 'mount --bind "$0" /proc/cpuinfo && exec "$@"' "$@"
    fi
}

# The CPUs of the cpuN lines of a /proc/stat, in list notation.
numbers() { # stat FILE
    sed -n 's/^cpu\([0-9][0-9]*\) .*/\1/p' "$2" | awk 'NR == 1 { first = last = $1; next }
              $1 == last + 1 { last = $1; next }
              { printf "%s%s,", first, (last > first ? "-" last : ""); first = last = $1 }
              END { if (NR) printf "%s%s\n", first, (last > first ? "-" last : "") }'
}

note_fs=""
note_root=""
# A user other than root may not be able to mount the file system here
# (/dev/fuse closed to it): its rows are left out then, saying why.
if [ -x "$view_fs" ] && [ "$(id -u)" -ne 0 ] && "$view_fs" true 2>&1 | grep -q 'runs without the file system view'; then
    echo "note: as $(id -un) affinity-view-fs cannot mount its file system here: its rows are left out"
    view_fs=""
fi
while read -r route condition lists cpuinfo count; do
    [ -n "$route" ] || continue
    row="$route, $condition"
    if [ "$route" != preload ] && [ ! -x "$view_fs" ]; then
        [ -n "$note_fs" ] || [ -z "$view_fs" ] || echo "note: affinity-view-fs is not built (libfuse3-dev): its rows are left out"
        note_fs=1
        continue
    fi
    fixture=""
    refusing=""
    case "$condition" in
    cpuinfo:*)
        if [ "$(id -u)" -ne 0 ]; then
            [ -n "$note_root" ] || echo "note: as $(id -un) no file can be bound over /proc/cpuinfo: those rows are left out"
            note_root=1
            continue
        fi
        fixture=$work/${condition#cpuinfo:}
        ;;
    refuse:*)
        call=${condition#refuse:}
        refusing="$refuse ${call%:*} ${call#*:}"
        ;;
    esac
    rm -rf "$work/got"
    mkdir "$work/got"
    # What the kernel shows in the row's namespace, without the view.
    cat "${fixture:-/proc/cpuinfo}" >"$work/cpuinfo.kernel" || fail_now "cannot read ${fixture:-/proc/cpuinfo}"
    case "$route" in
    preload)
        # shellcheck disable=SC2086 # refusing is words
        in_namespace "$fixture" taskset -c "$cpus" $refusing env LD_PRELOAD="$view_object" \
            sh -c "$dump" sh "$work/got" "" </dev/null >"$work/stderr" 2>&1
        ;;
    fs)
        # shellcheck disable=SC2086 # refusing is words
        in_namespace "$fixture" taskset -c "$cpus" $refusing "$view_fs" \
            sh -c "$dump" sh "$work/got" "" </dev/null >"$work/stderr" 2>&1
        ;;
    serve)
        mkdir -p "$work/served"
        # Started directly, not through a function, so that $! is the
        # server itself and the signal below reaches it.
        if [ -n "$fixture" ]; then
            # shellcheck disable=SC2016,SC2086 # expanded by the shell that runs it; refusing is words
            unshare -m --propagation private sh -c 'mount --bind "$0" /proc/cpuinfo && exec "$@"' "$fixture" \
                $refusing "$view_fs" --serve "$work/served" </dev/null >"$work/server.log" 2>&1 &
        else
            # shellcheck disable=SC2086 # refusing is words
            $refusing "$view_fs" --serve "$work/served" </dev/null >"$work/server.log" 2>&1 &
        fi
        server=$!
        # The reader in the server's mount namespace, where the files are,
        # and under its root (entering a mount namespace leaves a chroot).
        if wait_until nsenter -m -r -t "$server" test -f "$work/served/online" </dev/null; then
            nsenter -m -r -t "$server" taskset -c "$cpus" sh -c "$dump" sh "$work/got" "$work/served" \
                </dev/null >"$work/stderr" 2>&1
        else
            echo "the server did not serve: $(cat "$work/server.log")" >"$work/stderr"
            false
        fi
        ;;
    esac
    status=$?
    if [ "$route" = serve ]; then
        kill -TERM "$server" 2>/dev/null
        wait "$server" 2>/dev/null
        server=""
    fi
    if [ "$status" -ne 0 ]; then
        fail "$row: the reader failed: $(head -n 3 "$work/stderr")"
        continue
    fi
    # /proc/cpuinfo as the kernel writes it (but for the clock rate, which
    # changes from one read to the next), or the blocks of a and b.
    if [ "$cpuinfo" = view ]; then
        awk -v a="$a" -v b="$b" '/^processor[ \t]*:/ { keep = ($NF == a || $NF == b) } keep' \
            "$work/cpuinfo.kernel" >"$work/cpuinfo.want"
    else
        cat "$work/cpuinfo.kernel" >"$work/cpuinfo.want"
    fi
    for file in cpuinfo.want got/cpuinfo; do
        grep -v '^cpu MHz[[:space:]]*:' "$work/$file" >"$work/$file.compared"
    done
    cmp -s "$work/cpuinfo.want.compared" "$work/got/cpuinfo.compared" ||
        fail "$row: /proc/cpuinfo is not the $cpuinfo's: $(diff "$work/cpuinfo.want.compared" "$work/got/cpuinfo.compared" | head -n 4 | tr '\n' ' ')"
    if [ "$lists" = view ]; then
        expected="online=$pair present=$pair stat=$pair"
    else
        expected="online=$online present=$present stat=$(numbers stat /proc/stat)"
    fi
    if [ "$count" = view ]; then
        expected="$expected count=2"
    else
        expected="$expected count=$online_count"
    fi
    got="online=$(cat "$work/got/online") present=$(cat "$work/got/present") stat=$(numbers stat "$work/got/stat") count=$(cat "$work/got/count")"
    if [ "$got" = "$expected" ]; then
        echo "  $row: $got"
    else
        fail "$row: $got, not $expected"
    fi
done <<ROWS
$table
ROWS
[ "$failed" -ne 0 ] || echo "view_fallback_test.sh, {$cpus}: all rows passed"
exit "$failed"
