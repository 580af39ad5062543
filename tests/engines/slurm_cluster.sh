# shellcheck shell=sh
# A Slurm cluster of several nodes on this machine, for the Slurm tests
# (sourced after common.sh). Each node is a slurmd under a node name of its
# own, in network, UTS, mount and cgroup namespaces of its own: its own
# address on a bridge, its own host name, spool and log, and its own share
# of the test's CPUs. The share is a cgroup per node in every cgroup v1
# hierarchy Slurm uses, bind-mounted in the node's mount namespace as that
# hierarchy's root (so each slurmd makes, sees and removes only its own
# job cgroups), with the node's CPUs as the cpuset's, and a /tmp of its
# own (where Slurm's PMIx support makes a directory per step), in which
# the build tree and the scratch directory are where they are on the
# machine when they lie below /tmp. Slurm takes a job's
# machine CPU numbers modulo the count hwloc finds, so node N, whose CPUs
# are the Nth block, is shown (through a sysfs "online" list bound over the
# machine's) every CPU up to the end of its block, and the blocks below are
# its specialized CPUs (CpuSpecList), which no job is given.
#
# On cgroup v2 (one hierarchy at /sys/fs/cgroup, as systemd mounts it, its
# cpuset controller on) the share is one cgroup per node below the test's
# own, with the node's CPUs, as the root of the node's cgroup namespace and
# bound over /sys/fs/cgroup as v1's are. Slurm's cgroup/v2 (cgroup.conf
# CgroupPlugin=cgroup/v2, IgnoreSystemd=yes: no systemd to ask for a scope)
# makes its slurmd and slurmstepd cgroups there and sets cpusets at job and
# step level; task/affinity binds each task to its own CPUs inside its
# step's. The namespaces' holders live in a group beside the nodes', so
# that each node's cgroup holds no process but its slurmd's tree (cgroup
# v2 lets a group with processes give its children no controller).
#
# slurmctld and the clients run in a namespace of their own
# that holds the bridge: no address of the cluster is reachable from the
# machine's own network, nor the machine's from it. munged serves everyone
# on a socket in the scratch directory.
#
#   cluster_check                 skips (77) where the machine cannot
#   cluster_work PREFIX           makes the scratch directory, work, below
#                                 the current one (the build tree), and
#                                 arranges cluster_stop for when the test
#                                 ends (when_finished, tests/lib.sh)
#   cluster_start [CONF_LINE...]  starts it; the lines go to slurm.conf
#   in_cluster COMMAND...         runs a client (srun, sbatch, squeue, ...)
#   cluster_stop                  ends all of it, and removes work
#
# The caller may set cluster_slurmd_wrapper to a command (its words) that
# every slurmd runs under (a supervisor of the node's whole tree).
#
# Set by cluster_start: work (the scratch directory), nodes (their number),
# node_cpus (CPUs per node), cluster_cpus (the CPU list of each node, one a
# line, node1 first). The caller sets cluster_library, the scratch
# directory's name.

# The cgroup v1 hierarchies Slurm's cgroup plugins use: cpuset for
# task/cgroup and freezer for proctrack/cgroup, which the cluster needs,
# and those for memory and devices where they are mounted.
# On cgroup v2 the one hierarchy, cgroup2's, at /sys/fs/cgroup.
if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    cluster_cgroup=v2
    cluster_hierarchies=.
else
    cluster_cgroup=v1
    cluster_hierarchies="cpuset freezer"
    for hierarchy in memory devices; do
        [ ! -d "/sys/fs/cgroup/$hierarchy" ] || cluster_hierarchies="$cluster_hierarchies $hierarchy"
    done
fi
cluster_group=affinity-slurm.$$
# util-linux's unshare and nsenter and iproute2's ip by their paths: a
# busybox shell (the booted arm64 system's) runs its own applets of those
# names, which lack options the cluster uses.
cluster_tool() { # NAME
    for dir in /usr/bin /usr/sbin /bin /sbin; do
        case "$(readlink -f "$dir/$1" 2>/dev/null)" in
        "" | */busybox) ;;
        *) [ ! -x "$dir/$1" ] || { echo "$dir/$1" && return; } ;;
        esac
    done
    echo "$1"
}
unshare=$(cluster_tool unshare)
nsenter=$(cluster_tool nsenter)
ip=$(cluster_tool ip)
cluster_net=10.77.0
hub=""
node_holders=""

cluster_check() {
    [ "$(id -u)" -eq 0 ] || skip "starting slurmd needs root"
    for tool in slurmctld:slurmctld slurmd:slurmd srun:slurm-client sbatch:slurm-client munged:munge \
        $ip:iproute2 $unshare:util-linux $nsenter:util-linux; do
        command -v "${tool%:*}" >/dev/null || skip "${tool%:*} is not installed (Debian package ${tool#*:})"
    done
    grep -qw cpuset /proc/cgroups || skip "the kernel has no cpuset controller"
    if [ "$cluster_cgroup" = v2 ]; then
        grep -qw cpuset /sys/fs/cgroup/cgroup.subtree_control ||
            skip "cgroup v2's root gives its children no cpuset controller (cgroup.subtree_control), as systemd would"
    else
        for hierarchy in cpuset freezer; do
            [ -d "/sys/fs/cgroup/$hierarchy" ] ||
                skip "no cgroup v1 $hierarchy hierarchy at /sys/fs/cgroup/$hierarchy: the cluster's nodes are made of v1 cgroups"
        done
    fi
    [ "$(expand "$(affinity /proc/self)" | wc -l)" -ge 4 ] || skip "fewer than 4 CPUs: a cluster needs two nodes of two"
}

# shellcheck disable=SC2317 # called when the test ends
cluster_stop_daemon() { # PID_FILE
    [ -s "$1" ] || return 0
    pid=$(cat "$1")
    kill -TERM "$pid" 2>/dev/null
    wait_until sh -c "! kill -0 $pid" || kill -KILL "$pid" 2>/dev/null
}

cluster_work() { # PREFIX
    work=$(mktemp -d "$PWD/$1.XXXXXX")
    chmod 755 "$work"
    when_finished cluster_stop
}
# shellcheck disable=SC2317,SC2154 # called when the test ends; here is the caller's
cluster_stop() {
    touch "$work/release"
    [ -s "$work/slurmctld.pid" ] && [ -n "$hub" ] && in_cluster scancel --quiet --full --user=root 2>/dev/null
    for pidfile in "$work"/slurmd.*.pid; do
        cluster_stop_daemon "$pidfile"
    done
    cluster_stop_daemon "$work/slurmctld.pid"
    cluster_stop_daemon "$work/munged.pid"
    # Every step and task is in a node's cgroups, and the namespaces go with
    # their last process: the holders, then whatever the nodes left.
    for pid in $hub $node_holders; do
        kill -KILL "$pid" 2>/dev/null
    done
    for hierarchy in $cluster_hierarchies; do
        [ ! -d "/sys/fs/cgroup/$hierarchy/$cluster_group" ] ||
            sh "$here/../../scripts/end-cgroup.sh" "/sys/fs/cgroup/$hierarchy/$cluster_group"
    done
    end_processes_naming "$work"
    wait 2>/dev/null
    # Never remove through a mount.
    remove_mounts "$work" && rm -rf "$work"
}

in_cluster() {
    "$nsenter" -t "$hub" -n -u -- "$@"
}

# Moves the calling shell into node N's cgroups (cluster_enter N), so that
# a namespace it makes has them as its root, or into the group GROUP below
# them (cluster_enter N GROUP).
# shellcheck disable=SC2016 # expanded by the shell that runs it
cluster_enter_script='for hierarchy in '"$cluster_hierarchies"'; do
    echo $$ >"/sys/fs/cgroup/$hierarchy/'"$cluster_group"'/node$1${2:+/$2}/cgroup.procs" || exit 1
done'
# Where slurmd runs in its node's cgroups: on v2 where systemd would start
# it (a service in system.slice), for cgroup/v2 turns the controllers on
# from the node's top down to the groups it makes beside it, which only a
# group with no process of its own can give its children.
cluster_slurmd_group=""
[ "$cluster_cgroup" = v1 ] || cluster_slurmd_group=system.slice/slurmd.service

cluster_start() {
    allowed=$(expand "$(affinity /proc/self)")
    count=$(echo "$allowed" | wc -l)
    # Three nodes of four CPUs where the machine has twelve, else two nodes
    # of half the CPUs (at most four each).
    if [ "$count" -ge 12 ]; then
        nodes=3 node_cpus=4
    else
        nodes=2 node_cpus=$((count / 2))
        [ "$node_cpus" -le 4 ] || node_cpus=4
    fi
    cluster_cpus=""
    i=1
    while [ "$i" -le "$nodes" ]; do
        list=$(echo "$allowed" | sed -n "$(((i - 1) * node_cpus + 1)),$((i * node_cpus))p" | paste -sd, -)
        cluster_cpus="$cluster_cpus$list
"
        i=$((i + 1))
    done
    cluster_cpus=${cluster_cpus%?}

    # The nodes' cgroups, below one of the test's own in each hierarchy.
    if [ "$cluster_cgroup" = v2 ]; then
        mems=$(cat /sys/fs/cgroup/cpuset.mems.effective)
        top=/sys/fs/cgroup/$cluster_group
        mkdir "$top" || return 1
        # The controllers the root gives, on for the nodes, whose slurmd
        # turns on those it uses below them.
        read -r controllers </sys/fs/cgroup/cgroup.subtree_control
        for controller in $controllers; do
            echo "+$controller" >"$top/cgroup.subtree_control" || { fail "cannot give $top the $controller controller"; return 1; }
        done
        mkdir "$top/holders" || return 1
    else
        mems=$(cat /sys/fs/cgroup/cpuset/cpuset.mems)
        for hierarchy in $cluster_hierarchies; do
            [ -d "/sys/fs/cgroup/$hierarchy" ] || { fail "no cgroup v1 $hierarchy hierarchy"; return 1; }
            mkdir "/sys/fs/cgroup/$hierarchy/$cluster_group" || return 1
        done
        top=/sys/fs/cgroup/cpuset/$cluster_group
    fi
    echo "$allowed" | paste -sd, - >"$top/cpuset.cpus"
    echo "$mems" >"$top/cpuset.mems"
    i=1
    for cpus in $cluster_cpus; do
        for hierarchy in $cluster_hierarchies; do
            mkdir "/sys/fs/cgroup/$hierarchy/$cluster_group/node$i"
        done
        mkdir -m 1777 "$work/tmp.node$i"
        echo "$cpus" >"$top/node$i/cpuset.cpus"
        echo "$mems" >"$top/node$i/cpuset.mems"
        last=$(echo "$cpus" | tr ',' '\n' | tail -n 1)
        echo "0-$last" >"$work/online.node$i"
        seq 0 "$last" | grep -vxF "$(echo "$cpus" | tr ',' '\n')" | paste -sd, - >"$work/specialized.node$i"
        i=$((i + 1))
    done

    # The controller's namespace, with the bridge the nodes join.
    "$unshare" --net --uts sh -c "hostname controller && $ip link set lo up && $ip link add br0 type bridge &&
        $ip addr add $cluster_net.1/24 dev br0 && $ip link set br0 up && touch $work/hub.ready && exec sleep infinity" &
    hub=$!
    wait_until test -e "$work/hub.ready" || { fail "the controller's namespace was not made"; return 1; }
    # What lies below /tmp and the nodes need (the scratch directory and
    # the build tree, whose programs and plugin the jobs run; never a path
    # with a space, which the tests leave out): the top directories below
    # /tmp that hold them, which each node's own /tmp would hide.
    kept=""
    for path in "$work" "$PWD"; do
        case "$(CDPATH='' cd -- "$path" && pwd -P)" in
        /tmp/*)
            top_dir=$(CDPATH='' cd -- "$path" && pwd -P)
            top_dir=${top_dir#/tmp/}
            top_dir=${top_dir%%/*}
            case " $kept " in *" $top_dir "*) ;; *) kept="$kept $top_dir" ;; esac
            ;;
        esac
    done
    # Each node's namespaces, made from inside its cgroups.
    i=1
    while [ "$i" -le "$nodes" ]; do
        mounts=""
        if [ "$cluster_cgroup" = v2 ]; then
            # cgroup2 mounted afresh in the node's cgroup namespace (in
            # place of the machine's, which the same mount point refuses
            # twice), whose root is the node's group: the mount's root is
            # then the namespace's, as in a container, which Slurm's
            # cgroup/v2 (24.11) checks against the process's own cgroup.
            mounts=" umount -l /sys/fs/cgroup && mount -t cgroup2 cgroup2 /sys/fs/cgroup &&"
        else
            for hierarchy in $cluster_hierarchies; do
                mounts="$mounts mount --bind /sys/fs/cgroup/$hierarchy/$cluster_group/node$i /sys/fs/cgroup/$hierarchy &&"
            done
        fi
        # The kept directories bound into the node's /tmp at their own
        # places, before it replaces the machine's (--rbind takes them
        # along).
        for top_dir in $kept; do
            mounts="$mounts mkdir -p $work/tmp.node$i/$top_dir && mount --bind /tmp/$top_dir $work/tmp.node$i/$top_dir &&"
        done
        sh -c "$cluster_enter_script
            exec $unshare --cgroup --mount --propagation private --net --uts sh -c '
                hostname node$i && $ip link set lo up &&$mounts
                mount --bind $work/online.node$i /sys/devices/system/cpu/online &&
                mount --rbind $work/tmp.node$i /tmp &&
                touch $work/node$i.ready && exec sleep infinity'" sh "$i" &
        node_holders="$node_holders $!"
        wait_until test -e "$work/node$i.ready" || { fail "node$i's namespaces were not made"; return 1; }
        holder=$!
        # Out of the node's cgroup, which keeps no process of its own.
        [ "$cluster_cgroup" = v1 ] || echo "$holder" >"$top/holders/cgroup.procs" ||
            { fail "node$i's holder could not leave the node's cgroup"; return 1; }
        if ! in_cluster "$ip" link add "node$i" type veth peer name eth0 netns "$holder" ||
            ! in_cluster "$ip" link set "node$i" master br0 up ||
            ! "$nsenter" -t "$holder" -n "$ip" addr add "$cluster_net.$((10 + i))/24" dev eth0 ||
            ! "$nsenter" -t "$holder" -n "$ip" link set eth0 up; then
            fail "node$i's network was not made"
            return 1
        fi
        i=$((i + 1))
    done

    # munge, with a key of its own, on a socket of its own.
    dd if=/dev/urandom of="$work/munge.key" bs=1024 count=1 2>/dev/null
    chmod 400 "$work/munge.key"
    mkdir -m 755 "$work/munge"
    munged --socket="$work/munge/socket" --key-file="$work/munge.key" --pid-file="$work/munged.pid" \
        --log-file="$work/munged.log" --seed-file="$work/munged.seed" --origin=127.0.0.1 --force ||
        { cat "$work/munged.log"; fail "munged did not start"; return 1; }

    SLURM_CONF=$work/slurm.conf
    export SLURM_CONF
    {
        cat <<CONF
ClusterName=affinity
SlurmctldHost=controller($cluster_net.1)
SlurmctldPort=6817
SlurmdPort=6818
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/munge/socket
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool/%n
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.%n.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.%n.log
ProctrackType=proctrack/cgroup
TaskPlugin=task/cgroup,task/affinity
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
CONF
        for line in "$@"; do
            echo "$line"
        done
        i=1
        while [ "$i" -le "$nodes" ]; do
            seen=$(($(cut -d- -f2 "$work/online.node$i") + 1))
            specialized=""
            [ -z "$(cat "$work/specialized.node$i")" ] || specialized="CpuSpecList=$(cat "$work/specialized.node$i")"
            echo "NodeName=node$i NodeHostname=node$i NodeAddr=$cluster_net.$((10 + i)) CPUs=$seen Boards=1 SocketsPerBoard=1 CoresPerSocket=$seen ThreadsPerCore=1 $specialized RealMemory=1000 State=UNKNOWN"
            i=$((i + 1))
        done
        echo "PartitionName=test Nodes=node[1-$nodes] Default=YES MaxTime=INFINITE State=UP"
    } >"$SLURM_CONF"
    if [ "$cluster_cgroup" = v2 ]; then
        printf 'CgroupPlugin=cgroup/v2\nIgnoreSystemd=yes\nCgroupAutomount=yes\nConstrainCores=yes\n' >"$work/cgroup.conf"
    else
        echo "ConstrainCores=yes" >"$work/cgroup.conf"
    fi
    mkdir -m 755 "$work/state" "$work/spool"
    in_cluster slurmctld -i || { cat "$work/slurmctld.log"; fail "slurmctld did not start"; return 1; }
    i=1
    for holder in $node_holders; do
        mkdir -m 755 "$work/spool/node$i"
        # Entering a mount namespace puts the caller at its root mount:
        # --root and --wd keep the holder's (a chroot's, for one).
        if [ -n "$cluster_slurmd_group" ]; then
            mkdir -p "$top/node$i/$cluster_slurmd_group"
            # The controllers on from the node's top down to the group
            # slurmd's service is in, as systemd's delegation leaves them:
            # Slurm's cgroup/v2 makes slurmstepd's and the jobs' groups
            # beside and below it and (24.11) turns on none above its own.
            group=$top/node$i
            for part in $(echo "${cluster_slurmd_group%/*}" | tr / ' ') ""; do
                for controller in $controllers; do
                    echo "+$controller" >"$group/cgroup.subtree_control" ||
                        { fail "cannot give $group the $controller controller"; return 1; }
                done
                group=$group/$part
            done
        fi
        sh -c "$cluster_enter_script
            exec $nsenter -t $holder -n -u -m -C --root --wd -- ${cluster_slurmd_wrapper-} slurmd -N node$i" sh "$i" \
            "$cluster_slurmd_group" ||
            { cat "$work/slurmd.node$i.log"; fail "slurmd of node$i did not start"; return 1; }
        i=$((i + 1))
    done
    if ! wait_until cluster_idle; then
        in_cluster sinfo
        tail -n 20 "$work/slurmctld.log" "$work"/slurmd.*.log
        fail "the nodes did not come up"
        return 1
    fi
    echo "cluster: $nodes nodes of $node_cpus CPUs, CPUs {$(echo "$cluster_cpus" | paste -sd' ' -)}"
}

# shellcheck disable=SC2317 # called through wait_until
cluster_idle() {
    [ "$(in_cluster sinfo -h -N -o '%t' | grep -cx idle)" -eq "$nodes" ]
}
