#!/bin/sh
# What the container runtimes' agent costs, in one run, with runc run
# directly on containers of two CPUs: a handled pin (bench/agent_bench pin
# under the agent's profile) and a pin of another thread by its id, against
# the bare call and a pipe round trip between two processes in a container
# without a profile, with one and with
# CONTAINERS containers pinning at once; and getppid under the agent's
# profile against the same profile with sched_setaffinity allowed instead
# of handed to the agent (the same filter but for that action). Then 1, 2,
# 4 and 8 containers pinning at once, each on a CPU of its own: a pin's
# latency in each and the pins per second in all. Then fairness: a pin's
# median and longest in one container, alone and beside another container
# of CROWD threads (8000) that pins the last of them by its id all the
# time. Last, the longest a pin waits while the agent's serving process is
# killed five times (its holder starts another).
#
#   scripts/bench-agent.sh [CONTAINERS [BATCHES [CALLS]]]   (8, 21, 20000)
#
# AFFINITY_AGENT names another build of affinity-supervisor to serve the
# containers (the one of an earlier commit, to compare).
#
# Needs root, runc and jq. The CPUs are the last two this process may use,
# and for the scaling the last eight (fewer where there are not eight).
# The figures mean something only on a quiet machine: the load average is
# printed with them.
set -eu
cd "$(dirname "$0")/.."
containers=${1:-8}
batches=${2:-21}
calls=${3:-20000}
[ "$(id -u)" -eq 0 ] || { echo "runc needs root" >&2; exit 1; }

cmake --preset host >/dev/null
cmake --build --preset host --target affinity_supervisor agent_bench probe >/dev/null
supervisor=${AFFINITY_AGENT:-$PWD/build/host/supervisor/affinity-supervisor}
cpus=$(build/host/tests/probe --pick-two)
work=$(mktemp -d "$PWD/build/host/bench-agent.XXXXXX")
parent=affinity-bench-agent.$$
agent=
cleanup() {
    for name in $(runc --root "$work/runc" list -q 2>/dev/null); do
        runc --root "$work/runc" delete -f "$name" >/dev/null 2>&1
    done
    [ -z "$agent" ] || kill "$agent" 2>/dev/null
    for hierarchy in /sys/fs/cgroup /sys/fs/cgroup/*; do
        [ ! -d "$hierarchy/$parent" ] || sh scripts/end-cgroup.sh "$hierarchy/$parent"
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' HUP INT TERM

"$supervisor" --profile --socket "$work/agent.sock" >"$work/notify.json"
jq '(.syscalls[] | select(.names == ["sched_setaffinity"]) | .action) = "SCMP_ACT_ALLOW" | del(.listenerPath)' \
    "$work/notify.json" >"$work/allow.json"
echo null >"$work/none.json"
"$supervisor" --agent "$work/agent.sock" 2>"$work/agent.log" &
agent=$!
while [ ! -S "$work/agent.sock" ]; do sleep 0.05; done

# run NAME PROFILE CASE [CPUS [BATCHES CALLS]]: agent_bench CASE in a
# container of its own (on CPUS, or the two); its lines go to
# $work/NAME.out.
run() {
    dir=$work/$1
    mkdir -p "$dir/root"
    cp build/host/bench/agent_bench "$dir/root/"
    (cd "$dir" && runc spec)
    jq --arg cpus "${4:-$cpus}" --arg cgroup "/$parent/$1" --slurpfile profile "$work/$2.json" \
        --arg case "$3" --arg batches "${5:-$batches}" --arg calls "${6:-$calls}" '
        .process.args = ["/agent_bench", $case, $batches, $calls] | .process.terminal = false | .root.path = "root" |
        .linux.resources.cpu = { cpus: $cpus } | .linux.cgroupsPath = $cgroup |
        if $profile[0] == null then del(.linux.seccomp) else .linux.seccomp = $profile[0] end' \
        "$dir/config.json" >"$dir/config.new" && mv "$dir/config.new" "$dir/config.json"
    runc --root "$work/runc" run -b "$dir" "$1" >"$work/$1.out"
}
figure() { awk '{ print $2 }' "$work/$1.out"; }

run bare none pin
run pipe none pipe
run handled notify pin
run thread notify thread
i=0
many=
while [ "$i" -lt "$containers" ]; do
    run "many$i" notify pin &
    many="$many $!"
    i=$((i + 1))
done
# shellcheck disable=SC2086 # a list of pids
wait $many
run getppid-allow allow getppid
run getppid-notify notify getppid

bare=$(figure bare)
pipe=$(figure pipe)
handled=$(figure handled)
figure_many=$(cat "$work"/many*.out | awk '{ print $2 }' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
echo "CPUs {$cpus}, load average $(cut -d' ' -f1-3 /proc/loadavg), medians of $batches batches of $calls calls:"
echo "  bare pin (no profile)              $bare ns"
echo "  pipe round trip (no profile)       $pipe ns"
echo "  handled pin, 1 container           $handled ns   (bound: bare + 1.5 x pipe = $(awk -v b="$bare" -v p="$pipe" 'BEGIN { print b + 1.5 * p }') ns)"
echo "  another thread, 1 container       $(figure thread) ns"
echo "  handled pin, $containers containers at once  $figure_many ns per pin in each (median of their medians);" \
    "$(cat "$work"/many*.out | awk '{ s += 1e9 / $2 } END { printf "%.0f", s }') pins/s in all," \
    "$(awk -v h="$handled" 'BEGIN { printf "%.0f", 1e9 / h }') pins/s with one"
echo "  getppid, sched_setaffinity allowed $(figure getppid-allow) ns"
echo "  getppid, the agent's profile       $(figure getppid-notify) ns   ($(awk -v a="$(figure getppid-allow)" -v n="$(figure getppid-notify)" 'BEGIN { printf "%+.1f %%", 100 * (n - a) / a }'))"

# The scaling: N containers at once, container i on the i-th of the last
# eight CPUs.
own=$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status | tr ',' '\n' |
    awk -F- '{ last = NF > 1 ? $2 : $1; for (c = $1; c <= last; c++) print c }' | tail -n 8)
echo "  containers at once, each on a CPU of its own (ns per pin: median of their medians; pins/s in all):"
for count in 1 2 4 8; do
    [ "$count" -le "$(echo "$own" | wc -l)" ] || break
    i=0
    many=
    rm -f "$work"/scale*.out
    for cpu in $(echo "$own" | head -n "$count"); do
        run "scale$count-$i" notify pin "$cpu" &
        many="$many $!"
        i=$((i + 1))
    done
    # shellcheck disable=SC2086 # a list of pids
    wait $many
    echo "    $count: $(cat "$work"/scale$count-*.out | awk '{ print $2 }' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }') ns," \
        "$(cat "$work"/scale$count-*.out | awk '{ s += 1e9 / $2 } END { printf "%.0f", s }') pins/s"
done

# Fairness: one container on the first CPU, alone and then beside a crowd
# on the second (its threads started and pinning before the first starts);
# 5 batches of 200 pins each, which an agent that lists the crowd's threads
# for each of its pins takes minutes over.
crowd=${AFFINITY_CROWD:-8000}
first=${cpus%%,*}
second=${cpus##*,}
run fair-alone notify pin "$first" 5 200
run fair-alone-longest notify longest "$first" 5 200
run crowd notify crowd "$second" "$crowd" 1000 &
crowd_run=$!
while ! grep -q '^ready' "$work/crowd.out" 2>/dev/null; do
    kill -0 "$crowd_run" 2>/dev/null || { cat "$work/crowd.out"; echo "the crowd's container ended" >&2; exit 1; }
    sleep 0.1
done
run fair-beside notify pin "$first" 5 200
run fair-beside-longest notify longest "$first" 5 200
runc --root "$work/runc" kill crowd KILL
wait "$crowd_run" || true
crowd_pin=$(awk '$1 == "crowd" { v[++n] = $2 } END { if (n) print v[int((n + 1) / 2)]; else print "none" }' "$work/crowd.out")
echo "  fairness, a container on {$first}: alone $(figure fair-alone) ns per pin, longest $(figure fair-alone-longest) ns;" \
    "beside one of $crowd threads pinning the last by its id on {$second} ($crowd_pin ns per pin there):" \
    "$(figure fair-beside) ns, longest $(figure fair-beside-longest) ns"

# The longest wait of a pin while the serving process is killed (its pid
# is the holder's log's; without a holder, the agent has none and this
# case is skipped).
if grep -q 'serving process [0-9]* started' "$work/agent.log"; then
    run restart notify longest &
    restart=$!
    sleep 0.5
    for _ in 1 2 3 4 5; do
        serving=$(awk '/serving process [0-9]* started/ { pid = $4 } END { print pid }' "$work/agent.log")
        kill -KILL "$serving"
        sleep 0.3
    done
    wait "$restart"
    echo "  the longest pin of $((batches * calls)) while the serving process was killed 5 times: $(figure restart) ns"
fi
