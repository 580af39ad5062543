#!/bin/sh
# The deployment guide's batch recipes, in Slurm, for clusters whose
# plugin stack one does not administer. The test starts the cluster of
# slurm_cluster.sh (several nodes, each with CPUs of its own, cgroup task
# and process tracking, ConstrainCores=yes) in a scratch directory of the
# build tree. It runs several jobs at once, one per two CPUs of the cluster
# (at most four), each one task of two CPUs running pin_workers, whose
# worker i pins itself to CPU i. Each step is held until the test has read,
# from the outside, the CPUs of every job's cgroup and of its task: the
# jobs must not share a CPU. At exit it ends the cluster.
#
#   slurm_test.sh --MODE CMAKE BUILD_DIR PIN_WORKERS PROBE
#   slurm_test.sh --modes   (prints the modes)
#
#   --srun    srun -c 2 pin_workers (its pins fail outside the job's CPUs),
#             and srun -c 2 with-affinity pin_workers: every worker is where
#             the rule puts it inside its own job's CPUs
#   --prolog  the same with the guide's TaskProlog: srun -c 2 pin_workers
#   --sbatch  the guide's batch script, which exports LD_PRELOAD before
#             its step, and the same script without the export
#
# The library comes from the installed tree (cmake --install into the
# scratch directory), as the guide's lines name it. Needs root, slurmctld,
# slurmd and srun (Debian packages slurmctld, slurmd, slurm-client), munged
# (munge), ip (iproute2), a cgroup v1 cpuset controller and 4 CPUs; skipped
# (77) with the reason otherwise.

# The modes, the script's one list of them (--modes prints it, for the
# suite's check that each is registered: engines.modes), and its usage:
# modes.sh reads the mode.
modes="srun prolog sbatch"
usage="CMAKE BUILD_DIR PIN_WORKERS PROBE"
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/modes.sh"
cmake=$2
build=$3
pin_workers=$4
probe_program=$5
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/slurm_cluster.sh"

cluster_check

cluster_work sl

# The installed tree, as a package puts it, and the guide's TaskProlog.
DESTDIR=$work/root "$cmake" --install "$build" --prefix /usr >/dev/null || { fail "cmake --install failed"; exit 1; }
library=$(echo "$work"/root/usr/lib/*/affinity/libaffinity.so)
launcher=$work/root/usr/bin/with-affinity
cat >"$work/taskprolog.sh" <<PROLOG
#!/bin/sh
echo "export LD_PRELOAD=$library\${LD_PRELOAD:+:\$LD_PRELOAD}"
PROLOG
chmod 755 "$work/taskprolog.sh"
# Each step runs through held.sh: the program, then its task's pid and
# allowed CPUs written to ready.JOBID (whole, by a rename: a step's output
# reaches its file through srun, later), then a wait until the test has
# looked.
cat >"$work/held.sh" <<HELD
#!/bin/sh
"\$@"
echo "\$\$ \$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)" >"$work/new.\$SLURM_JOB_ID"
mv "$work/new.\$SLURM_JOB_ID" "$work/ready.\$SLURM_JOB_ID"
while [ ! -e "$work/release" ]; do sleep 0.1; done
HELD

# The cluster's TaskProlog is its configuration from the start: a
# reconfiguration restarts slurmctld from Slurm 24.05 on, which a loaded
# machine may not answer in time.
if [ "$mode" = prolog ]; then
    cluster_start "TaskProlog=$work/taskprolog.sh" || exit 1
else
    cluster_start || exit 1
fi

jobs=$((nodes * node_cpus / 2))
[ "$jobs" -le 4 ] || jobs=4
[ "$jobs" -ge 1 ] || skip "the node has fewer than two CPUs"
workers=$((2 * jobs))
[ "$workers" -ge 4 ] || workers=4

# The CPUs of a job as its cgroup lists them, found from its task's own
# cgroup (cgroup v1's cpuset hierarchy, or v2): another cluster on the
# machine has jobs of the same numbers.
job_cpus() { # TASK JOB
    awk -F: -v job="job_$2" '$2 == "cpuset" || $2 == "" {
            n = index($3 "/", "/" job "/")
            if (n) print ($2 == "" ? "" : "/cpuset") substr($3, 1, n + length(job)) }' "/proc/$1/cgroup" 2>/dev/null |
        while read -r group; do
            for file in cpuset.effective_cpus cpuset.cpus.effective; do
                [ -f "/sys/fs/cgroup$group/$file" ] && cat "/sys/fs/cgroup$group/$file" && break
            done
        done | head -n 1 | grep .
}
# shellcheck disable=SC2317 # called through wait_until
all_ready() {
    set -- "$work"/ready.*
    [ -e "$1" ] && [ "$#" -ge "$jobs" ]
}
# run WITH|WITHOUT COMMAND...: starts $jobs jobs at once, each running
# COMMAND (which writes the job's output to $work/out.JOBID) in a step of one
# task of two CPUs, waits until every step is held, checks each job's CPUs
# from the outside, then lets them go and checks each job's workers.
# shellcheck disable=SC2317 # called through wait_until
queue_empty() {
    [ -z "$(in_cluster squeue -h -o '%i')" ]
}
run() {
    how=$1
    shift
    # Once its client has returned, a job of the last round may still be
    # completing (state CG), and in the queue: each round starts on an
    # empty one, so that every job in it is one of this round's.
    wait_until queue_empty ||
        fail "jobs of the last round are still in the queue: $(in_cluster squeue -h -o '%i %T' | paste -sd' ' -)"
    rm -f "$work"/ready.* "$work"/out.* "$work"/client.* "$work/release"
    i=0
    clients=""
    while [ "$i" -lt "$jobs" ]; do
        "$@" >"$work/client.$i" 2>&1 &
        clients="$clients $!"
        i=$((i + 1))
    done
    if ! wait_until all_ready; then
        fail "the $jobs jobs did not all start"
        cat "$work"/client.* "$work"/out.* 2>/dev/null
        in_cluster squeue
        touch "$work/release"
        # shellcheck disable=SC2086 # a list of pids
        wait $clients
        return
    fi
    seen=""
    for id in $(in_cluster squeue -h -o '%i' | sort -n); do
        task=$(cut -d' ' -f1 "$work/ready.$id" 2>/dev/null)
        [ -n "$task" ] || { fail "job $id is not one the test started"; continue; }
        cpus=$(job_cpus "$task" "$id") || { fail "job $id's task $task is in no cpuset cgroup of the job"; continue; }
        echo "  job $id: cgroup cpuset {$cpus}, its task $task may run on {$(affinity "/proc/$task")}"
        [ "$(expand "$cpus" | wc -l)" -eq 2 ] || fail "job $id has {$cpus}, not two CPUs"
        [ "$(affinity "/proc/$task")" = "$cpus" ] || fail "job $id's task is not on its cgroup's CPUs"
        for cpu in $(expand "$cpus"); do
            case " $seen " in
            *" $cpu "*) fail "CPU $cpu is in two jobs' cpusets" ;;
            esac
            seen="$seen $cpu"
        done
    done
    touch "$work/release"
    # shellcheck disable=SC2086
    wait $clients
    for ready in "$work"/ready.*; do
        allowed=$(cut -d' ' -f2 "$ready")
        file=$work/out.${ready##*.}
        echo "  job ${ready##*.}, workers on {$allowed}:"
        sed -n 's/^worker=/  | &/p' "$file"
        if [ "$how" = with ]; then
            workers_with "$file" "$allowed" "$workers"
        else
            workers_without "$file" "$allowed"
        fi
    done
}

case "$mode" in
srun)
    echo "$jobs x srun -c 2 pin_workers $workers (no library):"
    run without in_cluster srun -c 2 -n 1 -o "$work/out.%j" sh "$work/held.sh" "$pin_workers" "$workers"
    echo "$jobs x srun -c 2 with-affinity pin_workers $workers:"
    run with in_cluster srun -c 2 -n 1 -o "$work/out.%j" sh "$work/held.sh" "$launcher" "$pin_workers" "$workers"
    ;;
prolog)
    echo "TaskProlog=$work/taskprolog.sh:"
    sed 's/^/  | /' "$work/taskprolog.sh"
    echo "$jobs x srun -c 2 pin_workers $workers:"
    run with in_cluster srun -c 2 -n 1 -o "$work/out.%j" sh "$work/held.sh" "$pin_workers" "$workers"
    ;;
sbatch)
    # The guide's batch script; the test's copy without the export is the
    # control. sbatch --wait returns when the job has ended.
    for script in with without; do
        {
            echo '#!/bin/sh'
            echo '#SBATCH --ntasks=1'
            echo '#SBATCH --cpus-per-task=2'
            [ "$script" = with ] && echo "export LD_PRELOAD=$library"
            echo "srun sh $work/held.sh $pin_workers $workers"
        } >"$work/job-$script.sh"
    done
    echo "$jobs x sbatch (no export):"
    sed 's/^/  | /' "$work/job-without.sh"
    run without in_cluster sbatch --wait -o "$work/out.%j" "$work/job-without.sh"
    echo "$jobs x sbatch:"
    sed 's/^/  | /' "$work/job-with.sh"
    run with in_cluster sbatch --wait -o "$work/out.%j" "$work/job-with.sh"
    ;;
esac
[ "$failed" -eq 0 ] && echo "slurm $mode, $jobs jobs at once: all checks passed"
exit "$failed"
