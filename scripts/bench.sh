#!/bin/sh
# What the library costs per call, against the C library alone.
#
#   scripts/bench.sh [ROUNDS]     (default 5)
#
# 1. Time: affinity_bench runs with the library and without it, alternately,
#    ROUNDS times each, all under an affinity of one CPU; each round's time of
#    a library path is divided by that round's direct time.
# 2. Instructions executed inside libaffinity.so per call, on each path:
#    valgrind's callgrind on this machine, and qemu's execution log for the
#    AArch64 build (valgrind cannot run under qemu-user).
# 3. Peak resident size of a host making 100000 calls, with and without it.
set -eu
cd "$(dirname "$0")/.."
rounds=${1:-5}
calls=10000

cmake --preset host >/dev/null
cmake --build --preset host --target affinity affinity_bench call_paths >/dev/null
library=$PWD/build/host/src/libaffinity.so
bench=$PWD/build/host/bench/affinity_bench
paths=$PWD/build/host/bench/call_paths
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The first CPU this process may use; the pass-through case needs it below 64.
cpu=$(taskset -cp $$ | sed 's/.*: //; s/[-,].*//')
if [ "$cpu" -ge 64 ]; then
    echo "needs a CPU below 64 in this process's affinity" >&2
    exit 1
fi

echo "== time per call, $rounds rounds, pinned to CPU $cpu ($(nproc) CPUs available)"
round=1
while [ "$round" -le "$rounds" ]; do
    taskset -c "$cpu" env LD_PRELOAD="$library" "$bench" --benchmark_format=csv \
        --benchmark_filter='pass_through|intersection|substitute' 2>/dev/null >"$work/with.$round.csv"
    taskset -c "$cpu" "$bench" --benchmark_format=csv --benchmark_filter=direct \
        2>/dev/null >"$work/without.$round.csv"
    round=$((round + 1))
done
# Lines of "case threads round ns", then ratios against direct per round.
for f in "$work"/with.*.csv "$work"/without.*.csv; do
    r=${f%.csv}; r=${r##*.}
    awk -F, -v r="$r" '/real_time\/threads:/ { gsub(/"/, "", $1); split($1, n, "/"); t = n[3]; sub("threads:", "", t); print n[1], t, r, $3 }' "$f"
done >"$work/times"
awk '$1 == "direct" { d[$2 " " $3] = $4 } { all[NR] = $0 }
     END { for (i = 1; i <= NR; i++) { split(all[i], f, " "); k = f[2] " " f[3];
             if (k in d) print f[1], f[2], f[4] / d[k], f[4] } }' "$work/times" |
    sort -k1,1 -k2,2n -k3,3g >"$work/ratios"
printf '%-13s %7s %14s %16s %12s\n' path threads "median ratio" "min..max" "median ns"
awk '{ k = $1 " " $2; n[k]++; r[k, n[k]] = $3; ns[k, n[k]] = $4; if (!(k in seen)) { seen[k] = 1; order[++m] = k } }
     END { for (i = 1; i <= m; i++) { k = order[i]; c = n[k]; split(k, f, " ");
             mid = int((c + 1) / 2); lo = r[k, 1]; hi = r[k, c];
             # ns values are not sorted; take the median of their own order
             for (a = 1; a <= c; a++) v[a] = ns[k, a];
             for (a = 1; a <= c; a++) for (b = a + 1; b <= c; b++) if (v[b] < v[a]) { t = v[a]; v[a] = v[b]; v[b] = t }
             printf "%-13s %7d %14.3f %7.3f..%-7.3f %12.0f\n", f[1], f[2], r[k, mid], lo, hi, v[mid] } }' "$work/ratios"

# Instructions inside libaffinity.so per call: (count with N calls - count
# with none) / N, so start-up and the constructor cancel out.
count_callgrind() {
    taskset -c "$cpu" valgrind --tool=callgrind --trace-children=yes \
        --callgrind-out-file="$work/cg.$1.$2.%p" \
        env LD_PRELOAD="$library" "$paths" "$1" "$2" >/dev/null 2>&1
    callgrind_annotate --inclusive=no "$work"/cg."$1"."$2".* 2>/dev/null |
        awk '/libaffinity\.so\]/ { gsub(",", "", $1); s += $1 } END { print s + 0 }'
}
count_qemu() {
    qemu-aarch64 -L /usr/aarch64-linux-gnu -singlestep -d exec,nochain -D "$work/qemu.log" \
        -E LD_PRELOAD="$arm_library" "$arm_paths" "$1" "$2" >"$work/qemu.out"
    range=$(sed -n 's/^library=//p' "$work/qemu.out")
    awk -v lo="$(printf '%016x' "0x${range%-*}")" -v hi="$(printf '%016x' "0x${range#*-}")" \
        '/^Trace/ { split($4, f, "/"); if (f[2] >= lo && f[2] < hi) s++ } END { print s + 0 }' "$work/qemu.log"
}
echo
echo "== instructions inside libaffinity.so per call"
printf '%-13s %8s %8s\n' path x86-64 aarch64
arm_library=$PWD/build/aarch64/src/libaffinity.so
arm_paths=$PWD/build/aarch64/bench/call_paths
have_arm=no
if command -v qemu-aarch64 >/dev/null && cmake --preset aarch64 >/dev/null 2>&1 &&
    cmake --build --preset aarch64 --target affinity call_paths >/dev/null 2>&1; then
    have_arm=yes
fi
for path in pass_through intersection substitute; do
    x86="-"
    if command -v valgrind >/dev/null; then
        x86=$(( ($(count_callgrind "$path" "$calls") - $(count_callgrind "$path" 0)) / calls ))
    fi
    arm="-"
    if [ "$have_arm" = yes ]; then
        arm=$(( ($(count_qemu "$path" "$calls") - $(count_qemu "$path" 0)) / calls ))
    fi
    printf '%-13s %8s %8s\n' "$path" "$x86" "$arm"
done

echo
echo "== peak resident size of a host making 100000 rewritten calls"
without=$(taskset -c "$cpu" "$paths" intersection 100000 | sed -n 's/^peak_rss_kb=//p')
with=$(taskset -c "$cpu" env LD_PRELOAD="$library" "$paths" intersection 100000 | sed -n 's/^peak_rss_kb=//p')
echo "without the library: $without kB; with it: $with kB"
