#!/bin/sh
# The container runtimes' seccomp agent (affinity-supervisor --agent) with
# runc run directly: bundles made here (a root of the host's /usr, /etc and
# libraries mounted read-only, the programs copied in), the config.json
# that runc writes for a bundle, with the CPUs {a, b} (the last two this process may use) as the
# container's cpuset, its cgroup below a parent of the test's own, and the
# profile of affinity-supervisor --profile as its seccomp section. The
# agent runs with a socket in a scratch directory of the build tree. At exit
# the test ends its containers, the agent, and their cgroups.
#
#   agent_test.sh --MODE SUPERVISOR PROBE PIN_WORKERS_STATIC GO_WORKERS MUSL_WORKERS HELD_PIN TID_PINS OTHER_CALLS TID_RACE
#                 REUSE_RACE REUSE_ADVERSARY
#   agent_test.sh --modes   (prints the modes)
#
#   --runc     pin_workers (static), go_workers, musl_workers, python3's
#              workers, and workers pinned by their thread ids in the
#              container (tid_pins): without the profile some pins fail; with it every
#              worker is where the rule puts it inside {a, b}, and the
#              programs do their work
#   --runc-pair
#              two containers of the same root at once, one with the
#              cpuset {a} and one with {b}, each running pin_workers
#              (static) twice, the first moved to {b} (runc update
#              --cpuset-cpus) in between: each worker where the rule puts
#              it in its container's cpuset of the moment; without the
#              profile, pins fail
#   --race     one thread pinned by its id 20000 times while threads listed
#              before it in /proc/PID/task exit and others start
#              (tid_race): without the profile the pins fail; with it
#              none is missed
#   --reuse    a thread of the container's root pins another by its id
#              while that one ends, and its id on the host is asked for at once by a root
#              process of the host (reuse_race from-host in the container,
#              reuse_adversary on the host), 4000 times: no pin lands on
#              the host's process, which no id in the container names, and
#              the pins that find their thread are made
#   --nginx    nginx (worker_cpu_affinity 0001 0010 0100 1000, as
#              pinned.sh writes it) in a container with a network
#              namespace of its own, whose lo the test brings up before
#              nginx starts: without the profile some worker's pin fails
#              ("sched_setaffinity() failed") or is not where the rule
#              puts it; with it every worker is where the rule puts it
#              inside {a, b}, and nginx answers on 127.0.0.1 inside the
#              container's network namespace
#   --restart  the agent killed while a container runs and started again
#              with its listeners handed back, as systemd's file
#              descriptor store does (fdstore.py plays systemd): the
#              container's pins after the restart are rewritten; started
#              again without them, they fail. Then a pin held in its
#              mask's read (held_pin) while the agent that received it is
#              killed (SIGKILL), under fdstore.py and under the holder, let
#              go once that agent is gone: the next one answers it where
#              the rule puts it, from the journal
#   --hostile  while containers are served: a half message, 1 MB of JSON,
#              more descriptors than a state may carry, a client that never
#              writes, malformed states and descriptors that are not
#              listeners: each dropped with a log line, every container
#              still served, the agent still running
#   --held     a container whose pin's mask is in a page it holds with
#              userfaultfd: another container is served meanwhile
#   --limits   beside 64 connections of root's that send nothing, a
#              container's state with 70 KiB of annotations, and under a
#              limit on open files that holds fewer containers than are
#              started: each container served (those beyond the limit
#              waiting until others end), the agent's log a few lines a
#              second, not one per try
#   --paths    socket paths with a directory that nobody owns, one that
#              others may write to, a link among the directories, a
#              "..": the agent refuses each, naming the directory, and
#              listens nowhere; a path of root's directories (the last
#              made by the agent), where a container is served
#   --crash    eight containers pinning at once, over and over, while the
#              agent's serving process is killed (SIGKILL) again and
#              again, and a container started during each restart: its
#              holder starts it again with everything it held, and every
#              pin, also those received and not yet answered when it was
#              killed, lands where the rule puts it; none fails
#   --calls    a profile that hands the listener other calls as well
#              (mkdir, and on x86-64 i386's setreuid32 through int $0x80,
#              whose number is x86-64's sched_setaffinity's): each call's
#              answer and effect in the container (other_calls) are the
#              kernel's own, as without the profile, and the agent made no
#              pin of them
#   --docker, --podman
#              the engine started by the test (a daemon and storage of its
#              own), an image made by its import from pin_workers and a
#              shell, --security-opt seccomp= the profile (on Podman's own
#              containers-common profile where installed), two containers
#              at once on {a} and {b}, then the first moved to {b} (docker
#              update --cpuset-cpus, podman update): each pin where the rule
#              puts it in the container's cpuset of the moment. Skipped
#              (77) where the engine does not pass the profile's
#              listenerPath on to the runtime, saying what it did.
#   --podman-crun
#              the same with Podman running crun: skipped (77) with crun's
#              own message where it refuses this machine's cgroup layout
#              (crun does not run on a hybrid cgroup v1 and v2 layout)
#
# Needs root, runc, jq and a cpuset controller, two CPUs; go_workers and
# musl_workers where they were built, python3; skipped (77) with the
# reason otherwise.

# The modes, the script's one list of them (--modes prints it, for the
# suite's check that each is registered: engines.modes), and its usage:
# modes.sh reads the mode.
modes="runc runc-pair race reuse nginx restart hostile held limits paths crash calls docker podman podman-crun"
usage="SUPERVISOR PROBE PIN_WORKERS_STATIC GO_WORKERS MUSL_WORKERS HELD_PIN TID_PINS OTHER_CALLS TID_RACE REUSE_RACE REUSE_ADVERSARY"
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/modes.sh"
supervisor=$2
probe_program=$3
static_pin_workers=$4
go_workers=$5
musl_workers=$6
held_pin=$7
tid_pins=$8
other_calls=$9
tid_race=${10}
reuse_race=${11}
reuse_adversary=${12}
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/docker.sh"

[ "$(id -u)" -eq 0 ] || skip "runc and the agent need root"
runc=$(command -v runc || true)
[ -n "$runc" ] || skip "runc is not installed (Debian package runc)"
command -v jq >/dev/null || skip "jq is not installed (Debian package jq)"
grep -qw cpuset /proc/cgroups || skip "the kernel has no cpuset controller"
[ "$mode" != restart ] || command -v python3 >/dev/null || skip "python3 plays systemd here (Debian package python3)"
[ "$mode" != limits ] || command -v python3 >/dev/null || skip "python3 makes the silent clients (Debian package python3)"
[ "$mode" != hostile ] || command -v python3 >/dev/null || skip "python3 makes the hostile clients (Debian package python3)"
cpus=$(probe --pick-two)
[ -n "$cpus" ] || skip "this needs at least two CPUs"
a=${cpus%,*}
b=${cpus#*,}
case "$mode" in
docker) docker_need ;;
nginx)
    [ -x /usr/sbin/nginx ] || skip "/usr/sbin/nginx is not installed (Debian package nginx)"
    command -v nsenter >/dev/null || skip "nsenter is not installed (Debian package util-linux)"
    command -v ip >/dev/null || skip "ip is not installed (Debian package iproute2)"
    ;;
podman | podman-crun)
    podman=$(command -v podman || true)
    [ -n "$podman" ] || skip "podman is not installed (Debian package podman)"
    podman_runtime=runc
    if [ "$mode" = podman-crun ]; then
        podman_runtime=$(command -v crun || true)
        [ -n "$podman_runtime" ] || skip "crun is not installed (Debian package crun)"
    fi
    ;;
esac

# Short names: the agent's socket lives below the scratch directory, and a
# socket's path is limited to 107 bytes.
work=$(mktemp -d "$PWD/ag.XXXXXX")
parent=affinity-agent.$$
# Podman's run root: Podman refuses one longer than 50 characters, as a
# scratch directory deep in a build tree may be.
podman_run=/run/affinity-agent.$$
socket=$work/agent.sock
agent_pid=
# shellcheck disable=SC2317 # called when the test ends
cleanup() {
    for name in $("$runc" --root "$work/runc" list -q 2>/dev/null); do
        "$runc" --root "$work/runc" delete -f "$name" >/dev/null 2>&1
    done
    # The agent, or fdstore.py, which ends the agent it started on SIGTERM;
    # then whatever names the scratch directory (an agent fdstore.py could
    # not end).
    [ -z "${podman_runtime-}" ] || stop_podman
    [ ! -d "$podman_run" ] || { remove_mounts "$podman_run" && rm -rf "$podman_run"; }
    [ -z "$agent_pid" ] || kill -TERM "$agent_pid" 2>/dev/null
    [ -z "$agent_pid" ] || wait "$agent_pid" 2>/dev/null
    end_processes_naming "$work"
    remove_cgroups "$parent"
    remove_mounts "$work" && rm -rf "$work"
    remove_made
}
when_finished cleanup

# Podman's profile (containers-common) as the base where it is installed.
base=
[ -z "${podman_runtime-}" ] || [ ! -f /usr/share/containers/seccomp.json ] || base=/usr/share/containers/seccomp.json
# shellcheck disable=SC2086 # the base, or nothing
"$supervisor" --profile $base --socket "$socket" >"$work/profile.json" || { fail "--profile failed"; exit 1; }

# bundle NAME PROGRAM...: a bundle in $work/NAME whose container runs
# PROGRAM (a path on the host, copied to /bin in the container, or a
# program of the host's /usr) with its arguments under the profile.
bundle() {
    name=$1
    shift
    dir=$work/$name
    mkdir -p "$dir/root/bin" "$dir/root/tmp"
    for directory in usr etc lib lib64 sbin; do
        if [ -L "/$directory" ]; then
            ln -s "$(readlink "/$directory")" "$dir/root/$directory"
        elif [ -d "/$directory" ]; then
            mkdir -p "$dir/root/$directory"
            echo "/$directory"
        fi
    done >"$dir/mounts"
    case "$1" in
    /usr/*) ;;
    *)
        cp "$1" "$dir/root/bin/"
        program=/bin/$(basename "$1")
        shift
        set -- "$program" "$@"
        ;;
    esac
    (cd "$dir" && "$runc" spec) || return 1
    # The arguments one a line: jq would take one like -c as its own option.
    printf '%s\n' "$@" >"$dir/arguments"
    jq --arg cpus "$cpus" --arg cgroup "/$parent/$name" --slurpfile profile "$work/profile.json" \
        --rawfile mounts "$dir/mounts" --rawfile arguments "$dir/arguments" '
        .process.args = ($arguments | rtrimstr("\n") | split("\n")) | .process.terminal = false |
        .process.env += ["PYTHONDONTWRITEBYTECODE=1"] |
        .root = { path: "root", readonly: false } |
        .mounts += [$mounts | split("\n")[] | select(length > 0) |
                    { destination: ., source: ., type: "bind", options: ["rbind", "ro"] }] |
        .linux.resources.cpu = { cpus: $cpus } | .linux.cgroupsPath = $cgroup |
        .linux.seccomp = $profile[0]' <"$dir/config.json" >"$dir/config.with" &&
        jq 'del(.linux.seccomp)' "$dir/config.with" >"$dir/config.without"
}

# run_container NAME WITH|WITHOUT: runs the bundle's container to its end
# in the foreground; its output goes to $work/NAME/out.
run_container() {
    cp "$work/$1/config.$2" "$work/$1/config.json"
    "$runc" --root "$work/runc" run -b "$work/$1" "$1-$2" >"$work/$1/out" 2>&1 &
    wait_for "$!" "the container $1-$2 to end"
}
# start_container NAME WITH|WITHOUT: the same, in the background
# ($container_pid is runc's).
start_container() {
    cp "$work/$1/config.$2" "$work/$1/config.json"
    rm -f "$work/$1/root/hold"
    # Emptied here, not by the background job's redirection, which may come
    # after the first look at it: the last run's report must not be read.
    : >"$work/$1/out"
    "$runc" --root "$work/runc" run -b "$work/$1" "$1-$2" >>"$work/$1/out" 2>&1 &
    container_pid=$!
}

# The container's tasks as "ID-IN-CONTAINER ID-ON-HOST", one a line, from
# its cgroup's task list (cgroup v1 or v2) and each task's NSpid.
container_tasks() { # NAME
    for list in "/sys/fs/cgroup/cpuset/$parent/$1/tasks" "/sys/fs/cgroup/$parent/$1/cgroup.threads"; do
        [ -f "$list" ] || continue
        while read -r tid; do
            awk -v host="$tid" '/^NSpid:/ { print $NF, host }' "/proc/$tid/status" 2>/dev/null
        done <"$list"
        return
    done
}

# raw_workers NAME WITH|WITHOUT COUNT: runs a pool that prints pin_workers'
# named fields ("worker=I asked=I tid=TID result=ok", or "result=failed
# error=REASON") and waits for /hold; once all have reported, its workers
# are written to $work/NAME/workers as pin_workers' lines, from the host's
# view of their threads.
raw_workers() {
    start_container "$1" "$2"
    if ! wait_until sh -c "[ \$(grep -c '^worker=[0-9]* ' '$work/$1/out') -ge $3 ] || ! kill -0 $container_pid"; then
        fail "not every worker of $1 reported within a minute"
    fi
    container_tasks "$1" >"$work/$1/tasks"
    grep '^worker=[0-9]* ' "$work/$1/out" | sed 's/^worker=\([0-9]*\) .* tid=\([0-9]*\) result=\([a-z]*\)\( error=\)\{0,1\}/\1 \2 \3 /' |
        sort -n -k 1 | while read -r number tid result error; do
            host=$(awk -v tid="$tid" '$1 == tid { print $2 }' "$work/$1/tasks")
            mask=$(affinity "/proc/$host")
            case "$result" in
            ok) worker_report "$number" "$number" ok mask="$mask" ;;
            # Go's message is the kernel's name for the error in lower case.
            *) worker_report "$number" "$number" failed error="$error" | sed 's/error=invalid/error=Invalid/' ;;
            esac
        done >"$work/$1/workers"
    touch "$work/$1/root/hold"
    status=0
    wait_for "$container_pid" "the container $1-$2 to end once its workers reported" || status=$?
    sed 's/^/  | /' "$work/$1/out" | grep -v '^  | worker=[0-9]* asked=[0-9]* tid=[0-9]* result=ok$'
}

# start_agent [--verbose]: the agent on $socket, logging to
# $work/agent.log; waits until it listens.
start_agent() {
    "$supervisor" --agent "$@" "$socket" >>"$work/agent.log" 2>&1 &
    agent_pid=$!
    wait_until test -S "$socket" || { fail "the agent did not listen on $socket"; cat "$work/agent.log"; exit 1; }
}
agent_alive() {
    kill -0 "$agent_pid" 2>/dev/null || fail "the agent has ended: $(tail -n 3 "$work/agent.log")"
}

# two_phases NAME: a container that runs pin_workers (to /out1), waits for
# /go, and runs it again (to /out2), all under the one filter of its
# process; started in the background once the first run is judged.
two_phases_bundle() { # NAME
    bundle "$1" /usr/bin/sh -c \
        'pin_workers_static >/out1 2>&1; touch /ready; while [ ! -e /go ]; do sleep 0.1; done; pin_workers_static >/out2 2>&1' ||
        { fail "no bundle"; return 1; }
    cp "$static_pin_workers" "$work/$1/root/bin/"
}
two_phases() {
    two_phases_bundle "$1" || return 1
    echo "a container that pins twice, first:"
    start_container "$1" with
    eval "phases_$1=\$container_pid"
    wait_until test -e "$work/$1/root/ready" || { fail "$1 did not pin"; sed 's/^/  | /' "$work/$1/out"; }
    sed 's/^/  | /' "$work/$1/root/out1"
    check_workers "$cpus" "$work/$1/root/out1" || fail "not every worker of $1 is where the rule puts it"
}
second_phase() { # NAME
    echo "$1, second:"
    touch "$work/$1/root/go"
    eval "wait \$phases_$1"
    sed 's/^/  | /' "$work/$1/root/out2"
}

# Podman with storage, run root and cgroups of the test's own, running
# runc or crun.
podman_command() {
    "$podman" --root "$work/storage" --runroot "$podman_run" --storage-driver vfs --cgroup-manager cgroupfs \
        --events-backend file --runtime "$podman_runtime" "$@"
}
start_podman() {
    made_here /run/containers /run/libpod /run/crun /var/lib/containers /etc/containers/networks
    # Podman puts its monitors (conmon) in a group of its own, whatever
    # the containers' parent.
    [ -d /sys/fs/cgroup/cpuset/libpod_parent ] || [ -d /sys/fs/cgroup/libpod_parent ] || podman_groups=libpod_parent
    podman_command info >"$work/podman-info.log" 2>&1 ||
        { sed 's/^/  | /' "$work/podman-info.log"; skip "podman cannot run here (see above)"; }
}
podman_groups=
# shellcheck disable=SC2317 # called when the test ends
stop_podman() {
    [ -d "$work/storage" ] || return 0
    podman_command rm -af -t 0 >/dev/null 2>&1
    podman_command rmi -af >/dev/null 2>&1
    [ -z "$podman_groups" ] || remove_cgroups "$podman_groups"
}

# nginx_workers WITH|WITHOUT: nginx in a container of its own network
# namespace, created first so that its lo is up before nginx binds
# 127.0.0.1; once its four workers have said which CPU they pin themselves
# to (nginx says so just before the call, then logs a failure) and it has
# answered, their report (workers.sh) goes to $work/nginx/workers, in the
# order nginx started them: worker i asked for CPU i.
nginx_workers() {
    name=nginx-$1
    cp "$work/nginx/config.$1" "$work/nginx/config.json"
    rm -f "$work/nginx/pid"
    : >"$work/nginx/workers"
    answer=
    "$runc" --root "$work/runc" create -b "$work/nginx" --pid-file "$work/nginx/pid" "$name" >"$work/nginx/out" 2>&1 ||
        { fail "runc create $name failed"; sed 's/^/  | /' "$work/nginx/out"; return 1; }
    master=$(cat "$work/nginx/pid")
    nsenter -t "$master" -n ip link set lo up || { fail "lo did not come up in $name"; return 1; }
    "$runc" --root "$work/runc" start "$name" || { fail "runc start $name failed"; return 1; }
    if ! wait_until sh -c "[ \$(grep -c -e 'using cpu #' '$work/nginx/out') -ge 4 ] || ! kill -0 $master" ||
        [ "$(grep -c -e 'using cpu #' "$work/nginx/out")" -lt 4 ]; then
        fail "nginx in $name did not start its four workers"
        sed 's/^/  | /' "$work/nginx/out"
        return 1
    fi
    answer=$(nsenter -t "$master" -n "$probe_program" 8080 'GET / HTTP/1.0\r\n\r\n')
    # "PID#TID: sched_setaffinity(): using cpu #N", then the failure from
    # the same worker.
    failed_pins=$(awk '/using cpu #/ { asked[$4] = substr($NF, 2) } /sched_setaffinity\(\) failed/ { print asked[$4] }' "$work/nginx/out")
    i=0
    for worker in $(children "$master"); do
        if echo "$failed_pins" | grep -qx "$i"; then
            worker_report "$i" "$i" failed mask="$(affinity "/proc/$worker")" error="sched_setaffinity() failed"
        else
            worker_report "$i" "$i" ok mask="$(affinity "/proc/$worker")"
        fi
        i=$((i + 1))
    done >"$work/nginx/workers"
    "$runc" --root "$work/runc" delete -f "$name" >/dev/null 2>&1
    grep -e 'using cpu' -e 'sched_setaffinity' -e emerg "$work/nginx/out" | sed 's/^/  | /'
}

# Raw pools of this many workers ask for CPUs 0 to b + 1, among them a and
# b, and others the cpuset does not allow.
raw_count=$((b + 2))
[ "$raw_count" -le 64 ] || raw_count=64

case "$mode" in
runc)
    bundle static "$static_pin_workers" || { fail "no bundle"; exit 1; }
    echo "runc, pin_workers (static), {$cpus}, without the agent's profile:"
    run_container static without
    sed 's/^/  | /' "$work/static/out"
    workers_without "$work/static/out" "$cpus"
    start_agent --verbose
    echo "with it:"
    run_container static with || fail "pin_workers exited with $? under the agent"
    sed 's/^/  | /' "$work/static/out"
    check_workers "$cpus" "$work/static/out" || fail "not every worker of pin_workers is where the rule puts it"
    # --verbose: a line per pin, with the CPUs set ("asked {15}, set {14}"),
    # here for CPU b + 1, which the cpuset does not allow.
    want=$(probe --rule "$cpus" $((b + 1)))
    grep -q "container static-with (pid [0-9]*): tid [0-9]* asked {$((b + 1))}, set {$want}\$" "$work/agent.log" ||
        fail "the agent's log has no line for the pin of CPU $((b + 1)), set to {$want}"

    bundle tids "$tid_pins" "$raw_count" || { fail "no bundle"; exit 1; }
    echo "runc, workers pinned by their thread ids, {$cpus}, without the agent's profile:"
    run_container tids without
    workers_without "$work/tids/out" "$cpus"
    echo "with it:"
    run_container tids with || fail "tid_pins exited with $? under the agent"
    sed 's/^/  | /' "$work/tids/out"
    workers_with "$work/tids/out" "$cpus" "$raw_count"

    for pool in "go $go_workers" "musl $musl_workers" "python /usr/bin/python3"; do
        name=${pool%% *}
        program=${pool#* }
        if [ ! -x "$program" ]; then
            echo "note: $program is not there: no $name pool (Debian package $([ "$name" = python ] && echo python3 || echo "golang-go or musl-tools"))"
            continue
        fi
        if [ "$name" = python ]; then
            bundle "$name" "$program" /bin/python_workers.py "$raw_count" /hold || { fail "no bundle"; continue; }
            cp "$here/../programs/python_workers.py" "$work/$name/root/bin/"
        else
            bundle "$name" "$program" "$raw_count" /hold || { fail "no bundle"; continue; }
        fi
        echo "runc, $name workers, {$cpus}, without the agent's profile:"
        raw_workers "$name" without "$raw_count"
        workers_without "$work/$name/workers" "$cpus"
        echo "with it:"
        raw_workers "$name" with "$raw_count"
        [ "$status" -eq 0 ] || fail "the $name pool exited with $status under the agent"
        grep -q "^done $raw_count workers" "$work/$name/out" || fail "the $name pool did not do its work"
        workers_with "$work/$name/workers" "$cpus" "$raw_count"
    done
    agent_alive
    ;;
runc-pair)
    bundle plain "$static_pin_workers" || { fail "no bundle"; exit 1; }
    jq --arg cpus "$a" '.linux.resources.cpu.cpus = $cpus' "$work/plain/config.without" >"$work/plain/config.on-a" &&
        mv "$work/plain/config.on-a" "$work/plain/config.without"
    echo "runc, pin_workers (static), {$a}, without the agent's profile:"
    run_container plain without
    sed 's/^/  | /' "$work/plain/out"
    workers_without "$work/plain/out" "$a"
    start_agent
    for container in "one $a" "two $b"; do
        name=${container% *}
        bundle "$name" /usr/bin/sh -c \
            'pin_workers_static >/out1 2>&1; touch /ready; while [ ! -e /go ]; do sleep 0.1; done; pin_workers_static >/out2 2>&1' ||
            { fail "no bundle"; exit 1; }
        cp "$static_pin_workers" "$work/$name/root/bin/"
        jq --arg cpus "${container#* }" '.linux.resources.cpu.cpus = $cpus' "$work/$name/config.with" >"$work/$name/config.own" &&
            mv "$work/$name/config.own" "$work/$name/config.with"
        start_container "$name" with
        eval "pair_$name=\$container_pid"
    done
    for container in "one $a" "two $b"; do
        name=${container% *}
        echo "with it, two containers at once, $name on {${container#* }}:"
        wait_until test -e "$work/$name/root/ready" || { fail "$name did not pin"; sed 's/^/  | /' "$work/$name/out"; }
        sed 's/^/  | /' "$work/$name/root/out1"
        check_workers "${container#* }" "$work/$name/root/out1" || fail "not every worker of $name is where the rule puts it"
    done
    "$runc" --root "$work/runc" update --cpuset-cpus "$b" one-with || fail "runc update --cpuset-cpus $b one-with failed"
    touch "$work/one/root/go" "$work/two/root/go"
    # shellcheck disable=SC2154 # set by the eval above
    wait "$pair_one" "$pair_two"
    for name in one two; do
        echo "$name, again, on {$b}:"
        sed 's/^/  | /' "$work/$name/root/out2"
        check_workers "$b" "$work/$name/root/out2" || fail "not every worker of $name is where the rule puts it"
    done
    agent_alive
    ;;
race)
    rounds=20000
    bundle race "$tid_race" "$rounds" || { fail "no bundle"; exit 1; }
    echo "runc, one thread pinned by its id $rounds times while others come and go, {$cpus}, without the agent's profile:"
    run_container race without
    sed 's/^/  | /' "$work/race/out"
    grep -q '^rounds=[0-9]* missed=[1-9]' "$work/race/out" || fail "without the profile no pin was missed: the test shows nothing"
    start_agent
    echo "with it:"
    run_container race with || fail "tid_race exited with $? under the agent"
    sed 's/^/  | /' "$work/race/out"
    grep -qx "rounds=$rounds missed=0" "$work/race/out" || fail "under the agent not every pin was served"
    agent_alive
    ;;
reuse)
    rounds=4000
    bundle reuse /usr/bin/sh -c "while [ ! -e /go ]; do sleep 0.1; done; exec /bin/reuse_race $rounds from-host" ||
        { fail "no bundle"; exit 1; }
    cp "$reuse_race" "$work/reuse/root/bin/"
    start_agent
    echo "runc, a pin of another thread whose id is asked for on the host as it ends, $rounds rounds, {$cpus}, under the agent:"
    start_container reuse with
    host_pid() { "$runc" --root "$work/runc" state reuse-with 2>/dev/null | jq -r '.pid // 0'; }
    # shellcheck disable=SC2317 # called by wait_until
    has_host_pid() { [ "$(host_pid)" -gt 0 ] 2>/dev/null; }
    wait_until has_host_pid || fail_now "the container did not start: $(cat "$work/reuse/out")"
    host_pid=$(host_pid)
    "$reuse_adversary" "$host_pid" >"$work/adversary.out" 2>&1 &
    adversary=$!
    touch "$work/reuse/root/go"
    wait_for "$container_pid" "the container reuse-with to end" 600
    wait_for "$adversary" "reuse_adversary to end"
    adversary_status=$?
    sed 's/^/  | container: /' "$work/reuse/out"
    sed 's/^/  | host: /' "$work/adversary.out"
    [ "$adversary_status" != 77 ] || skip "$(sed -n 's/^skipped: //p' "$work/adversary.out")"
    grep -q "^rounds=$rounds pinned=[1-9]" "$work/reuse/out" || fail "no pin was made, not even of a thread that was there"
    grep -q '^reused=[1-9][0-9]* ' "$work/adversary.out" || fail "no ended thread's id was taken on the host: the test shows nothing"
    grep -q ' foreign=0$' "$work/adversary.out" || fail "the agent pinned a process of the host"
    agent_alive
    ;;
nginx)
    bundle nginx /usr/sbin/nginx -p /tmp -e stderr -c /tmp/nginx.conf || { fail "no bundle"; exit 1; }
    nginx_config 8080 /tmp stderr >"$work/nginx/root/tmp/nginx.conf"
    # The master gives its workers their user (nobody) and their temporary
    # directories, which runc's default capabilities do not allow.
    for config in "$work/nginx/config.with" "$work/nginx/config.without"; do
        jq '.process.capabilities |= with_entries(.value += ["CAP_SETUID", "CAP_SETGID", "CAP_CHOWN"])' "$config" >"$config.new" &&
            mv "$config.new" "$config"
    done
    echo "runc, nginx, {$cpus}, without the agent's profile:"
    nginx_workers without
    check_workers_without "$cpus" "$work/nginx/workers" 4 ||
        fail "without the agent's profile every worker is where the rule puts it: the test shows nothing"
    start_agent --verbose
    echo "with it:"
    nginx_workers with
    sed 's/^/  /' "$work/nginx/workers"
    [ "$(grep -c '^worker=' "$work/nginx/workers")" -eq 4 ] || fail "$(grep -c '^worker=' "$work/nginx/workers") of 4 nginx workers reported"
    check_workers "$cpus" "$work/nginx/workers" || fail "not every nginx worker is where the rule puts it"
    ! grep -q 'sched_setaffinity() failed' "$work/nginx/out" || fail "a pin failed under the agent"
    case "$answer" in
    "HTTP/1.1 200 OK") echo "  answered on 127.0.0.1 in the container's network namespace: $answer" ;;
    *) fail "nginx answered '$answer', not 'HTTP/1.1 200 OK'" ;;
    esac
    agent_alive
    ;;
restart)
    # fdstore.py holds the socket, as a socket unit does, and the store.
    python3 "$here/fdstore.py" "$socket" "$work/notify" -- "$supervisor" --agent --verbose "$socket" \
        >"$work/fdstore.log" 2>>"$work/agent.log" &
    agent_pid=$!
    wait_until grep -q '^ready' "$work/fdstore.log" || { fail "the agent did not say it is ready"; exit 1; }
    two_phases long || exit 1
    wait_until grep -q '^stored seccomp\.' "$work/fdstore.log" || fail "the agent kept no listener in the store"
    echo "the agent killed and started again with the descriptors it kept:"
    kill -USR1 "$agent_pid"
    wait_until sh -c "[ \$(grep -c '^started' '$work/fdstore.log') -ge 2 ]" || fail "the agent was not started again"
    wait_until grep -q 'serving its listener again' "$work/agent.log" || fail "the agent did not take its listener back"
    sed 's/^/  | /' "$work/fdstore.log"
    second_phase long
    check_workers "$cpus" "$work/long/root/out2" || fail "after the restart, not every worker is where the rule puts it"
    # The container has ended: its listener leaves the store.
    wait_until grep -q '^removed seccomp\.[0-9]*\.long-with$' "$work/fdstore.log" ||
        fail "the ended container's listener was not removed from the file descriptor store"

    echo "the same, started again without them (the store lost):"
    two_phases lost || exit 1
    kill -USR2 "$agent_pid"
    wait_until sh -c "[ \$(grep -c '^started' '$work/fdstore.log') -ge 3 ]" || fail "the agent was not started again"
    second_phase lost
    grep -q 'result=failed error=Function not implemented' "$work/lost/root/out2" ||
        fail "without its listener, the container's pins did not fail with ENOSYS: the test shows nothing"

    # A pin received and not yet answered when the agent is killed: held
    # in its mask's read (held_pin holds the page with userfaultfd) until
    # the agent that read it is gone, then let go. HOW, and the log of the
    # agent that answers it: the one fdstore.py starts again with the store
    # (the listener and the journal), or the holder's next serving process.
    bundle held "$held_pin" /hold || { fail "no bundle"; exit 1; }
    # userfaultfd that holds the agent's reads, not only the program's own,
    # takes CAP_SYS_PTRACE.
    jq '.process.capabilities |= with_entries(.value += ["CAP_SYS_PTRACE"])' "$work/held/config.with" >"$work/held/config.store"
    holder_socket=$work/holder/agent.sock
    sed "s|\"listenerPath\": \"[^\"]*\"|\"listenerPath\": \"$holder_socket\"|" "$work/profile.json" >"$work/profile.holder"
    jq --slurpfile profile "$work/profile.holder" '.linux.seccomp = $profile[0]' "$work/held/config.store" >"$work/held/config.holder"
    "$supervisor" --agent "$holder_socket" >"$work/holder.log" 2>&1 &
    holder_pid=$!
    wait_until grep -q 'serving process [0-9]* started' "$work/holder.log" || fail "the holder started no serving process"
    longest=0
    while read -r how log; do
        echo "a pin held while the agent that received it is killed ($how):"
        start_container held "$how"
        held_runc=$container_pid
        if ! wait_until grep -q '^held' "$work/held/out"; then
            sed 's/^/  | /' "$work/held/out"
            if grep -q 'userfaultfd refused' "$work/held/out"; then
                [ "$failed" -ne 0 ] || skip "userfaultfd is refused in the container: no pin can be held"
            fi
            fail "the held container's pin was never read"
            continue
        fi
        if [ "$how" = store ]; then
            victim=$(children "$agent_pid")
            killed=$(date +%s%3N)
            kill -USR1 "$agent_pid"
        else
            victim=$(awk '/serving process [0-9]* started/ { pid = $4 } END { print pid }' "$log")
            killed=$(date +%s%3N)
            kill -KILL "$victim"
        fi
        # Let go only once the agent that read it has gone: only the next
        # one can answer it.
        wait_until exited "$victim" || fail "the agent $victim did not end"
        touch "$work/held/root/hold"
        wait_for "$held_runc" "the held container to end once its page was let go" 20
        sed 's/^/  | /' "$work/held/out"
        grep -q '^pin result=ok' "$work/held/out" || fail "$how: the pin held across the restart was not answered"
        check_workers "$cpus" "$work/held/out" || fail "$how: the pin held across the restart is not where the rule puts it"
        grep -q "container held-$how (pid [0-9]*): answering a pin received before the restart" "$log" ||
            fail "$how: the next agent did not say it answered the pin received before the restart"
        # How long it waited from the kill (the poll for the agent's end
        # included), and from the page's release.
        waited=$(awk -v killed="$killed" '/^pin result=/ {
            for (i = 1; i <= NF; i++) { split($i, f, "="); v[f[1]] = f[2] }
            print v["returned"] - killed, v["waited"] }' "$work/held/out")
        [ -z "$waited" ] || echo "  answered ${waited% *} ms after the kill, ${waited#* } ms after the page was let go"
        longest=$(echo "$longest ${waited% *}" | awk '{ print ($2 > $1 ? $2 : $1) }')
    done <<ROWS
store $work/agent.log
holder $work/holder.log
ROWS
    echo "  the longest wait from a kill: $longest ms"
    kill -TERM "$holder_pid"
    wait "$holder_pid" 2>/dev/null
    ;;
hostile)
    start_agent
    two_phases long || exit 1
    echo "hostile connections while containers are served:"
    # CASE, and the agent's reason for ending its connection. "user" comes
    # from nobody, for whom the socket is opened here for a while: the
    # agent itself must refuse it.
    cases='half       no complete state within 5 seconds
silent     no complete state within 5 seconds
closed     closed without sending a state
huge       a state longer than
deep       the state nests deeper than 64 levels
many       more than 4 descriptors sent
count      does not name the 2 descriptors sent
none       the message carries 0 descriptors
malformed  the state is not a JSON object
pipe       is not a seccomp listener
slash      is missing or not a container id
user       refusing a connection of user 65534'
    chmod 711 "$work" && chmod 666 "$socket"
    hostile_start "$here/hostile.py" "$socket" "$cases"
    wait_until sh -c "[ \$(cat '$work'/hostile.* | grep -c ' sent pid ') -ge $(echo "$cases" | wc -l) ]"
    chmod 600 "$socket" && chmod 700 "$work"
    for entry in "$here/../../fuzz/state-corpus"/*; do
        python3 "$here/hostile.py" "$socket" file "$entry" >/dev/null 2>&1
    done
    bundle other "$static_pin_workers" || { fail "no bundle"; exit 1; }
    run_container other with || fail "pin_workers exited with $? under the agent, beside the hostile connections"
    check_workers "$cpus" "$work/other/out" || fail "beside the hostile connections, not every worker is where the rule puts it"
    second_phase long
    check_workers "$cpus" "$work/long/root/out2" || fail "a container served before them: not every worker is where the rule puts it"
    # shellcheck disable=SC2086 # a list of pids
    wait $clients
    # The first line for its connection after the one that names its pid.
    # shellcheck disable=SC2317 # called by hostile_check
    said() { # PID
        awk -v pid="$1" '
            $0 ~ "refusing a connection of user [0-9]* \\(pid " pid "\\)$" { sub(/^affinity-supervisor: /, ""); print; exit }
            $0 ~ "connection [0-9]* from pid " pid "$" { n = $3; next }
            n != "" && index($0, "connection " n ": ") { sub(/^affinity-supervisor: connection [0-9]*: /, ""); print; exit }' "$work/agent.log"
    }
    hostile_check "$cases" said
    # Lines beyond the log's rate are counted, not written.
    dropped=$(($(grep -c ': dropped: ' "$work/agent.log") +
        $(awk '/ log lines left out / { n += $2 } END { print n + 0 }' "$work/agent.log")))
    corpus=$(find "$here/../../fuzz/state-corpus" -type f | wc -l)
    # Each case and each corpus entry (sent with a pipe, which is no
    # listener, where it is a valid state), dropped with a line of its own.
    [ "$dropped" -ge $(($(echo "$cases" | wc -l) - 1 + corpus)) ] || fail "only $dropped connections dropped with a log line"
    agent_alive
    ! grep -q ' asked {' "$work/agent.log" || fail "without --verbose, the agent logged pins"
    run_container other with || fail "pin_workers exited with $? under the agent, after the hostile connections"
    check_workers "$cpus" "$work/other/out" || fail "after the hostile connections, not every worker is where the rule puts it"
    ;;
held)
    start_agent --verbose
    bundle held "$held_pin" /hold || { fail "no bundle"; exit 1; }
    # userfaultfd that holds the kernel's (and the agent's) reads, not only
    # the program's own, takes CAP_SYS_PTRACE.
    config=$work/held/config.with
    jq '.process.capabilities |= with_entries(.value += ["CAP_SYS_PTRACE"])' "$config" >"$config.new" &&
        mv "$config.new" "$config"
    start_container held with
    held_runc=$container_pid
    wait_until grep -q '^held' "$work/held/out" || {
        sed 's/^/  | /' "$work/held/out"
        grep -q 'userfaultfd refused' "$work/held/out" && skip "userfaultfd is refused in the container"
        fail "the held container's pin was never read"
        exit 1
    }
    echo "a container's pin held in its mask's read; another container meanwhile:"
    bundle other "$static_pin_workers" || { fail "no bundle"; exit 1; }
    run_container other with || fail "pin_workers exited with $? beside the held container"
    check_workers "$cpus" "$work/other/out" || fail "beside the held container, not every worker is where the rule puts it"
    touch "$work/held/root/hold"
    wait_for "$held_runc" "the held container to end once its page was let go"
    sed 's/^/  | /' "$work/held/out"
    grep -q '^pin result=ok' "$work/held/out" || fail "the held pin did not succeed once let go"
    # The other threads serve the others meanwhile; a notification held
    # long enough to be noticed is said to be answered once it is.
    ! grep -q 'cannot be read yet' "$work/agent.log" || grep -q 'served again' "$work/agent.log" ||
        fail "the held container was not served again"
    run_container other with || fail "pin_workers exited with $? after the held container"
    check_workers "$cpus" "$work/other/out" || fail "after the held container, not every worker is where the rule puts it"
    agent_alive
    ;;
limits)
    # The limit on open files: the agent's own few, and room for two
    # containers beside the spare descriptors it keeps; more containers
    # than the limit holds even without them.
    limit=32
    names="c1 c2 c3 c4 c5 c6 c7 c8 c9 c10 c11 c12 c13 c14 c15 c16"
    "$supervisor" --agent "$socket" >>"$work/agent.log" 2>&1 &
    agent_pid=$!
    wait_until test -S "$socket" || { fail "the agent did not listen on $socket"; cat "$work/agent.log"; exit 1; }
    bundle static "$static_pin_workers" || { fail "no bundle"; exit 1; }
    echo "a container beside 64 connections of root's that send nothing:"
    python3 "$here/hostile.py" "$socket" silent64 >"$work/silent64" 2>&1 &
    silent=$!
    wait_until grep -q 'sent' "$work/silent64" || fail "the silent clients did not connect"
    run_container static with || fail "pin_workers exited with $? beside 64 silent connections"
    check_workers "$cpus" "$work/static/out" || fail "beside 64 silent connections, not every worker is where the rule puts it"
    wait "$silent"
    echo "a container with 70 KiB of annotations (runc sends them in its state):"
    jq --arg value "$(head -c 71680 /dev/zero | tr '\0' x)" '.annotations = { "org.example.long": $value }' \
        "$work/static/config.with" >"$work/static/config.annotated"
    run_container static annotated || fail "pin_workers exited with $? with 70 KiB of annotations"
    check_workers "$cpus" "$work/static/out" || fail "with 70 KiB of annotations, not every worker is where the rule puts it"
    kill "$agent_pid"
    wait "$agent_pid" 2>/dev/null
    echo "$(echo "$names" | wc -w) containers under a limit of $limit open files, room for fewer:"
    : >"$work/agent.log"
    prlimit --nofile=$limit:$limit "$supervisor" --agent "$socket" >>"$work/agent.log" 2>&1 &
    agent_pid=$!
    wait_until grep -q 'listening on' "$work/agent.log" || { fail "the agent did not listen"; exit 1; }
    for name in $names; do
        two_phases_bundle "$name" || exit 1
        start_container "$name" with
        eval "phases_$name=\$container_pid"
    done
    # Time for those beyond the limit to be tried again and again.
    sleep 3
    count=$(echo "$names" | wc -w)
    ready=$(find "$work"/c*/root -maxdepth 1 -name ready | wc -l)
    echo "  $ready of $count served; $(grep -c 'not accepting connections' "$work/agent.log") lines on the limit"
    [ "$ready" -ge 1 ] || fail "no container was served under the limit"
    [ "$ready" -lt "$count" ] || fail "all $count containers were served under the limit: the test shows nothing"
    # No try logged each time: at most a few lines a second.
    [ "$(wc -l <"$work/agent.log")" -le 100 ] || fail "the agent logged $(wc -l <"$work/agent.log") lines in 3 seconds"
    agent_alive
    # Those served end, one after another, and those waiting are served.
    for _ in $names; do
        for name in $names; do
            { [ -e "$work/$name/root/ready" ] && [ ! -e "$work/$name/root/go" ]; } || continue
            check_workers "$cpus" "$work/$name/root/out1" || fail "$name, under the limit: not every worker is where the rule puts it"
            second_phase "$name" >/dev/null
            check_workers "$cpus" "$work/$name/root/out2" || fail "$name's second run: not every worker is where the rule puts it"
        done
        wait_until sh -c "[ \$(find '$work'/c*/root -maxdepth 1 -name ready | wc -l) -gt \$(find '$work'/c*/root -maxdepth 1 -name go | wc -l) ] || [ \$(find '$work'/c*/root -maxdepth 1 -name go | wc -l) -eq $count ]" || break
    done
    echo "  $(find "$work"/c*/root -maxdepth 1 -name go | wc -l) of $count served in the end"
    [ "$(find "$work"/c*/root -maxdepth 1 -name go | wc -l)" -eq "$count" ] || fail "not every container was served once others ended"
    agent_alive
    ;;
paths)
    mkdir -p "$work/users/sub" "$work/open/sub" "$work/plain" "$work/sticky/theirs"
    : >"$work/agent.log"
    chown 65534:65534 "$work/users" "$work/sticky/theirs"
    chmod 0777 "$work/open"
    # As /tmp: others may write to it, but not rename or remove what is
    # not theirs.
    chmod 1777 "$work/sticky"
    ln -s "$work/plain" "$work/link"
    # PATH, and the directory the agent must name as the one it refuses
    # (none for the path it takes).
    paths="$work/users/sub/agent.sock $work/users
$work/open/sub/agent.sock $work/open
$work/link/sub/agent.sock $work/link
$work/plain/../open/agent.sock ..
$work/sticky/agent.sock $work/sticky
$work/sticky/theirs/agent.sock $work/sticky/theirs
$work/plain/made/agent.sock -
$work/sticky/made/agent.sock -"
    while read -r path refused; do
        rm -f "$work/paths.log"
        "$supervisor" --agent "$path" >"$work/paths.log" 2>&1 &
        agent_pid=$!
        if [ "$refused" = - ]; then
            wait_until test -S "$path" || fail "$path: the agent did not listen: $(cat "$work/paths.log")"
            echo "  $path: $(tail -n 1 "$work/paths.log")"
            sed "s|\"listenerPath\": \"[^\"]*\"|\"listenerPath\": \"$path\"|" "$work/profile.json" >"$work/profile.made"
            [ -d "$work/static" ] || bundle static "$static_pin_workers" || { fail "no bundle"; exit 1; }
            jq --slurpfile profile "$work/profile.made" '.linux.seccomp = $profile[0]' "$work/static/config.with" >"$work/static/config.made"
            run_container static made || fail "pin_workers exited with $? under the agent on $path"
            check_workers "$cpus" "$work/static/out" || fail "$path: not every worker is where the rule puts it"
            kill "$agent_pid"
            wait "$agent_pid" 2>/dev/null
        else
            # Refused, or (wrongly) listening.
            wait_until grep -q -e 'refusing' -e 'must' -e 'link' -e 'listening on' "$work/paths.log" || true
            if grep -q 'listening on' "$work/paths.log"; then
                fail "$path: the agent took it: $(cat "$work/paths.log")"
                kill "$agent_pid"
            fi
            status=0
            wait "$agent_pid" || status=$?
            echo "  $path: exit $status, $(tail -n 1 "$work/paths.log")"
            [ "$status" -eq 1 ] || fail "$path: the agent exited with $status, not 1"
            grep -qF -- "$refused" "$work/paths.log" || fail "$path: the agent's message does not name $refused"
            [ ! -S "$path" ] || fail "$path: the agent made its socket"
        fi
        agent_pid=
    done <<PATHS
$paths
PATHS
    ;;
crash)
    start_agent
    names="s1 s2 s3 s4 s5 s6 s7 s8"
    for name in $names; do
        # shellcheck disable=SC2016 # the container's shell expands it
        bundle "$name" /usr/bin/sh -c 'i=0; while [ $i -lt 200 ]; do pin_workers_static >>/storm 2>&1; i=$((i + 1)); done; touch /done' ||
            { fail "no bundle"; exit 1; }
        cp "$static_pin_workers" "$work/$name/root/bin/"
        start_container "$name" with
        eval "storm_$name=\$container_pid"
    done
    bundle late "$static_pin_workers" || { fail "no bundle"; exit 1; }
    echo "8 containers pinning while the agent's serving process is killed:"
    kills=0
    while [ "$(find "$work"/s*/root -maxdepth 1 -name 'done' | wc -l)" -lt 8 ] && [ "$kills" -lt 8 ]; do
        sleep "0.$(awk 'BEGIN { srand(); print int(1 + rand() * 5) }')"
        # The serving process the holder started last (without a holder,
        # the agent itself).
        serving=$(awk '/serving process [0-9]* started/ { pid = $4 } END { print pid }' "$work/agent.log")
        kill -KILL "${serving:-$agent_pid}" 2>/dev/null || continue
        kills=$((kills + 1))
        # A container that starts while no serving process runs.
        run_container late with || fail "a container started during restart $kills: pin_workers exited with $?"
        check_workers "$cpus" "$work/late/out" >/dev/null || fail "a container started during restart $kills: not every worker is where the rule puts it"
    done
    for name in $names; do
        eval "wait \$storm_$name"
    done
    pins=$(cat "$work"/s*/root/storm | grep -c '^worker=')
    failed_pins=$(cat "$work"/s*/root/storm | grep -c "result=failed" || true)
    outside=$(for name in $names; do check_workers "$cpus" "$work/$name/root/storm"; done | grep -c '^FAIL' || true)
    recovered=$(grep -c 'answering a pin received before the restart' "$work/agent.log" || true)
    echo "  $pins pins, $kills kills ($recovered pins answered after their serving process was killed): $failed_pins failed, $outside not where the rule puts them"
    [ "$kills" -ge 3 ] || fail "the serving process was killed only $kills times during the storm"
    [ "$pins" -ge $((8 * 200)) ] || fail "only $pins pins reported"
    [ "$failed_pins" -eq 0 ] || fail "$failed_pins pins failed across the restarts"
    [ "$outside" -eq 0 ] || fail "$outside pins are not where the rule puts them"
    [ "$(find "$work"/s*/root -maxdepth 1 -name 'done' | wc -l)" -eq 8 ] || fail "not every container finished its storm"
    agent_alive
    ;;
calls)
    start_agent --verbose
    bundle calls "$other_calls" || { fail "no bundle"; exit 1; }
    # The listener gets mkdir too, and on x86-64 the i386 ABI's calls are
    # filtered as well, setreuid32 among them; setreuid needs CAP_SETUID.
    others='[{"names": ["mkdir"], "action": "SCMP_ACT_NOTIFY"}]'
    [ "$(uname -m)" != x86_64 ] ||
        others='[{"names": ["mkdir"], "action": "SCMP_ACT_NOTIFY"}, {"names": ["setreuid32"], "action": "SCMP_ACT_NOTIFY"}]'
    for config in with without; do
        jq --argjson others "$others" --arg machine "$(uname -m)" '
            .process.capabilities |= with_entries(.value += ["CAP_SETUID"]) |
            if .linux.seccomp then
                .linux.seccomp.syscalls += $others |
                if $machine == "x86_64" then
                    .linux.seccomp.architectures = ["SCMP_ARCH_X86_64", "SCMP_ARCH_X86", "SCMP_ARCH_X32"]
                else . end
            else . end' "$work/calls/config.$config" >"$work/calls/config.new" &&
            mv "$work/calls/config.new" "$work/calls/config.$config"
    done
    echo "other calls, without a seccomp profile (the kernel's answers):"
    rm -rf "$work/calls/root/tmp/made"
    run_container calls without || fail "other_calls exited with $? without the profile"
    sed 's/^/  | /' "$work/calls/out"
    cp "$work/calls/out" "$work/calls/kernel"
    echo "with the agent's profile, these calls handed to its listener as well:"
    rm -rf "$work/calls/root/tmp/made"
    run_container calls with || fail "other_calls exited with $? under the agent"
    sed 's/^/  | /' "$work/calls/out"
    rows=1
    [ "$(uname -m)" != x86_64 ] || rows=2
    [ "$(grep -c '^call=' "$work/calls/kernel")" -eq "$rows" ] || fail "other_calls did not report its $rows calls"
    while read -r line; do
        name=${line%% *}
        grep -qxF "$line" "$work/calls/out" || fail "$name: '$line' without the profile, '$(grep "^$name " "$work/calls/out")' with it"
    done <"$work/calls/kernel"
    # Nor did the agent log a pin for them.
    ! grep -q 'container calls-with (pid [0-9]*): tid' "$work/calls/out" "$work/agent.log" ||
        fail "the agent took another call for a pin: $(grep 'calls-with' "$work/agent.log" | head -n 3)"
    agent_alive
    ;;
docker | podman | podman-crun)
    engine_root=$work/engine-root
    mkdir -p "$engine_root/tmp" "$engine_root/ctl"
    for directory in bin sbin lib lib64; do
        [ ! -L "/$directory" ] || ln -s "$(readlink "/$directory")" "$engine_root/$directory"
    done
    for file in /bin/sh /usr/bin/sleep; do
        ldd "$file" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'
        echo "$file"
    done | sort -u | while read -r file; do
        to=$engine_root$(readlink -f "$(dirname "$file")")/$(basename "$file")
        mkdir -p "$(dirname "$to")" && cp -L "$file" "$to"
    done
    cp "$static_pin_workers" "$engine_root/bin/"
    ulimit=
    if [ "$mode" = docker ]; then
        docker_start
        engine() { docker "$@"; }
        update() { docker update --cpuset-cpus "$2" "$1" >/dev/null; }
        version=$(docker version --format '{{.Server.Version}}')
    else
        start_podman
        # Podman 4 asks for more open files and processes than runc may
        # set where the engine itself runs under lower limits (a
        # container): a usual soft limit for both.
        ulimit="--ulimit nofile=1024:1024 --ulimit nproc=1024:1024"
        engine() { podman_command "$@"; }
        update() { podman_command update --cpuset-cpus "$2" "$1" >/dev/null; }
        version=$("$podman" --version | sed 's/^podman version //')
        [ "$mode" != podman-crun ] || version="$version with $("$podman_runtime" --version | head -n 1)"
    fi
    tar -C "$engine_root" -c . | engine import - affinity-agent/app >/dev/null || { fail "$mode import failed"; exit 1; }
    start_agent
    # The two-phase script of two_phases, logging to the container's
    # standard output, waiting for the file go in the directory /ctl that
    # the test gives each container.
    script='pin_workers_static; echo ready; while [ ! -e /ctl/go ]; do sleep 0.1; done; pin_workers_static; echo done'
    # shellcheck disable=SC2086 # the ulimit option, or nothing
    run() { # NAME CPUS
        mkdir -p "$work/ctl-$1"
        engine run -d --name "$1" --network none --cpuset-cpus "$2" --cgroup-parent "/$parent" $ulimit \
            --security-opt "seccomp=$work/profile.json" \
            -v "$work/ctl-$1:/ctl" affinity-agent/app /bin/sh -c "$script" >"$work/run-$1.log" 2>&1
    }
    logs() { # NAME
        engine logs "$1" 2>&1
    }
    # shellcheck disable=SC2317 # called through wait_until
    logged() { # NAME LINE
        logs "$1" | grep -qx "$2"
    }
    # phase NAME MARK: the container's report up to MARK (ready or done).
    phase() {
        wait_until logged "$1" "$2" || { fail "$1 did not get to '$2'"; logs "$1" | tail -n 5; }
        logs "$1" | awk -v mark="$2" 'mark == "ready" && /^ready$/ { exit } mark == "done" && /^ready$/ { on = 1 }
            (mark == "ready" || on) && /^worker=/' >"$work/$1.$2"
        sed 's/^/  | /' "$work/$1.$2"
    }
    if ! run first "$a"; then
        sed 's/^/  | /' "$work/run-first.log"
        # crun's refusal of a cgroup layout is its own, not the agent's.
        refusal=$(grep -o 'crun: cgroups in hybrid mode not supported[^"]*' "$work/run-first.log" | head -n 1)
        [ -z "$refusal" ] || skip "$mode $version does not run here: $refusal"
        if drops_listener "$work/run-first.log"; then
            skip "$mode $version does not pass the profile's listenerPath on to the runtime (see above)"
        fi
        fail "$mode run failed"
        exit 1
    fi
    run second "$b" || { sed 's/^/  | /' "$work/run-second.log"; fail "$mode run failed"; exit 1; }
    echo "$mode $version, two containers at once, on {$a} and on {$b}:"
    phase first ready
    check_workers "$a" "$work/first.ready" || fail "not every worker of the first container is where the rule puts it in {$a}"
    phase second ready
    check_workers "$b" "$work/second.ready" || fail "not every worker of the second container is where the rule puts it in {$b}"
    echo "the first moved to {$b} while it runs ($mode update --cpuset-cpus $b):"
    if update first "$b"; then
        touch "$work/ctl-first/go"
        phase first "done"
        check_workers "$b" "$work/first.done" || fail "after the update, not every worker is where the rule puts it in {$b}"
    else
        fail "$mode update --cpuset-cpus failed"
    fi
    touch "$work/ctl-second/go"
    phase second "done"
    check_workers "$b" "$work/second.done" || fail "the second container's second run: not every worker is where the rule puts it"
    agent_alive
    ;;
esac
echo "the agent's log:"
sed 's/^/  | /' "$work/agent.log"
exit "$failed"
