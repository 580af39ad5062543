#!/bin/sh
# What the CPU view costs and what it gains, in one run (docs/performance.md,
# "The CPU view").
#
#   scripts/bench-view.sh [ROUNDS]     (default 5)
#
# 1. Calls, under one CPU (the last this process may use): view_bench
#    without the view, with libaffinity-view.so preloaded and under
#    affinity-view-fs, in turn, ROUNDS times; each round's time of a case by
#    a route is divided by that round's time without the view, and the
#    median of the ratios printed.
# 2. ONNX Runtime (npm's onnxruntime-node, installed into a scratch
#    directory; a 256 x 256 MatMul model made with python3-onnx), as root in
#    a cpuset of the last two CPUs: its default pool with the view, against
#    intraOpNumThreads 2 and against its default pool without the view, in
#    turn, ROUNDS times; the median of each round's ratio to the time with
#    intraOpNumThreads 2. Left out, saying why, where there is no root,
#    npm cannot install the package or python3-onnx is missing.
set -eu
cd "$(dirname "$0")/.."
rounds=${1:-5}
cmake --preset host >/dev/null
cmake --build --preset host --target affinity_view affinity_view_fs view_bench probe >/dev/null
view=$PWD/build/host/view/libaffinity-view.so
view_fs=$PWD/build/host/view/affinity-view-fs
bench=$PWD/build/host/bench/view_bench
probe=$PWD/build/host/tests/probe
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

cpu=$("$probe" --last-cpus 1)
echo "== calls, under CPU $cpu, $rounds rounds (ns per call, ratio to no view)"
round=1
while [ "$round" -le "$rounds" ]; do
    taskset -c "$cpu" "$bench" 20000 >"$work/none.$round"
    taskset -c "$cpu" env LD_PRELOAD="$view" "$bench" 20000 >"$work/preload.$round"
    taskset -c "$cpu" "$view_fs" "$bench" 2000 >"$work/fs.$round"
    round=$((round + 1))
done
printf '%-16s %10s %10s %8s %10s %8s\n' case none preload ratio fs ratio
for case in open_regular open_possible open_self_stat open_online sysconf setaffinity; do
    line=$case
    base=$(cat "$work"/none.* | awk -v c="$case" '$1 == c { print $2 }' | median)
    line="$line $base"
    for route in preload fs; do
        ns=$(cat "$work/$route".* | awk -v c="$case" '$1 == c { print $2 }' | median)
        ratio=$(for round in $(seq "$rounds"); do
            paste "$work/none.$round" "$work/$route.$round" | awk -v c="$case" '$1 == c { print $4 / $2 }'
        done | median)
        line="$line $ns $ratio"
    done
    # shellcheck disable=SC2086 # the fields of the line
    printf '%-16s %10.0f %10.0f %8.3f %10.0f %8.3f\n' $line
done

echo "== ONNX Runtime in a cpuset of two CPUs"
if [ "$(id -u)" -ne 0 ]; then
    echo "left out: a cpuset needs root"
    exit 0
fi
if ! /usr/bin/python3 bench/../tests/programs/matmul_model.py "$work/model.onnx" 256 2>/dev/null; then
    echo "left out: python3-onnx is not installed"
    exit 0
fi
if ! npm install --prefix "$work/npm" --ignore-scripts --no-audit --no-fund --loglevel=error \
    onnxruntime-node >"$work/npm.log" 2>&1; then
    echo "left out: npm cannot install onnxruntime-node: $(tail -n 1 "$work/npm.log")"
    exit 0
fi
module=$work/npm/node_modules/onnxruntime-node
two=$("$probe" --pick-two)
echo "cpuset {$two}, $rounds rounds (us per run; ratio to intraOpNumThreads 2)"
round=1
while [ "$round" -le "$rounds" ]; do
    sh scripts/in-cpuset.sh "$two" node bench/onnx_pool.js "$module" "$work/model.onnx" 2 >"$work/hand.$round"
    sh scripts/in-cpuset.sh "$two" env LD_PRELOAD="$view" node bench/onnx_pool.js "$module" "$work/model.onnx" \
        >"$work/view.$round"
    sh scripts/in-cpuset.sh "$two" node bench/onnx_pool.js "$module" "$work/model.onnx" >"$work/default.$round" 2>/dev/null
    round=$((round + 1))
done
for how in hand view default; do
    us=$(cat "$work/$how".* | sed -n 's/.*us_per_run=//p' | median)
    threads=$(cat "$work/$how".* | sed -n 's/^threads=\([0-9]*\) .*/\1/p' | median)
    ratio=$(for round in $(seq "$rounds"); do
        h=$(sed -n 's/.*us_per_run=//p' "$work/hand.$round")
        o=$(sed -n 's/.*us_per_run=//p' "$work/$how.$round")
        echo "$o $h" | awk '{ print $1 / $2 }'
    done | median)
    range=$(cat "$work/$how".* | sed -n 's/.*us_per_run=//p' | sort -g | sed -n '1p;$p' | tr '\n' ' ')
    case "$how" in
    hand) what="intraOpNumThreads 2, no view" ;;
    view) what="default pool, with the view" ;;
    *) what="default pool, no view" ;;
    esac
    printf '%-32s threads %3s  us/run %6s (%s)  ratio %.2f\n' "$what" "$threads" "$us" "$range" "$ratio"
done
