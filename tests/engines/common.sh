# shellcheck shell=sh
# Shared by the engine tests (sourced), after they have set probe_program to
# the built probe: the checks on where a pinned thread ended (pinned.sh, and
# workers.sh for pin_workers' report), and the bookkeeping that lets a test
# remove everything an engine made, whatever happened. Each test makes its
# scratch directory below the current one (the build tree) and removes it at
# exit.
set -u
here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd -P)
# shellcheck source=tests/pinned.sh
. "$here/../pinned.sh"
# shellcheck source=tests/workers.sh
. "$here/../workers.sh"
# shellcheck disable=SC2154 # set by the test that sources this
probe() { "$probe_program" "$@"; }

# A CPU list as single CPUs, one a line ("0-2,5" gives 0 1 2 5).
expand() {
    echo "$1" | tr ',' '\n' | awk -F- 'NF { last = NF > 1 ? $2 : $1; for (c = $1; c <= last; c++) print c }'
}

# pin_workers' report in FILE under ALLOWED, without the library: its lines
# are printed, and the check fails unless some pin failed with EINVAL and
# some worker is not where the rule puts it (what check_workers says of
# those is printed as the finding it is here).
workers_without() { # FILE ALLOWED
    grep -q 'result=failed error=Invalid argument' "$1" || fail "no pin failed with EINVAL without the library"
    if check_workers "$2" "$1" >"$1.judged"; then
        fail "without the library every worker is where the rule puts it: the test shows nothing"
    fi
    sed 's/^FAIL: /  not where the rule puts it: /' "$1.judged"
}
# The same with the library: COUNT workers, every pin made and each where
# the rule puts it.
workers_with() { # FILE ALLOWED COUNT
    [ "$(grep -c '^worker=' "$1")" -eq "$3" ] || fail "$(grep -c '^worker=' "$1") of $3 workers reported"
    check_workers "$2" "$1" || fail "not every worker is where the rule puts it"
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
# shellcheck disable=SC2317 # called by the EXIT trap
remove_made() {
    for path in $made; do
        rm -rf "$path"
    done
}

# Ends what is left in a cgroup the test made, in every hierarchy, and
# removes it (remove_cgroups NAME): all of it is the test's, so nothing is
# moved elsewhere to outlive it.
# shellcheck disable=SC2317 # called by the EXIT trap
remove_cgroups() {
    for hierarchy in /sys/fs/cgroup /sys/fs/cgroup/*; do
        [ ! -d "$hierarchy/$1" ] || sh "$here/../../scripts/end-cgroup.sh" "$hierarchy/$1"
    done
}

# Unmounts what an engine left mounted below the scratch directory once it
# has stopped (dockerd from release 23 on leaves the bind mount of its data
# root), deepest first, and fails if anything is still mounted there.
# shellcheck disable=SC2317 # called by the EXIT trap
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

# Ends every process whose command line names a path below DIR (an
# engine's daemons and shims, should they outlive it).
# shellcheck disable=SC2317 # called by the EXIT traps
end_processes_naming() { # DIR
    for p in /proc/[0-9]*; do
        case "$(tr '\0' ' ' 2>/dev/null <"$p/cmdline")" in
        *"$1/"*) kill -KILL "${p#/proc/}" 2>/dev/null ;;
        esac
    done
}

# dockerd and its own client ($dockerd, $client), or a skip: another docker
# on PATH may be a client of another version. Overlay file systems too.
find_dockerd() {
    dockerd=$(command -v dockerd || true)
    [ -x "${dockerd:=/usr/sbin/dockerd}" ] || skip "dockerd is not installed (Debian package docker.io)"
    client=$(dirname "$(dirname "$dockerd")")/bin/docker
    [ -x "$client" ] || skip "$client, the client of $dockerd, is not installed (Debian package docker.io or docker-cli)"
    grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || skip "the kernel has no overlay file system"
}
# A dockerd of the test's own (start_dockerd; stop_dockerd in the EXIT
# trap): socket, data root and exec root below $work, no bridge, no
# iptables changes, its containers' cgroups under /$parent; docker runs its
# client. Skips where dockerd cannot run here.
pid_file=
# shellcheck disable=SC2154 # work and parent: set by the test that sources this
docker() {
    "$client" -H "unix://$work/docker.sock" "$@"
}
# shellcheck disable=SC2154
start_dockerd() {
    pid_file=$work/docker.pid
    # dockerd writes its key to /etc/docker and its plugin directory to
    # /run/docker, and containerd its shims' sockets to /run/containerd/s,
    # whatever their other paths are.
    made_here /etc/docker /etc/docker/key.json /run/docker /run/containerd
    echo '{}' >"$work/daemon.json"
    "$dockerd" --config-file "$work/daemon.json" -H "unix://$work/docker.sock" --pidfile "$pid_file" \
        --data-root "$work/data" --exec-root "$work/x" --bridge=none --iptables=false --ip6tables=false \
        --ip-masq=false --exec-opt native.cgroupdriver=cgroupfs --cgroup-parent "/$parent" \
        >"$work/dockerd.log" 2>&1 &
    if ! wait_until docker version; then
        tail -n 20 "$work/dockerd.log"
        grep -q -e 'overlay' -e 'cgroup' "$work/dockerd.log" && skip "dockerd cannot run here (see its log above)"
        fail "dockerd did not start"
        exit 1
    fi
}
# shellcheck disable=SC2317 # called by the EXIT traps
stop_dockerd() {
    [ -n "$pid_file" ] && [ -s "$pid_file" ] || return 0
    docker ps -aq 2>/dev/null | while read -r id; do docker rm -f "$id" >/dev/null 2>&1; done
    docker image ls -q 2>/dev/null | sort -u | while read -r id; do docker rmi -f "$id" >/dev/null 2>&1; done
    daemon=$(cat "$pid_file")
    kill -TERM "$daemon" 2>/dev/null
    wait_until sh -c "! kill -0 $daemon" || kill -KILL "$daemon" 2>/dev/null
}
