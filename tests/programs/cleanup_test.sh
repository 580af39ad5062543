#!/bin/sh
# A real-program test ends everything it started, however it ends: nginx
# (a master and four workers) is run by nginx_test.sh, which is stopped
# while nginx serves -- told to stop with SIGTERM, or with nginx's master
# killed so that its workers are orphans and the test goes on to its end.
# Afterwards no process started from the test's directory is running, the
# cpuset cgroup nginx ran in (--cpuset) is gone, and so are the scratch
# files.
#
#   cleanup_test.sh --taskset|--cpuset /usr/sbin/nginx object LIBRARY PROBE PACKAGES
#
# nginx_test.sh is stopped at a known point: it is given a PROBE of its own,
# which waits, on nginx's first request (its other uses, --free-port and
# --rule, go straight through), until the case has done its part.
# Skipped (77) where nginx_test.sh skips, with its reason.
set -u
mode=$1
program=$2
runs=$3
library=$4
probe=$5
packages=$6
here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd -P)
# shellcheck source=tests/lib.sh
. "$here/../lib.sh"
work=$(mktemp -d "$PWD/cleanup_test.XXXXXX")

# The cgroup directories a process is in that in-cpuset.sh made.
cpuset_cgroups() {
    sed -n 's/^[0-9]*:[^:]*:\(\/affinity-test\.[0-9]*\)$/\1/p' "/proc/$1/cgroup" 2>/dev/null | while read -r path; do
        find /sys/fs/cgroup -maxdepth 2 -type d -path "*$path"
    done
}

# Whatever a wrong build leaves is ended here, so that the host is left as it
# was found even then.
cgroups=""
# shellcheck disable=SC2317 # run when the test ends
cleanup() {
    end_processes_naming "$work"
    wait
    for group in $cgroups; do
        while [ -d "$group" ] && ! rmdir "$group" 2>/dev/null; do
            # shellcheck disable=SC2046 # a list of pids
            kill -KILL $(cat "$group/cgroup.procs") 2>/dev/null
            sleep 0.1
        done
    done
    rm -rf "$work"
}
when_finished cleanup

# shellcheck disable=SC2317 # called by wait_until
serving_or_ended() { # DIR PID
    [ -e "$1/serving" ] || exited "$2"
}

# check CASE: runs nginx_test.sh in a directory of its own, stops it the
# CASE's way while nginx serves, and checks what is left.
check() {
    case=$1
    dir=$work/$case
    mkdir "$dir"
    cat >"$dir/probe" <<PROBE
#!/bin/sh
case "\$1" in
--*) ;;
*)
    [ -e '$dir/go' ] || {
        touch '$dir/serving'
        until [ -e '$dir/go' ]; do sleep 0.1; done
    }
    ;;
esac
exec '$probe' "\$@"
PROBE
    chmod +x "$dir/probe"
    (cd "$dir" && exec sh "$here/nginx_test.sh" "$mode" "$program" "$runs" "$library" "$dir/probe" "$packages") >"$dir/log" 2>&1 &
    test_pid=$!
    # A test that has not served within the minute is stopped, and fails.
    wait_until serving_or_ended "$dir" "$test_pid" || kill -TERM "$test_pid"
    if [ ! -e "$dir/serving" ]; then
        wait "$test_pid"
        status=$?
        cat "$dir/log"
        [ "$status" -ne 77 ] || exit 77
        fail "$case: nginx_test.sh ended with $status before nginx served"
        return
    fi
    master=$(cat "$dir"/nginx_test.*/nginx/nginx.pid)
    nginx=$(processes_naming "$dir" | wc -l)
    groups=$(cpuset_cgroups "$master")
    cgroups="$cgroups $groups"
    if [ "$mode" = --cpuset ] && [ -z "$groups" ]; then
        fail "$case: nginx is in no cgroup of in-cpuset.sh"
    fi
    case "$case" in
    interrupted) kill -TERM "$test_pid" ;;
    master_killed) kill -KILL "$master" ;;
    esac
    touch "$dir/go"
    wait "$test_pid"
    status=$?
    echo "$case: nginx_test.sh exited with $status, with $nginx processes running from its directory"
    [ "$case" != interrupted ] || [ "$status" -eq 143 ] || fail "$case: exit status $status, not 143"
    left=$(processes_naming "$dir")
    if [ -n "$left" ]; then
        fail "$case: processes left running:"
        for pid in $left; do
            echo "  $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" | sed 's/ *$//')"
        done
    fi
    for group in $groups; do
        [ ! -d "$group" ] || fail "$case: the cgroup $group is left"
    done
    ! ls -d "$dir"/nginx_test.* >/dev/null 2>&1 || fail "$case: the scratch files are left"
    [ "$failed" -eq 0 ] || sed 's/^/  | /' "$dir/log"
}

for case in interrupted master_killed; do
    check "$case"
done
[ "$failed" -eq 0 ] && echo "nginx_test.sh $mode: nothing left behind"
exit "$failed"
