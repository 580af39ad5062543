#!/bin/sh
# The agent's LXC front end (affinity-supervisor --agent --lxc SOCKET) with
# LXC's own tools: containers made here from a root file system left as it
# is (mount points and links only; the host's /usr, /etc and libraries bound
# read-only, the test's programs bound from a directory of their own), run
# with lxc-execute, each with its cpuset (lxc.cgroup.cpuset.cpus) and, with
# the agent, LXC's seccomp profile with a notify rule for sched_setaffinity
# and lxc.seccomp.notify.proxy naming the agent's LXC socket. The container
# names hold this test's pid; at exit the test stops its containers and the
# agent, and removes what LXC made.
#
#   lxc_test.sh --pair|--hostile|--restart|--unprivileged SUPERVISOR PROBE PIN_WORKERS_STATIC
#
#   --pair     the agent refusing one socket for both protocols; then
#              two containers at once, one with the cpuset {a} and one
#              with {b} (the last two CPUs this process may use), each
#              running pin_workers (static) with hard-coded CPUs: without
#              the notify rule some pins fail with EINVAL as the kernel
#              answers them; with it every worker is where the rule puts it
#              inside its own container's cpuset, as sched_getaffinity
#              says
#   --hostile  while a container is served: messages LXC never sends (too
#              short, too long, sizes not the kernel's, the reserved field
#              set, a cookie too long, a length its header does not make,
#              0, 2 or 20 descriptors, a third descriptor that is no
#              listener), a connection of another user and one that sends
#              nothing: each bad connection dropped with the agent's reason,
#              the container served throughout, and another after them
#   --restart  one container that pins four times: under the agent; with the
#              agent stopped (LXC answers every pin with ENOSYS, having no
#              proxy to send it to); with the agent started again (LXC
#              connects again by itself: served); made while the agent's
#              serving process has been killed and its holder, stopped, has
#              started no other (LXC's connection waits in the holder's
#              socket: served once the holder goes on)
#   --unprivileged
#              an unprivileged container: started by nobody (its root is
#              nobody, the one id it maps), in cgroups the test delegates
#              to nobody on {a, b}, with lxc.cgroup.cpuset.cpus {a}, and
#              served by an agent that nobody runs (the agent serves
#              connections of root or its own user alone): without the
#              notify rule some pins fail with EINVAL; with it every worker
#              is on a
#
# Needs root, lxc-execute, a cpuset controller and two CPUs (python3 for
# --hostile, setpriv and cgroup v1's cpuset for --unprivileged); skipped
# (77) with the reason otherwise.
# The modes, the script's one list of them (--modes prints it, for the
# suite's check that each is registered: engines.modes), and its usage:
# modes.sh reads the mode.
modes="pair hostile restart unprivileged"
usage="SUPERVISOR PROBE PIN_WORKERS_STATIC"
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/modes.sh"
supervisor=$2
probe_program=$3
static_pin_workers=$4
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"

[ "$(id -u)" -eq 0 ] || skip "LXC's containers and the agent need root here"
command -v lxc-execute >/dev/null || skip "lxc-execute is not installed (Debian package lxc)"
command -v lxc-stop >/dev/null || skip "lxc-stop is not installed (Debian package lxc)"
grep -qw cpuset /proc/cgroups || skip "the kernel has no cpuset controller"
[ "$mode" != hostile ] || command -v python3 >/dev/null || skip "python3 makes the hostile clients (Debian package python3)"
if [ "$mode" = unprivileged ]; then
    [ -x /usr/bin/setpriv ] || skip "setpriv is not installed (Debian package util-linux) to become nobody"
    user=$(id -u nobody 2>/dev/null) || skip "there is no user nobody to start the container"
    # A delegated cgroup of cgroup v2 takes the root cgroup's cpuset
    # delegation, which the test does not change on the host.
    [ -f /sys/fs/cgroup/cpuset/cgroup.procs ] || skip "cgroup v1's cpuset hierarchy is not at /sys/fs/cgroup/cpuset"
    # The kernel refuses nobody a user namespace in a chroot, or where a
    # sysctl or a profile forbids unprivileged ones: then LXC can make none.
    /usr/bin/setpriv --reuid="$user" --regid="$user" --clear-groups unshare --user true 2>/dev/null ||
        skip "nobody cannot make a user namespace here (a chroot, or unprivileged user namespaces turned off)"
fi
cpus=$(probe --pick-two)
[ -n "$cpus" ] || skip "this needs at least two CPUs"
a=${cpus%,*}
b=${cpus#*,}

# Short names: the sockets live below the scratch directory, and a socket's
# path is limited to 107 bytes.
work=$(mktemp -d "$PWD/lx.XXXXXX")
socket=$work/agent.sock
lxc_socket=$work/lxc.sock
prefix=affinity-lxc-$$
# The cgroup, in every hierarchy, that --unprivileged delegates to nobody.
delegated=affinity-lxc-user.$$
# Who starts the containers and runs the agent: root, or with --unprivileged
# nobody, through setpriv.
as_user=""
# Each worker pins itself to one CPU, up to two past the last there is.
count=$(($(getconf _NPROCESSORS_CONF) + 2))
[ "$count" -ge 8 ] || count=8
agent_pid=
holder_stopped=""
containers=""
# shellcheck disable=SC2317 # called when the test ends
cleanup() {
    [ -z "$holder_stopped" ] || kill -CONT "$agent_pid" 2>/dev/null
    for name in $containers; do
        lxc-stop -P "$work/lxc" -n "$name" -k >/dev/null 2>&1
    done
    [ -z "$agent_pid" ] || kill -TERM "$agent_pid" 2>/dev/null
    [ -z "$agent_pid" ] || wait "$agent_pid" 2>/dev/null
    end_processes_naming "$work"
    remove_cgroups "$delegated"
    for name in $containers; do
        remove_cgroups "lxc.payload.$name"
        remove_cgroups "lxc.monitor.$name"
    done
    remove_mounts "$work" && rm -rf "$work"
}
when_finished cleanup

mkdir -p "$work/bin" "$work/lxc" "$work/home"
cp "$static_pin_workers" "$work/bin/pin_workers_static"
# LXC's seccomp policy as the guide writes it: LXC's default one, with
# sched_setaffinity handed to the proxy.
run_recipe lxc-profile PROFILE="$work/seccomp" || fail_now "the guide's lxc-profile recipe failed"

# container NAME CPUS WITH|WITHOUT COMMAND: a container of that name
# (prefixed) whose root is $work/NAME/root and whose /out is $work/NAME/out,
# on CPUS, running COMMAND (a line of sh) under lxc-execute in the
# background, with the guide's configuration for the agent or with no
# seccomp policy at all; $container_pid is lxc-execute's.
container() {
    name=$prefix-$1
    dir=$work/$1
    # With the agent, the guide's lines: the policy, the proxy, the cookie
    # and the cpuset.
    with_lines=$(recipe lxc-config PROFILE="$work/seccomp" SOCKET="$lxc_socket" NAME="$name" CPUS="$2") ||
        fail_now "the guide's lxc-config recipe cannot be read"
    mkdir -p "$dir/root/proc" "$dir/root/sys" "$dir/root/dev" "$dir/root/tmp" "$dir/root/out" \
        "$dir/root/opt/affinity" "$dir/out" "$dir/log"
    [ -z "$as_user" ] || chown "$user:$user" "$dir/out" "$dir/log"
    {
        echo "lxc.uts.name = $1"
        echo "lxc.rootfs.path = dir:$dir/root"
        for directory in usr etc lib lib64 sbin bin; do
            if [ -L "/$directory" ]; then
                [ -L "$dir/root/$directory" ] || ln -s "$(readlink "/$directory")" "$dir/root/$directory"
            elif [ -d "/$directory" ]; then
                mkdir -p "$dir/root/$directory"
                echo "lxc.mount.entry = /$directory $directory none ro,bind 0 0"
            fi
        done
        echo "lxc.mount.entry = $work/bin opt/affinity none ro,bind 0 0"
        echo "lxc.mount.entry = $dir/out out none bind 0 0"
        echo "lxc.mount.auto = proc:mixed sys:ro"
        echo "lxc.net.0.type = empty"
        echo "lxc.apparmor.profile = unconfined"
        # The container's root is the user, the one id it may map itself.
        [ -z "$as_user" ] || printf 'lxc.idmap = u 0 %s 1\nlxc.idmap = g 0 %s 1\n' "$user" "$user"
        if [ "$3" = with ]; then
            echo "$with_lines"
        else
            echo "lxc.cgroup.cpuset.cpus = $2"
        fi
    } >"$dir/config"
    rm -f "$dir/out"/*
    containers="$containers $name"
    # The user's lxc-execute joins the delegated cgroups first, as a login
    # session's processes are in the cgroups delegated to the user.
    # shellcheck disable=SC2016 # the inner shell's own $$
    $as_user /bin/sh -c 'for group in $0; do [ -z "$group" ] || echo $$ >"$group/cgroup.procs"; done; exec "$@"' \
        "$joined" env HOME="$work/home" lxc-execute -P "$work/lxc" -n "$name" -f "$dir/config" \
        -o "$dir/log/lxc.log" -- /bin/sh -c "$4" >"$dir/console" 2>&1 &
    container_pid=$!
}

# A command for container: touches /out/startedK for each phase K, waits
# for /out/goK, runs pin_workers to /out/workersK; phases 1 to N.
phases() { # N
    echo "for k in \$(seq $1); do touch /out/started\$k; while [ ! -e /out/go\$k ]; do sleep 0.1; done;" \
        "/opt/affinity/pin_workers_static $count >/out/workers\$k 2>&1; touch /out/done\$k; done"
}
# go NAME K: lets NAME's phase K run and waits for its end.
go() {
    wait_until test -e "$work/$1/out/started$2" || fail "the container $1 did not reach its phase $2: $(cat "$work/$1/console" "$work/$1/log/lxc.log" 2>/dev/null | tail -n 5)"
    touch "$work/$1/out/go$2"
    wait_until test -e "$work/$1/out/done$2" || fail "the container $1 did not end its phase $2"
}
# show FILE: a worker report, indented.
show() {
    sed 's/^/  | /' "$1"
}

# start_agent: the agent on $socket and $lxc_socket, logging to
# $work/agent.log; waits until it says it listens on both (a line more than
# an agent started before said).
start_agent() {
    said=$(grep -c "listening for LXC on $lxc_socket" "$work/agent.log" 2>/dev/null)
    $as_user "$supervisor" --agent --lxc "$lxc_socket" "$socket" >>"$work/agent.log" 2>&1 &
    agent_pid=$!
    wait_until sh -c "[ \$(grep -c 'listening for LXC on $lxc_socket' '$work/agent.log') -gt ${said:-0} ]" ||
        fail_now "the agent did not listen on $lxc_socket: $(cat "$work/agent.log")"
}
agent_alive() {
    kill -0 "$agent_pid" 2>/dev/null || fail "the agent has ended: $(tail -n 3 "$work/agent.log")"
}

# pair WITH|WITHOUT: the containers on {a} and {b} at once, their pins made
# while both run.
pair() {
    container one "$a" "$1" "$(phases 1)"
    one=$container_pid
    container two "$b" "$1" "$(phases 1)"
    two=$container_pid
    wait_until test -e "$work/one/out/started1" -a -e "$work/two/out/started1" ||
        fail "the containers did not both start: $(tail -n 5 "$work/one/log/lxc.log" "$work/two/log/lxc.log")"
    touch "$work/one/out/go1" "$work/two/out/go1"
    wait_for "$one" "the container on {$a} to end" >/dev/null
    wait_for "$two" "the container on {$b} to end" >/dev/null
}

joined=""
case "$mode" in
pair)
    # One socket for both protocols is refused before anything listens: the
    # LXC socket would replace the runtimes' one.
    "$supervisor" --agent --lxc "$socket" "$socket" >"$work/same.log" 2>&1 &
    status=0
    wait_for "$!" "the agent given one socket for both protocols to refuse it" 10 || status=$?
    if [ "$status" -ne 1 ] || ! grep -q "must name another socket" "$work/same.log"; then
        fail "one socket for both protocols: status $status, $(cat "$work/same.log")"
    fi
    [ ! -e "$socket" ] || fail "one socket for both protocols: $socket was made"
    start_agent
    echo "LXC, two containers at once, pin_workers (static), {$a} and {$b}, without the notify rule:"
    pair without
    echo " {$a}:"
    workers_without "$work/one/out/workers1" "$a"
    echo " {$b}:"
    workers_without "$work/two/out/workers1" "$b"
    echo "with the notify rule and the agent's LXC socket:"
    pair with
    echo " {$a}:"
    show "$work/one/out/workers1"
    workers_with "$work/one/out/workers1" "$a" "$count"
    echo " {$b}:"
    show "$work/two/out/workers1"
    workers_with "$work/two/out/workers1" "$b" "$count"
    # Both connections were the agent's at once: each named by its cookie.
    for name in one two; do
        grep -q "container \"$prefix-$name\"" "$work/agent.log" || fail "the agent did not serve $prefix-$name"
    done
    agent_alive
    ;;
hostile)
    start_agent
    container long "$cpus" with "$(phases 2)"
    long=$container_pid
    go long 1
    check_workers "$cpus" "$work/long/out/workers1" || fail "before the hostile connections, not every worker is where the rule puts it"
    echo "hostile connections while a container is served:"
    # CASE, and the agent's reason for ending its connection. "user" comes
    # from nobody, for whom the socket is opened here for a while: the
    # agent itself must refuse it.
    cases='short      10 bytes, shorter than the proxy'"'"'s header
long       a message longer than
sizes      not this kernel'"'"'s
reserved   the header'"'"'s reserved field is set
cookie     a cookie longer than 1024 bytes
length     bytes where its header makes
none       0 descriptors, not the 3 LXC sends
two        2 descriptors, not the 3 LXC sends
many       more descriptors than LXC sends
listener   its third descriptor is not a seccomp listener
user       refusing an LXC connection of user 65534'
    chmod 711 "$work" && chmod 666 "$lxc_socket"
    python3 "$here/lxc_hostile.py" "$lxc_socket" silent "$work/release" >"$work/hostile.silent" 2>&1 &
    silent=$!
    hostile_start "$here/lxc_hostile.py" "$lxc_socket" "$cases"
    # shellcheck disable=SC2086 # a list of pids
    wait $clients
    chmod 600 "$lxc_socket" && chmod 700 "$work"
    # shellcheck disable=SC2317 # called by hostile_check
    said() { # PID
        grep -E "LXC connection of (user [0-9]+ \\(pid $1\\)|pid $1: dropped)" "$work/agent.log" | head -n 1 |
            sed 's/^affinity-supervisor: //'
    }
    hostile_check "$cases" said
    # With the silent connection still open: the container served before
    # them, and one started after them.
    go long 2
    check_workers "$cpus" "$work/long/out/workers2" || fail "after the hostile connections, the container served before them: not every worker is where the rule puts it"
    wait_for "$long" "the container long to end" >/dev/null
    container after "$a" with "$(phases 1)"
    after=$container_pid
    go after 1
    check_workers "$a" "$work/after/out/workers1" || fail "a container started after the hostile connections: not every worker is where the rule puts it"
    wait_for "$after" "the container after to end" >/dev/null
    touch "$work/release"
    wait "$silent"
    agent_alive
    ;;
restart)
    start_agent
    container long "$cpus" with "$(phases 4)"
    long=$container_pid
    echo "LXC, one container on {$cpus}, pin_workers (static) under the agent:"
    go long 1
    show "$work/long/out/workers1"
    check_workers "$cpus" "$work/long/out/workers1" || fail "under the agent, not every worker is where the rule puts it"
    echo "the agent stopped: LXC has no proxy to send the pins to, and answers each with ENOSYS:"
    kill -TERM "$agent_pid"
    wait "$agent_pid"
    agent_pid=
    go long 2
    show "$work/long/out/workers2"
    [ "$(grep -c 'result=failed error=Function not implemented' "$work/long/out/workers2")" -eq "$count" ] ||
        fail "with the agent stopped, not every pin failed with ENOSYS"
    echo "the agent started again: LXC connects again by itself:"
    start_agent
    go long 3
    show "$work/long/out/workers3"
    check_workers "$cpus" "$work/long/out/workers3" || fail "after the agent's restart, not every worker is where the rule puts it"
    echo "the agent's serving process killed, its holder stopped meanwhile: the pins wait in the holder's LXC socket for the next serving process:"
    serving=$(sed -n 's/.*serving process \([0-9]*\) started.*/\1/p' "$work/agent.log" | tail -n 1)
    [ -n "$serving" ] || fail_now "the agent did not say its serving process"
    wait_until test -e "$work/long/out/started4" || fail "the container long did not reach its phase 4"
    holder_stopped=1
    kill -STOP "$agent_pid"
    kill -KILL "$serving"
    wait_until exited "$serving" || fail "the serving process $serving did not end"
    touch "$work/long/out/go4"
    # LXC's monitor has connected again: its connection waits in the
    # backlog of the holder's SOCK_SEQPACKET socket (ss's Recv-Q for a
    # listening socket; the socket is bound through a /proc/self/fd path,
    # so it is found by its process).
    wait_until sh -c "ss -xlpH | awk '\$1 == \"u_seq\" && index(\$0, \"pid=$agent_pid,\") && \$3 > 0 { found = 1 } END { exit !found }'" ||
        fail "no connection of LXC's waits in the holder's socket: $(ss -xlpH | grep "pid=$agent_pid,")"
    kill -CONT "$agent_pid"
    holder_stopped=""
    wait_until test -e "$work/long/out/done4" || fail "the container long did not end its phase 4"
    show "$work/long/out/workers4"
    check_workers "$cpus" "$work/long/out/workers4" || fail "after the serving process was killed, not every worker is where the rule puts it"
    wait_for "$long" "the container long to end" >/dev/null
    agent_alive
    ;;
unprivileged)
    # The cgroups a session of nobody's would be given: one in every v1
    # hierarchy, the cpuset's on {a, b}, nobody's to make children in.
    for hierarchy in /sys/fs/cgroup/*; do
        if [ ! -f "$hierarchy/cgroup.procs" ] || [ "$hierarchy" = /sys/fs/cgroup/unified ]; then
            continue
        fi
        mkdir "$hierarchy/$delegated" || fail_now "cannot make $hierarchy/$delegated"
        if [ "$hierarchy" = /sys/fs/cgroup/cpuset ]; then
            cat "$hierarchy/cpuset.mems" >"$hierarchy/$delegated/cpuset.mems"
            echo "$cpus" >"$hierarchy/$delegated/cpuset.cpus"
        fi
        chown -R "$user:$user" "$hierarchy/$delegated"
        joined="$joined $hierarchy/$delegated"
    done
    # The user's own directories: the sockets', LXC's and the home LXC
    # keeps its files in.
    chmod 755 "$work"
    mkdir -p "$work/sockets"
    chmod 700 "$work/sockets"
    chown "$user:$user" "$work/sockets" "$work/lxc" "$work/home"
    socket=$work/sockets/agent.sock
    lxc_socket=$work/sockets/lxc.sock
    as_user="/usr/bin/setpriv --reuid=$user --regid=$user --clear-groups --"
    start_agent
    echo "LXC, an unprivileged container of nobody's on {$a}, pin_workers (static), without the notify rule:"
    container user "$a" without "$(phases 1)"
    user_pid=$container_pid
    go user 1
    wait_for "$user_pid" "the container to end" >/dev/null
    workers_without "$work/user/out/workers1" "$a"
    echo "with the notify rule and the LXC socket of nobody's agent:"
    container user "$a" with "$(phases 1)"
    user_pid=$container_pid
    go user 1
    wait_for "$user_pid" "the container to end" >/dev/null
    show "$work/user/out/workers1"
    workers_with "$work/user/out/workers1" "$a" "$count"
    grep -q "container \"$prefix-user\"" "$work/agent.log" || fail "nobody's agent did not serve the container"
    agent_alive
    ;;
esac
exit "$failed"
