#!/bin/sh
# See what the library does, in one command: programs whose worker i pins
# itself to CPU i, started on fewer CPUs than they expect, without the fix
# and with it, side by side, in the same table each time:
#   1. pin_workers under taskset, without and with libaffinity.so preloaded
#      (and, as root, the same inside a cpuset cgroup, as in a container);
#   2. a Python program and a statically linked one, which no preload
#      reaches, without and with with-affinity --supervise;
#   3. as root, pin_workers_static in a runc container of an image that is
#      not changed (a cpuset of its own), without and with the agent's
#      seccomp profile, the agent serving it.
# A case that cannot run here says what it skipped and why.
#
#   scripts/demo.sh
#
# With DEMO_BUILD set to a configured and built tree of the host preset,
# that tree is used as it is (nothing installed or built): the suite's test
# of the demo does so.
set -eu
cd "$(dirname "$0")/.."
if [ -n "${DEMO_BUILD-}" ]; then
    build=$DEMO_BUILD
else
    sh scripts/install-packages.sh demo >&2
    cmake --preset host >/dev/null
    cmake --build --preset host --target affinity pin_workers pin_workers_static probe affinity_supervisor >/dev/null
    build=$PWD/build/host
fi
library=$build/src/libaffinity.so
example=$build/examples/pin_workers
static_example=$build/tests/pin_workers_static
launcher=$build/launcher/with-affinity
supervisor=$build/supervisor/affinity-supervisor
work=$(mktemp -d)
runc_root=$work/runc
cgroup_name=affinity-demo.$$
# shellcheck disable=SC2317 # called at exit
cleanup() {
    if [ -d "$runc_root" ]; then
        for name in $(runc --root "$runc_root" list -q 2>/dev/null); do
            runc --root "$runc_root" delete -f "$name" >/dev/null 2>&1
        done
    fi
    [ -z "${agent_pid-}" ] || kill -TERM "$agent_pid" 2>/dev/null || true
    [ -z "${agent_pid-}" ] || wait "$agent_pid" 2>/dev/null || true
    for hierarchy in /sys/fs/cgroup /sys/fs/cgroup/*; do
        [ ! -d "$hierarchy/$cgroup_name" ] || sh scripts/end-cgroup.sh "$hierarchy/$cgroup_name" || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# The last two CPUs this process may use, or its only one: the tests' choice.
cpus=$("$build/tests/probe" --last-cpus 2)

# side_by_side WITHOUT WITH: one row per worker, from pin_workers' named
# fields, read by the tests' own reader of them.
# shellcheck source=tests/workers.sh
. tests/workers.sh
side_by_side() {
    printf '%-7s %-10s %-34s %s\n' worker "asks CPU" "without" "with"
    awk -v allowed=",$cpus," "$workers_field"'
        function cell(line,    cpu) {
            if (line == "") return "(no report)"
            if (line_field(line, "result") != "ok") return "error: " line_field(line, "error")
            cpu = line_field(line, "cpu")
            return "CPU " cpu (index(allowed, "," cpu ",") ? "" : ", outside {" substr(allowed, 2, length(allowed) - 2) "}")
        }
        FNR == 1 { file++ }
        /^worker=/ { i = line_field($0, "worker"); row[file, i] = $0; n = i + 1 > n ? i + 1 : n }
        END {
            for (i = 0; i < n; i++) {
                with = cell(row[2, i])
                if (line_field(row[2, i], "result") == "ok") with = with ", mask {" line_field(row[2, i], "mask") "}"
                asked = line_field(row[1, i], "asked")
                if (asked == "") asked = line_field(row[2, i], "asked")
                printf "%-7d %-10d %-34s %s\n", i, asked, cell(row[1, i]), with
            }
        }' "$1" "$2"
}
# case_header NUMBER TITLE WITHOUT WITH
case_header() {
    echo
    echo "== $1. $2"
    echo "   without: $3"
    echo "   with:    $4"
    echo
}
skipped() { # NUMBER TITLE REASON
    echo
    echo "== $1. $2: skipped: $3"
}

# A Python program of the same kind, tests/programs/python_workers.py
# --threads: worker i pins its own thread to CPU i with
# os.sched_setaffinity (a mask of 8 bytes on up to 64 CPUs, which no
# preloaded object rewrites) and reports as pin_workers does.
python_workers=tests/programs/python_workers.py

echo "This machine has $(nproc --all) CPUs. In every case below a program starts workers, and worker i"
echo "pins itself to CPU i; each is started on CPUs {$cpus} only."
# run_case NUMBER TITLE WITHOUT-TEXT WITH-TEXT NOTE: runs the functions
# without and with, as the case has defined them, their reports to $work,
# and prints the table.
run_case() {
    number=$1 title=$2 without_text=$3 with_text=$4 note=$5
    status=0
    without >"$work/without" 2>"$work/without.err" || status=$?
    with_status=0
    with >"$work/with" 2>"$work/with.err" || with_status=$?
    case_header "$number" "$title" "$without_text" "$with_text"
    side_by_side "$work/without" "$work/with"
    echo
    echo "exit status without: $status; with: $with_status"
    [ -z "$note" ] || echo "($note)"
}

without() { taskset -c "$cpus" "$example"; }
with() { taskset -c "$cpus" env LD_PRELOAD="$library" "$example"; }
run_case 1 "pin_workers, the preloaded object" "taskset -c $cpus pin_workers" \
    "taskset -c $cpus env LD_PRELOAD=libaffinity.so pin_workers" \
    "taskset only narrows the affinity: without the library a pin to an existing CPU outside it succeeds and leaves the range, and a pin to a CPU that does not exist fails"

if [ "$(id -u)" -ne 0 ]; then
    skipped 1b "pin_workers in a cpuset cgroup" "a cpuset cgroup needs root; run this as root to see it"
else
    status=0
    sh scripts/in-cpuset.sh "$cpus" true >/dev/null 2>"$work/error" || status=$?
    if [ "$status" -eq 77 ]; then
        skipped 1b "pin_workers in a cpuset cgroup" "$(sed 's/^skipped: //' "$work/error")"
    else
        without() { sh scripts/in-cpuset.sh "$cpus" "$example"; }
        with() { sh scripts/in-cpuset.sh "$cpus" env LD_PRELOAD="$library" "$example"; }
        run_case 1b "pin_workers inside a new cpuset cgroup of CPUs {$cpus}, as in a container" \
            "pin_workers" "LD_PRELOAD=libaffinity.so pin_workers" \
            "inside a cpuset the kernel refuses a pin to any CPU outside it, as in a container"
    fi
fi

# The supervisor: what no preloaded object reaches.
if ! command -v python3 >/dev/null; then
    skipped 2 "a Python program under --supervise" "python3 is not installed (Debian package python3)"
else
    without() { taskset -c "$cpus" python3 "$python_workers" --threads; }
    with() { taskset -c "$cpus" "$launcher" --supervise python3 "$python_workers" --threads; }
    run_case 2 "a Python program (os.sched_setaffinity), under the supervisor" \
        "taskset -c $cpus python3 python_workers.py --threads" \
        "taskset -c $cpus with-affinity --supervise python3 python_workers.py --threads" \
        "CPython passes a mask of 8 bytes, which libaffinity.so does not rewrite; the supervisor rewrites the system call itself"
fi
if [ ! -x "$static_example" ]; then
    skipped 3 "a static program under --supervise" "$static_example is not built (it is built with the suite's engine tests)"
else
    without() { taskset -c "$cpus" env LD_PRELOAD="$library" "$static_example"; }
    with() { taskset -c "$cpus" "$launcher" --supervise "$static_example"; }
    run_case 3 "pin_workers linked statically, under the supervisor" \
        "taskset -c $cpus env LD_PRELOAD=libaffinity.so pin_workers_static" \
        "taskset -c $cpus with-affinity --supervise pin_workers_static" \
        "a static program loads no object, so LD_PRELOAD does nothing; the supervisor needs none"
fi

# The agent: a runc container whose image is not changed.
agent_case="the agent, a runc container of an unchanged image"
why=
if [ "$(id -u)" -ne 0 ]; then
    why="runc and the agent need root; run this as root to see it"
elif ! command -v runc >/dev/null; then
    why="runc is not installed (Debian package runc)"
elif ! command -v jq >/dev/null; then
    why="jq, which writes the container's configuration here, is not installed (Debian package jq)"
elif ! grep -qw cpuset /proc/cgroups; then
    why="the kernel has no cpuset controller"
elif [ ! -x "$static_example" ]; then
    why="$static_example is not built (it is built with the suite's engine tests)"
fi
if [ -n "$why" ]; then
    skipped 4 "$agent_case" "$why"
    exit 0
fi
# The image: pin_workers_static alone, as it is. The bundle's configuration
# is the template runc itself writes, with the container's cpuset {$cpus}, and once
# with the profile that affinity-supervisor --profile --oci writes.
bundle=$work/bundle
mkdir -p "$bundle/rootfs"
cp "$static_example" "$bundle/rootfs/pin_workers_static"
socket=$work/agent.sock
"$supervisor" --profile --oci --socket "$socket" >"$work/profile.json"
(cd "$bundle" && runc spec)
jq --arg cpus "$cpus" --arg cgroup "/$cgroup_name/container" '
    .process.args = ["/pin_workers_static"] | .process.terminal = false |
    .linux.resources.cpu = { cpus: $cpus } | .linux.cgroupsPath = $cgroup' "$bundle/config.json" >"$work/without.json"
jq --slurpfile profile "$work/profile.json" '.linux.seccomp = $profile[0]' "$work/without.json" >"$work/with.json"
"$supervisor" --agent "$socket" 2>"$work/agent.log" &
agent_pid=$!
tries=0
while [ ! -S "$socket" ] && [ "$tries" -lt 100 ]; do
    sleep 0.05
    tries=$((tries + 1))
done
container() { # without|with
    cp "$work/$1.json" "$bundle/config.json"
    runc --root "$runc_root" run -b "$bundle" "affinity-demo-$$-$1"
}
without() { container without; }
with() { container with; }
run_case 4 "the agent: pin_workers_static in a runc container of cpuset {$cpus}, its image unchanged" \
    "runc run (runc's own configuration)" "runc run, with linux.seccomp = affinity-supervisor --profile --oci, the agent serving it" \
    "in a container's cpuset the kernel refuses a pin outside it; the agent rewrites each pin of the container's threads into it"
