#!/bin/sh
# The Slurm plugin, spank_affinity.so, on the cluster of slurm_cluster.sh
# (several nodes, each with CPUs of its own), loaded from the installed
# tree through the plugstack.conf line the deployment guide gives. Every
# task runs a worker pool whose worker i pins itself to CPU i, for i over
# all the cluster's CPUs, and reports each worker's pin, CPU and affinity
# with its node and its own allowed CPUs. Without the plugin's rewriting
# (--cpu-remap=off) some pins fail or land outside the task's CPUs; with it
# every worker of every task on every node is where the rule puts it inside
# that task's CPUs.
#
#   slurm_plugin_test.sh --MODE CMAKE BUILD_DIR PIN_WORKERS PROBE STATIC_PIN_WORKERS [POOL...]
#   slurm_plugin_test.sh --modes   (prints the modes)
#
#   --preload    default=preload: srun -N 2 -n 4 -c 2 pin_workers, and an
#                sbatch script of the same step; --cpu-remap=threads too
#   --supervise  default=supervise: the same with pin_workers linked
#                statically (no preload reaches it), a Python pool
#                (os.sched_setaffinity), and the POOLs of tests/programs
#                that were built: raw_workers (the system call itself),
#                go_workers (Go), openmp_workers (under GOMP_CPU_AFFINITY)
#   --jobs       several jobs at once on the same nodes (no two share a
#                CPU), a job array, a step with --cpu-bind=cores, and the
#                option given by its environment form
#   --failure    what a task whose mode cannot be set up says, and runs
#                with fallback=run; a plugstack.conf with a bad default=
#   --mpi        srun --mpi=pmix -N 2 -n 4 -c 2 of mpi_workers (a POOL),
#                whose rank r pins itself to CPU r, then an allreduce:
#                --cpu-remap=off (some rank astray), preload and supervise
#                (every rank inside its own task's CPUs); the sum is right
#   --users      every mode for a user the test makes, never root: srun,
#                sbatch and salloc of default=supervise, --cpu-remap=preload
#                and threads, and off (the control); in each task its
#                Seccomp and NoNewPrivs, and the effective user of a
#                set-user-ID root program (root where the mode keeps its
#                privileges, the user under supervise, whose no_new_privs
#                the manual page names)
#   --objects    as that user, default=preload with the object at the
#                plugin's path missing, empty, another library, or another
#                architecture's, under fallback=fail (the step is refused,
#                no task runs) and fallback=run (the task runs as it is,
#                with no filter and no_new_privs as it was, every pin the
#                kernel takes made); a repeated default= or fallback=;
#                an optional line's bad default=
#   --nested     every slurmd under affinity-supervisor (an outer
#                supervisor of the node's whole tree), as that user:
#                --cpu-remap=supervise of tasks bound to fewer CPUs than
#                their step's (--cpu-bind=cores) is refused, saying why,
#                and no task runs, under fallback=fail and fallback=run;
#                preload keeps each task's binding; a
#                task bound to its whole step is served by the outer one
#   --task-cpus  as that user, one step of two tasks of two CPUs on each
#                node in every mode: off (the control), preload, threads
#                and supervise (pin_workers_static): each task's workers
#                in that task's own CPUs, and no two tasks of the step
#                sharing one. On cgroup v2 Slurm's cpuset is the step's,
#                and each task's own CPUs are only its affinity at start
#                (task/affinity), which is what this shows. CMAKE may be
#                -: no cmake to install with (the booted arm64 system), and
#                the build tree's plugin is loaded, which sits beside the
#                preload objects as installed.
#
# Needs what slurm_cluster.sh needs; skipped (77) with the reason otherwise,
# and where the plugin was not built (no SPANK header).

# The modes, the script's one list of them (--modes prints it, for the
# suite's check that each is registered: engines.modes), and its usage:
# modes.sh reads the mode.
modes="preload supervise jobs failure mpi users objects nested task-cpus"
usage="CMAKE BUILD_DIR PIN_WORKERS PROBE STATIC_PIN_WORKERS [POOL...]"
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/modes.sh"
cmake=$2
build=$3
pin_workers=$4
probe_program=$5
pin_workers_static=$6
shift 6
pools="$*"
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/slurm_cluster.sh"

cluster_check
! grep -q '^AFFINITY_SPANK_INCLUDE_DIR:PATH=.*NOTFOUND' "$build/CMakeCache.txt" ||
    skip "spank_affinity.so was not built: no slurm/spank.h (Debian package libslurm-dev)"

# The jobs' user, for --users and --objects: made here, never root.
as_user=""
if [ "$mode" = users ] || [ "$mode" = objects ] || [ "$mode" = nested ] || [ "$mode" = task-cpus ]; then
    command -v useradd >/dev/null || skip "useradd is not installed (Debian package passwd)"
    [ -x /usr/bin/setpriv ] || skip "setpriv is not installed (Debian package util-linux)"
    user=affsp$$
    useradd --no-create-home --user-group --shell /bin/sh "$user" || fail_now "useradd $user failed"
    when_finished "userdel $user"
    uid=$(id -u "$user")
    as_user="/usr/bin/setpriv --reuid=$user --regid=$user --init-groups --"
fi

cluster_work sp

if [ "$cmake" = - ]; then
    plugin=$build/src/spank_affinity.so
    [ -f "$plugin" ] || { fail "the build made no $plugin"; exit 1; }
else
    DESTDIR=$work/root "$cmake" --install "$build" --prefix /usr >/dev/null || { fail "cmake --install failed"; exit 1; }
    plugin=$(echo "$work"/root/usr/lib/*/affinity/spank_affinity.so)
    [ -f "$plugin" ] || { fail "cmake --install put no spank_affinity.so in lib/<multiarch>/affinity"; exit 1; }
fi
case "$mode" in
preload | jobs | mpi | task-cpus) default=preload ;;
supervise) default=supervise ;;
users) default=supervise ;;
nested)
    default=supervise
    # shellcheck disable=SC2034 # read by slurm_cluster.sh
    cluster_slurmd_wrapper=$(echo "$work"/root/usr/lib/*/affinity/affinity-supervisor)
    ;;
failure | objects)
    # A copy of the plugin with no preload object beside it.
    default=preload
    mkdir "$work/lonely"
    cp "$plugin" "$work/lonely/"
    plugin=$work/lonely/spank_affinity.so
    ;;
esac
echo "required $plugin default=$default" >"$work/plugstack.conf"
echo "plugstack.conf:"
sed 's/^/  | /' "$work/plugstack.conf"

# Each task writes its report to out/JOB.STEP.TASK, whole (by a rename):
# a line with its node and allowed CPUs, then the program's.
mkdir -m 755 "$work/out" "$work/logs"
[ -z "$as_user" ] || chmod 1777 "$work/out" "$work/logs"
# With SETUID_PROGRAM set (--users, --objects), a line of the task's
# seccomp state and of that set-user-ID root program's effective user.
cat >"$work/task.sh" <<TASK
#!/bin/sh
out=$work/out/\$SLURM_JOB_ID.\$SLURM_STEP_ID.\$SLURM_PROCID
{
    echo "task=\$SLURM_PROCID node=\$(hostname) allowed=\$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)"
    [ -z "\${SETUID_PROGRAM-}" ] ||
        echo "status seccomp=\$(sed -n 's/^Seccomp:[[:space:]]*//p' /proc/self/status) no_new_privs=\$(sed -n 's/^NoNewPrivs:[[:space:]]*//p' /proc/self/status) setuid_euid=\$("\$SETUID_PROGRAM" -u)"
    [ -z "\${SETUID_PROGRAM-}" ] || echo "preload=\${LD_PRELOAD-}"
    "\$@"
} >"\$out.new" 2>&1
mv "\$out.new" "\$out"
while [ -e "$work/hold" ] && [ ! -e "$work/release" ]; do sleep 0.1; done
TASK
# pool.sh N PROGRAM...: runs the worker pools of tests/programs
# ("PROGRAM N HOLD", whose workers print pin_workers' named fields,
# "worker=I asked=I tid=TID result=...", and wait for the file HOLD),
# reads where each worker's thread is while they wait, and
# reports in pin_workers' format (tests/workers.sh's worker_report, copied
# beside it for the nodes); a worker that never reported (a runtime that
# ends at a refused pin) is reported failed, with the pool's output.
{ cp "$here/../workers.sh" "$work/workers.sh" && chmod 644 "$work/workers.sh"; } || fail_now "cannot copy workers.sh"
cat >"$work/pool.sh" <<'POOL'
#!/bin/sh
# shellcheck source=tests/workers.sh
. "$(dirname "$0")/workers.sh"
count=$1
shift
name=$SLURM_JOB_ID.$SLURM_STEP_ID.$SLURM_PROCID
hold=$(dirname "$0")/hold.$name
log=$(dirname "$0")/pool.$name
# The log is there before the pool starts, for the count below to read.
: >"$log"
"$@" "$count" "$hold" >>"$log" 2>&1 &
pid=$!
tries=600
while [ "$(grep -c '^worker=[0-9]* ' "$log")" -lt "$count" ] && kill -0 "$pid" 2>/dev/null && [ "$tries" -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
done
i=0
while [ "$i" -lt "$count" ]; do
    line=$(grep "^worker=$i " "$log" | head -n 1)
    tid=$(echo "$line" | sed -n 's/.* tid=\([0-9]*\).*/\1/p')
    case "$line" in
    "") worker_report "$i" "$i" failed error="never reported ($(grep -c . "$log") lines, $(kill -0 "$pid" 2>/dev/null && echo running || echo ended))" ;;
    *" result=failed"*) worker_report "$i" "$i" failed error="${line#* error=}" ;;
    *)
        cpu=$(sed 's/.*) //' "/proc/$tid/stat" | cut -d' ' -f37)
        worker_report "$i" "$i" ok cpu="$cpu" mask="$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' "/proc/$tid/status")"
        ;;
    esac
    i=$((i + 1))
done
touch "$hold"
wait "$pid"
echo "exit status $?"
sed 's/^/pool: /' "$log"
rm -f "$hold" "$log"
POOL
# A Python pool in pin_workers' report format, tests/programs/
# python_workers.py --threads (copied beside the scripts for the nodes):
# worker i pins its own thread with os.sched_setaffinity(0, {i}).
cp "$here/../programs/python_workers.py" "$work/python_workers.py" || fail_now "cannot copy python_workers.py"

if [ -n "$as_user" ]; then
    { cp /usr/bin/id "$work/setuid-id" && chmod 4755 "$work/setuid-id"; } || fail_now "cannot make a set-user-ID program"
    SETUID_PROGRAM=$work/setuid-id
    export SETUID_PROGRAM
fi
cluster_start "PlugStackConfig=$work/plugstack.conf" || exit 1
workers=$((nodes * node_cpus))
# Two tasks of two CPUs on each of two nodes, or one where a node has two.
per_node=$((node_cpus / 2))
[ "$per_node" -le 2 ] || per_node=2
tasks=$((2 * per_node))

# judge with|without|astray|astray_some JOB COUNT [span|any]: the reports
# of JOB's COUNT tasks; every task's workers where the rule puts them
# (with), or in every task some not, with some pin refused with EINVAL
# (without) or not (astray), or some not in some task (astray_some). The job's tasks must not share a CPU; with more than one task
# (and span), they span more than one node.
judge() {
    files=$(find "$work/out" -type f -name "$2.*" ! -name '*.new' | sort)
    [ "$(echo "$files" | grep -c .)" -eq "$3" ] || { fail "job $2: $(echo "$files" | grep -c .) of $3 task reports"; return; }
    seen="" job_nodes="" astray=0
    for file in $files; do
        header=$(head -n 1 "$file")
        node=$(echo "$header" | sed -n 's/.* node=\([^ ]*\).*/\1/p')
        allowed=$(echo "$header" | sed -n 's/.* allowed=\(.*\)/\1/p')
        echo "  job $2 task ${file##*.} on $node, CPUs {$allowed}:"
        sed -n 's/^worker=/  | &/p; /^affinity:/s/^/  | /p' "$file"
        for cpu in $(expand "$allowed"); do
            case " $seen " in
            *" $cpu "*) fail "job $2: CPU $cpu is in two tasks' CPUs" ;;
            esac
            seen="$seen $cpu"
        done
        case " $job_nodes " in
        *" $node "*) ;;
        *) job_nodes="$job_nodes $node" ;;
        esac
        case "$1" in
        with) workers_with "$file" "$allowed" "$workers" ;;
        without) workers_without "$file" "$allowed" ;;
        astray)
            # A runtime that ends at a refused pin, or reports the error in
            # words of its own: some worker is not where the rule puts it.
            if check_workers "$allowed" "$file" >"$file.judged"; then
                fail "without the plugin every worker is where the rule puts it: the test shows nothing"
            fi
            sed 's/^FAIL: /  not where the rule puts it: /' "$file.judged"
            ;;
        astray_some)
            # One worker per task (an MPI rank): some task's is astray.
            check_workers "$allowed" "$file" >"$file.judged" || astray=$((astray + 1))
            sed 's/^FAIL: /  not where the rule puts it: /' "$file.judged"
            ;;
        esac
        grep -q '^worker=.*result=failed error=never reported' "$file" && sed -n 's/^pool: /  pool: /p' "$file"
    done
    if [ "$1" = astray_some ] && [ "$astray" -eq 0 ]; then
        fail "job $2: without the plugin every task's worker is where the rule puts it: the test shows nothing"
    fi
    if [ "${4-span}" = span ] && [ "$3" -gt 1 ] && [ "$(echo "$job_nodes" | wc -w)" -lt 2 ]; then
        fail "job $2 ran on$job_nodes only"
    fi
}
# The reports of JOB's tasks.
reports() {
    find "$work/out" -type f -name "$1.*" ! -name '*.new' ! -name '*.judged' | sort
}
# state JOB SECCOMP NO_NEW_PRIVS EUID: what each task of JOB says of
# itself (SETUID_PROGRAM set), as the kernel shows it.
state() {
    for file in $(reports "$1"); do
        line=$(sed -n 's/^status //p' "$file")
        echo "  task ${file##*.}: $line"
        [ "$line" = "seccomp=$2 no_new_privs=$3 setuid_euid=$4" ] ||
            fail "job $1 task ${file##*.}: $line, want seccomp=$2 no_new_privs=$3 setuid_euid=$4"
    done
}
# The newest job's id.
last_job() {
    in_cluster squeue -h -t all -o '%i' 2>/dev/null | sort -n | tail -n 1
}
# step WITH|WITHOUT LABEL SRUN_OPTION... -- PROGRAM...: one srun of $tasks
# tasks of two CPUs on two nodes, judged.
step() {
    how=$1 label=$2
    shift 2
    echo "srun -N 2 -n $tasks -c 2 $label${as_user:+ (as $user)}:"
    # shellcheck disable=SC2086 # a command's words, or none
    in_cluster $as_user srun -N 2 -n "$tasks" -c 2 "$@" >"$work/srun.out" 2>&1
    sed 's/^/  srun: /' "$work/srun.out" | grep -v '^  srun: $' | head -n 5
    judge "$how" "$(last_job)" "$tasks"
}
# batch WITH|WITHOUT LABEL [#SBATCH LINE] -- PROGRAM...: the same step
# from an sbatch script, judged.
batch() {
    how=$1 label=$2 line=$3
    shift 3
    {
        echo '#!/bin/sh'
        echo "#SBATCH --nodes=2 --ntasks=$tasks --cpus-per-task=2"
        [ -z "$line" ] || echo "#SBATCH $line"
        echo "srun --cpus-per-task=2 sh $work/task.sh $*"
    } >"$work/batch.sh"
    echo "sbatch $label${as_user:+ (as $user)}:"
    sed 's/^/  | /' "$work/batch.sh"
    # shellcheck disable=SC2086 # a command's words, or none
    in_cluster $as_user sbatch --wait -o "$work/logs/batch.out" "$work/batch.sh" >/dev/null 2>&1
    judge "$how" "$(last_job)" "$tasks"
}

case "$mode" in
preload)
    step without "--cpu-remap=off pin_workers $workers" --cpu-remap=off sh "$work/task.sh" "$pin_workers" "$workers"
    step with "pin_workers $workers" sh "$work/task.sh" "$pin_workers" "$workers"
    step with "--cpu-remap=threads pin_workers $workers" --cpu-remap=threads sh "$work/task.sh" "$pin_workers" "$workers"
    batch without "--cpu-remap=off" "--cpu-remap=off" "$pin_workers" "$workers"
    batch with "(the default)" "" "$pin_workers" "$workers"
    ;;
supervise)
    step without "--cpu-remap=off pin_workers_static $workers" --cpu-remap=off sh "$work/task.sh" "$pin_workers_static" "$workers"
    step without "--cpu-remap=preload pin_workers_static $workers" --cpu-remap=preload sh "$work/task.sh" "$pin_workers_static" "$workers"
    step with "pin_workers_static $workers" sh "$work/task.sh" "$pin_workers_static" "$workers"
    batch without "--cpu-remap=off" "--cpu-remap=off" "$pin_workers_static" "$workers"
    batch with "(the default)" "" "$pin_workers_static" "$workers"
    if command -v python3 >/dev/null; then
        step without "--cpu-remap=off python3 $workers" --cpu-remap=off sh "$work/task.sh" python3 "$work/python_workers.py" --threads "$workers"
        step with "python3 $workers" sh "$work/task.sh" python3 "$work/python_workers.py" --threads "$workers"
    else
        echo "note: python3 is not installed (Debian package python3): its pool is not run"
    fi
    places=$(seq -s ' ' 0 $((workers - 1)))
    for pool in $pools; do
        [ "$(basename "$pool")" != mpi_workers ] || continue
        set -- "$pool"
        [ "$(basename "$pool")" != openmp_workers ] || set -- env "GOMP_CPU_AFFINITY=$places" "$pool"
        step astray "--cpu-remap=off $(basename "$pool") $workers" --cpu-remap=off sh "$work/task.sh" sh "$work/pool.sh" "$workers" "$@"
        step with "$(basename "$pool") $workers" sh "$work/task.sh" sh "$work/pool.sh" "$workers" "$@"
    done
    ;;
jobs)
    # As many jobs of two tasks of two CPUs as the cluster has room for, at
    # once: each task holds until every task has reported.
    count=$((nodes * node_cpus / 4))
    echo "$count x srun -n 2 -c 2 pin_workers $workers at once:"
    touch "$work/hold"
    clients=""
    i=0
    while [ "$i" -lt "$count" ]; do
        in_cluster srun -n 2 -c 2 sh "$work/task.sh" "$pin_workers" "$workers" >"$work/client.$i" 2>&1 &
        clients="$clients $!"
        i=$((i + 1))
    done
    # shellcheck disable=SC2317 # called through wait_until
    all_reported() {
        [ "$(find "$work/out" -type f ! -name '*.new' | wc -l)" -ge $((2 * count)) ]
    }
    wait_until all_reported || fail "the $count jobs' tasks did not all report at once"
    touch "$work/release"
    # shellcheck disable=SC2086 # a list of pids
    wait $clients
    rm -f "$work/hold" "$work/release"
    all_cpus=""
    for job in $(find "$work/out" -type f | sed 's|.*/||; s|\..*||' | sort -un); do
        judge with "$job" 2 any
        all_cpus="$all_cpus$seen"
    done
    duplicates=$(echo "$all_cpus" | tr ' ' '\n' | grep . | sort -n | uniq -d | paste -sd, -)
    [ -z "$duplicates" ] || fail "CPUs {$duplicates} are in two jobs' tasks at once"

    echo "sbatch --array=1-3, each one task of two CPUs:"
    rm -f "$work/out"/*
    printf '#!/bin/sh\n#SBATCH --ntasks=1 --cpus-per-task=2\nsrun --cpus-per-task=2 sh %s %s %s\n' \
        "$work/task.sh" "$pin_workers" "$workers" >"$work/array.sh"
    in_cluster sbatch --wait --array=1-3 -o "$work/array.%A_%a.out" "$work/array.sh" >/dev/null 2>&1
    jobs_seen=$(find "$work/out" -type f | sed 's|.*/||; s|\..*||' | sort -un)
    [ "$(echo "$jobs_seen" | grep -c .)" -eq 3 ] || fail "the array's 3 jobs gave $(echo "$jobs_seen" | grep -c .) reports"
    for job in $jobs_seen; do
        judge with "$job" 1
    done

    step with "--cpu-bind=cores pin_workers $workers" --cpu-bind=cores sh "$work/task.sh" "$pin_workers" "$workers"

    # The option's environment form, which srun, sbatch and salloc read.
    variable=SLURM_SPANK__SLURM_SPANK_OPTION_affinity_cpu_remap
    echo "$variable=off srun -N 2 -n $tasks -c 2 pin_workers $workers:"
    export "$variable=off"
    in_cluster srun -N 2 -n "$tasks" -c 2 sh "$work/task.sh" "$pin_workers" "$workers" >"$work/srun.out" 2>&1
    judge without "$(last_job)" "$tasks"
    echo "$variable=off, through sbatch:"
    batch without "(no option in the script)" "" "$pin_workers" "$workers"
    unset "$variable"
    echo "salloc -N 2 -n $tasks -c 2 --cpu-remap=off srun -c 2 pin_workers $workers:"
    in_cluster salloc -N 2 -n "$tasks" -c 2 --cpu-remap=off srun -c 2 sh "$work/task.sh" "$pin_workers" "$workers" >"$work/salloc.out" 2>&1
    judge without "$(last_job)" "$tasks"
    echo "salloc -N 2 -n $tasks -c 2 srun -c 2 pin_workers $workers:"
    in_cluster salloc -N 2 -n "$tasks" -c 2 srun -c 2 sh "$work/task.sh" "$pin_workers" "$workers" >"$work/salloc.out" 2>&1
    judge with "$(last_job)" "$tasks"
    ;;
mpi)
    mpi_workers=""
    for pool in $pools; do
        [ "$(basename "$pool")" != mpi_workers ] || mpi_workers=$pool
    done
    [ -n "$mpi_workers" ] || skip "mpi_workers was not built (Debian packages openmpi-bin, libopenmpi-dev)"
    # Each rank is a task of its own (Slurm's PMIx), one worker each.
    export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
    workers=1
    for remap in off preload supervise; do
        how=with
        [ "$remap" != off ] || how=astray_some
        step "$how" "--mpi=pmix --cpu-remap=$remap mpi_workers" --mpi=pmix "--cpu-remap=$remap" sh "$work/task.sh" "$mpi_workers"
        sum=$(sed -n 's/^allreduce=//p' "$work/out/$(last_job).0.0")
        echo "  the ranks' allreduce: $sum"
        [ "$sum" = "$((tasks * (tasks - 1) / 2)) ranks=$tasks" ] ||
            { fail "the collective did not complete: rank 0 says \"$sum\""; sed 's/^/  srun: /' "$work/srun.out"; }
    done
    ;;
users)
    step without "--cpu-remap=off pin_workers $workers" --cpu-remap=off sh "$work/task.sh" "$pin_workers" "$workers"
    state "$(last_job)" 0 0 0
    step with "(default=supervise) pin_workers_static $workers" sh "$work/task.sh" "$pin_workers_static" "$workers"
    state "$(last_job)" 2 1 "$uid"
    step with "(default=supervise) pin_workers $workers" sh "$work/task.sh" "$pin_workers" "$workers"
    state "$(last_job)" 2 1 "$uid"
    # The task's own LD_PRELOAD kept behind the mode's object.
    own_preload=$(ldd "$pin_workers" | awk '$1 ~ /^libm\.so/ { print $3 }')
    for remap in preload threads; do
        object=libaffinity.so
        [ "$remap" = preload ] || object=libaffinity-threads.so
        export LD_PRELOAD="$own_preload"
        step with "--cpu-remap=$remap pin_workers $workers, LD_PRELOAD=$own_preload" \
            "--cpu-remap=$remap" sh "$work/task.sh" "$pin_workers" "$workers"
        unset LD_PRELOAD
        state "$(last_job)" 0 0 0
        for file in $(reports "$(last_job)"); do
            line=$(sed -n 's/^preload=//p' "$file")
            [ "$line" = "$(dirname "$plugin")/$object:$own_preload" ] ||
                fail "task ${file##*.}: LD_PRELOAD=$line, want $(dirname "$plugin")/$object:$own_preload"
        done
    done
    batch with "(default=supervise)" "" "$pin_workers_static" "$workers"
    state "$(last_job)" 2 1 "$uid"
    batch with "--cpu-remap=threads" "--cpu-remap=threads" "$pin_workers" "$workers"
    state "$(last_job)" 0 0 0
    for remap in supervise preload; do
        echo "salloc -N 2 -n $tasks -c 2 --cpu-remap=$remap srun -c 2 pin_workers $workers (as $user):"
        # shellcheck disable=SC2086 # a command's words
        in_cluster $as_user salloc -N 2 -n "$tasks" -c 2 "--cpu-remap=$remap" srun -c 2 sh "$work/task.sh" \
            "$pin_workers" "$workers" >"$work/salloc.out" 2>&1
        judge with "$(last_job)" "$tasks"
        if [ "$remap" = supervise ]; then
            state "$(last_job)" 2 1 "$uid"
        else
            state "$(last_job)" 0 0 0
        fi
    done
    ;;
objects)
    # As in --failure, the copy of the plugin in a directory of its own,
    # where each case puts its libaffinity.so.
    object=$work/lonely/libaffinity.so
    other_library=$(ldd "$pin_workers" | awk '$1 ~ /^libm\.so/ { print $3 }')
    own_machine=$(od -An -tu2 -j18 -N2 "$pin_workers" | tr -d ' ')
    other_arch=""
    for candidate in /usr/aarch64-linux-gnu/lib/libc.so.6 /usr/x86_64-linux-gnu/lib/libc.so.6 \
        /usr/lib/aarch64-linux-gnu/libc.so.6 /usr/lib/x86_64-linux-gnu/libc.so.6; do
        [ -f "$candidate" ] && [ "$(od -An -tu2 -j18 -N2 "$candidate" | tr -d ' ')" != "$own_machine" ] &&
            other_arch=$candidate && break
    done
    for case in missing empty other-library other-architecture; do
        rm -f "$object"
        case "$case" in
        empty) : >"$object" ;;
        other-library) cp "$other_library" "$object" ;;
        other-architecture)
            if [ -z "$other_arch" ]; then
                echo "note: no C library of another architecture here (a cross toolchain's): that case is not run"
                continue
            fi
            cp "$other_arch" "$object"
            ;;
        esac
        for fallback in fail run; do
            echo "required $plugin default=preload fallback=$fallback" >"$work/plugstack.conf"
            echo "libaffinity.so $case, fallback=$fallback:"
            rm -f "$work/out"/*
            if [ "$fallback" = fail ]; then
                # shellcheck disable=SC2086 # a command's words
                if in_cluster $as_user srun -N 2 -n "$tasks" -c 2 sh "$work/task.sh" "$pin_workers" "$workers" >"$work/srun.out" 2>&1; then
                    fail "the step ran although $object is $case"
                fi
                sed 's/^/  | /' "$work/srun.out" | head -n 4
                case "$case" in
                missing) why="$object: No such file or directory" ;;
                empty) why="$object: file too short" ;;
                other-library) why="$object is not the object it should be: it does not define sched_setaffinity" ;;
                *) why="$object is an object of another architecture than this node's" ;;
                esac
                grep -qF "affinity: --cpu-remap=preload cannot be set up for this task: $why" "$work/srun.out" ||
                    fail "the step's output does not say \"$why\""
                [ -z "$(ls "$work/out")" ] || fail "a task ran although $object is $case: $(ls "$work/out")"
                continue
            fi
            step without "pin_workers $workers" sh "$work/task.sh" "$pin_workers" "$workers"
            grep -qF "(fallback=run)" "$work/srun.out" || fail "the step's output does not say the task ran as it is"
            # As without the plugin.
            state "$(last_job)" 0 0 0
            for file in $(reports "$(last_job)"); do
                # Every pin to a CPU of the task's own is the kernel's own.
                allowed=$(head -n 1 "$file" | sed -n 's/.* allowed=\(.*\)/\1/p')
                for cpu in $(expand "$allowed"); do
                    grep -q "^worker=$cpu asked=$cpu result=ok" "$file" || fail "task ${file##*.}: the pin to its own CPU $cpu failed"
                done
            done
        done
    done
    for line in "default=preload default=supervise" "default=preload fallback=run fallback=fail"; do
        echo "required $plugin $line" >"$work/plugstack.conf"
        echo "plugstack.conf: required .../spank_affinity.so $line"
        # shellcheck disable=SC2086 # a command's words
        if in_cluster $as_user srun -n 1 true >"$work/srun.out" 2>&1; then
            fail "srun ran a step with the plugin's arguments \"$line\""
        fi
        sed 's/^/  | /' "$work/srun.out" | head -n 3
        grep -qF "is given twice" "$work/srun.out" || fail "srun does not say what is given twice"
    done
    # Slurm runs the step past an optional line's refusal, with no word of
    # its own: the refusal's message is the warning.
    echo "optional $plugin default=bogus" >"$work/plugstack.conf"
    echo "plugstack.conf: optional .../spank_affinity.so default=bogus"
    # shellcheck disable=SC2086 # a command's words
    in_cluster $as_user srun -n 1 true >"$work/srun.out" 2>&1 || fail "srun refused a step of an optional line"
    sed 's/^/  | /' "$work/srun.out" | head -n 3
    grep -qF "affinity: plugstack.conf: default=bogus: the mode is off, preload, threads or supervise" "$work/srun.out" ||
        fail "srun does not warn of the optional line's bad default="
    ;;
task-cpus)
    echo "cgroup $cluster_cgroup, Slurm's cgroup.conf:"
    sed 's/^/  | /' "$work/cgroup.conf"
    # Where each task's cpuset comes from: its cgroup's holds more CPUs than
    # the task's own, or the steps below show nothing of the step's cpuset.
    # shellcheck disable=SC2016 # expanded by the task's shell
    if [ "$cluster_cgroup" = v2 ]; then
        cpuset_file='/sys/fs/cgroup$(cat /proc/self/cpuset)/cpuset.cpus.effective'
    else
        cpuset_file='/sys/fs/cgroup/cpuset$(cat /proc/self/cpuset)/cpuset.effective_cpus'
    fi
    echo "srun -N 2 -n $tasks -c 2, each task's cgroup and CPUs (as $user):"
    # shellcheck disable=SC2086,SC2016 # a command's words; expanded by the task's shell
    in_cluster $as_user srun -N 2 -n "$tasks" -c 2 sh -c 'echo "task=$SLURM_PROCID cgroup=$(cat /proc/self/cpuset)" \
        "cpuset=$(cat '"$cpuset_file"') own=$(sed -n "s/^Cpus_allowed_list:[[:space:]]*//p" /proc/self/status)"' \
        >"$work/cgroups.out" 2>&1
    sed 's/^/  | /' "$work/cgroups.out"
    [ "$(grep -c '^task=' "$work/cgroups.out")" -eq "$tasks" ] || fail "$(grep -c '^task=' "$work/cgroups.out") of $tasks tasks said where they are"
    while read -r task cgroup cpuset own; do
        [ "$(expand "${cpuset#cpuset=}" | wc -l)" -gt "$(expand "${own#own=}" | wc -l)" ] ||
            fail "$task: its cgroup's CPUs {${cpuset#cpuset=}} are its own {${own#own=}}: no step's cpuset is shown (${cgroup})"
    done <"$work/cgroups.out"
    step without "--cpu-remap=off pin_workers $workers" --cpu-remap=off sh "$work/task.sh" "$pin_workers" "$workers"
    for remap in preload threads; do
        step with "--cpu-remap=$remap pin_workers $workers" "--cpu-remap=$remap" sh "$work/task.sh" "$pin_workers" "$workers"
    done
    step with "--cpu-remap=supervise pin_workers_static $workers" --cpu-remap=supervise sh "$work/task.sh" \
        "$pin_workers_static" "$workers"
    ;;
nested)
    # Under either fallback: running the task as it is would lose its binding.
    for fallback in fail run; do
        echo "required $plugin default=$default fallback=$fallback" >"$work/plugstack.conf"
        echo "srun -N 2 -n $tasks -c 2 --cpu-bind=cores --cpu-remap=supervise pin_workers $workers (as $user, fallback=$fallback):"
        # shellcheck disable=SC2086 # a command's words
        if in_cluster $as_user srun -N 2 -n "$tasks" -c 2 --cpu-bind=cores --cpu-remap=supervise sh "$work/task.sh" "$pin_workers" "$workers" \
            >"$work/srun.out" 2>&1; then
            fail "fallback=$fallback: the step ran although the outer supervisor would let its tasks' pins out of their CPUs"
        fi
        sed 's/^/  | /' "$work/srun.out" | head -n 4
        grep -qF "affinity: --cpu-remap=supervise cannot be set up for this task: cannot supervise: another supervisor watches this process already, and it lets pins reach" "$work/srun.out" ||
            fail "fallback=$fallback: the step's output does not say why it was refused"
        if [ "$fallback" = run ]; then
            grep -qF "the task does not run even with fallback=run" "$work/srun.out" ||
                fail "fallback=run: the step's output does not say that the fallback does not apply"
        fi
        [ -z "$(ls "$work/out")" ] || fail "fallback=$fallback: a task ran although it could not be supervised: $(ls "$work/out")"
    done
    echo "required $plugin default=$default" >"$work/plugstack.conf"
    step with "--cpu-bind=cores --cpu-remap=preload pin_workers $workers" --cpu-bind=cores --cpu-remap=preload \
        sh "$work/task.sh" "$pin_workers" "$workers"
    echo "srun -N 1 -n 1 -c $node_cpus pin_workers $workers (as $user), a task of the whole step:"
    # shellcheck disable=SC2086 # a command's words
    in_cluster $as_user srun -N 1 -n 1 -c "$node_cpus" sh "$work/task.sh" "$pin_workers" "$workers" >"$work/srun.out" 2>&1
    sed 's/^/  srun: /' "$work/srun.out" | head -n 3
    judge with "$(last_job)" 1
    ;;
failure)
    # refused WHAT OUTPUT MESSAGE...: the command failed and said so.
    refused() {
        what=$1 output=$2
        shift 2
        sed 's/^/  | /' "$output" | head -n 8
        for message in "$@"; do
            grep -qF -- "$message" "$output" || fail "$what: the output does not say \"$message\""
        done
    }
    missing="affinity: --cpu-remap=preload cannot be set up for this task: $work/lonely/libaffinity.so: No such file or directory"
    echo "srun -N 2 -n $tasks -c 2 pin_workers, libaffinity.so missing beside the plugin:"
    if in_cluster srun -N 2 -n "$tasks" -c 2 sh "$work/task.sh" "$pin_workers" "$workers" >"$work/srun.out" 2>&1; then
        fail "the step ran although its mode could not be set up"
    fi
    refused "the failed step" "$work/srun.out" "$missing"
    [ -z "$(ls "$work/out")" ] || fail "a task ran although its mode could not be set up: $(ls "$work/out")"
    echo "the same with --cpu-remap=supervise, which needs nothing beside the plugin:"
    step with "--cpu-remap=supervise pin_workers $workers" --cpu-remap=supervise sh "$work/task.sh" "$pin_workers" "$workers"
    echo "srun --cpu-remap=bogus:"
    if in_cluster srun --cpu-remap=bogus true >"$work/srun.out" 2>&1; then
        fail "srun took --cpu-remap=bogus"
    fi
    refused "--cpu-remap=bogus" "$work/srun.out" "affinity: --cpu-remap=bogus: the mode is off, preload, threads or supervise"

    echo "required $plugin default=preload fallback=run" >"$work/plugstack.conf"
    echo "plugstack.conf:"
    sed 's/^/  | /' "$work/plugstack.conf"
    rm -f "$work/out"/*
    step without "pin_workers $workers" sh "$work/task.sh" "$pin_workers" "$workers"
    refused "the step with fallback=run" "$work/srun.out" "$missing; the task runs as it is (fallback=run)"

    for line in "default=bogus" "default=preload fallback=maybe" "" "default=preload mode=supervise"; do
        echo "required $plugin $line" >"$work/plugstack.conf"
        echo "plugstack.conf: required .../spank_affinity.so $line"
        case "$line" in
        *bogus*) message="affinity: plugstack.conf: default=bogus: the mode is off, preload, threads or supervise" ;;
        "") message="affinity: plugstack.conf: no default=off|preload|threads|supervise" ;;
        *maybe*) message='affinity: plugstack.conf: unknown argument "fallback=maybe"' ;;
        *) message='affinity: plugstack.conf: unknown argument "mode=supervise"' ;;
        esac
        if in_cluster srun -N 2 -n "$tasks" -c 2 sh "$work/task.sh" "$pin_workers" "$workers" >"$work/srun.out" 2>&1; then
            fail "srun ran a step with the plugin's arguments \"$line\""
        fi
        refused "srun" "$work/srun.out" "$message"
        if in_cluster sbatch --wrap true >"$work/sbatch.out" 2>&1; then
            fail "sbatch took a job with the plugin's arguments \"$line\""
        fi
        refused "sbatch" "$work/sbatch.out" "$message"
    done
    ;;
esac
[ "$failed" -eq 0 ] && echo "slurm plugin $mode: all checks passed"
exit "$failed"
