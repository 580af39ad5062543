#!/bin/sh
# What the libraries cost per call, against the C library alone.
#
#   scripts/bench.sh [ROUNDS]     (default 5)
#
# Everything runs under an affinity of one CPU (the highest below 64 this
# process may use), which is then the allowed set on both architectures.
# 1. Time: affinity_bench runs without a library, with libaffinity.so and
#    with libaffinity-threads.so, in turn, ROUNDS times; each round's time of
#    a library path is divided by that round's time of the same call without
#    the library (direct, thread_direct, attr_direct or spawn_direct).
# 2. Instructions executed inside the library per call, on each path:
#    valgrind's callgrind on this machine, and qemu's execution log for the
#    AArch64 build (valgrind cannot run under qemu-user).
# 3. Peak resident size of a host making 100000 calls, with and without it.
set -eu
cd "$(dirname "$0")/.."
rounds=${1:-5}
calls=10000

cmake --preset host >/dev/null
cmake --build --preset host --target affinity affinity_threads affinity_bench call_paths >/dev/null
objects=$PWD/build/host/src
bench=$PWD/build/host/bench/affinity_bench
paths=$PWD/build/host/bench/call_paths
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The highest CPU below 64 this process may use (the pass-through case's
# 8-byte mask must hold it); the first is often busy with interrupts.
cpu=$(sh scripts/last-cpus.sh 1024 | tr ',' '\n' | awk '$1 < 64' | tail -n 1)
if [ -z "$cpu" ]; then
    echo "needs a CPU below 64 in this process's affinity" >&2
    exit 1
fi

# The library each path runs with (none for the direct calls).
object_for() {
    case "$1" in
    *direct) echo "" ;;
    thread_* | attr_* | spawn_*) echo "$objects/libaffinity-threads.so" ;;
    *) echo "$objects/libaffinity.so" ;;
    esac
}
# The direct call each path is measured against.
baseline_of() {
    case "$1" in
    thread_*) echo thread_direct ;;
    attr_*) echo attr_direct ;;
    spawn_*) echo spawn_direct ;;
    *) echo direct ;;
    esac
}

echo "== time per call, $rounds rounds, pinned to CPU $cpu ($(nproc) CPUs available)"
measure() { # NAME PRELOAD FILTER
    taskset -c "$cpu" env ${2:+LD_PRELOAD="$2"} "$bench" --benchmark_format=csv --benchmark_min_warmup_time=0.2 \
        --benchmark_filter="$3" 2>/dev/null >"$work/$1.$round.csv"
}
round=1
while [ "$round" -le "$rounds" ]; do
    measure none "" 'direct'
    measure sched "$objects/libaffinity.so" '^(pass_through|intersection|substitute)/'
    measure threads "$objects/libaffinity-threads.so" '^(thread|attr|spawn)_(intersection|substitute)/'
    round=$((round + 1))
done
# Lines of "case threads round ns", then each round's ratio to its baseline.
for f in "$work"/*.csv; do
    r=${f%.csv}
    r=${r##*.}
    awk -F, -v r="$r" '/real_time\/threads:/ { gsub(/"/, "", $1); split($1, n, "/"); t = n[3]; sub("threads:", "", t); print n[1], t, r, $3 }' "$f"
done >"$work/times"
while read -r path threads r ns; do
    echo "$path $threads $r $ns $(baseline_of "$path")"
done <"$work/times" |
    awk 'NR == FNR { base[$1 " " $2 " " $3] = $4; next }
         { k = $5 " " $2 " " $3; if (k in base) print $1, $2, $4 / base[k], $4 }' "$work/times" - |
    sort -k1,1 -k2,2n -k3,3g >"$work/ratios"
printf '%-20s %7s %14s %16s %12s\n' path threads "median ratio" "min..max" "median ns"
awk '{ k = $1 " " $2; n[k]++; r[k, n[k]] = $3; ns[k, n[k]] = $4; if (!(k in seen)) { seen[k] = 1; order[++m] = k } }
     END { for (i = 1; i <= m; i++) { k = order[i]; c = n[k]; split(k, f, " ");
             mid = int((c + 1) / 2); lo = r[k, 1]; hi = r[k, c];
             for (a = 1; a <= c; a++) v[a] = ns[k, a];
             for (a = 1; a <= c; a++) for (b = a + 1; b <= c; b++) if (v[b] < v[a]) { t = v[a]; v[a] = v[b]; v[b] = t }
             printf "%-20s %7d %14.3f %7.3f..%-7.3f %12.0f\n", f[1], f[2], r[k, mid], lo, hi, v[mid] } }' "$work/ratios"

# Instructions inside the library per call: (count with N calls - count
# with none) / N, so start-up and the constructor cancel out. Lines of code
# inlined from a header name no object, only the function they landed in.
count_callgrind() {
    taskset -c "$cpu" valgrind --tool=callgrind --trace-children=yes \
        --callgrind-out-file="$work/cg.$1.$2.%p" \
        env LD_PRELOAD="$(object_for "$1")" "$paths" "$1" "$2" >/dev/null 2>&1
    callgrind_annotate --inclusive=no "$work"/cg."$1"."$2".* 2>/dev/null |
        awk '/libaffinity[-a-z]*\.so\]$/ || /:(sched_setaffinity|pthread_setaffinity_np|pthread_attr_setaffinity_np)$/ {
                 gsub(",", "", $1); s += $1 } END { print s + 0 }'
}
count_qemu() {
    arm_object=$arm_objects/$(basename "$(object_for "$1")")
    taskset -c "$cpu" qemu-aarch64 -L /usr/aarch64-linux-gnu -singlestep -d exec,nochain -D "$work/qemu.log" \
        -E LD_PRELOAD="$arm_object" "$arm_paths" "$1" "$2" >"$work/qemu.out"
    range=$(sed -n 's/^library=//p' "$work/qemu.out")
    awk -v lo="$(printf '%016x' "0x${range%-*}")" -v hi="$(printf '%016x' "0x${range#*-}")" \
        '/^Trace/ { split($4, f, "/"); if (f[2] >= lo && f[2] < hi) s++ } END { print s + 0 }' "$work/qemu.log"
}
echo
echo "== instructions inside the library per call, allowed set {$cpu} (one CPU) on both"
printf '%-20s %8s %8s\n' path x86-64 aarch64
arm_objects=$PWD/build/aarch64/src
arm_paths=$PWD/build/aarch64/bench/call_paths
have_arm=no
if command -v qemu-aarch64 >/dev/null && cmake --preset aarch64 >/dev/null 2>&1 &&
    cmake --build --preset aarch64 --target affinity affinity_threads call_paths >/dev/null 2>&1; then
    have_arm=yes
fi
for path in pass_through intersection substitute thread_intersection thread_substitute attr_intersection \
    attr_substitute; do
    x86="-"
    if command -v valgrind >/dev/null; then
        x86=$((($(count_callgrind "$path" "$calls") - $(count_callgrind "$path" 0)) / calls))
    fi
    arm="-"
    if [ "$have_arm" = yes ]; then
        arm=$((($(count_qemu "$path" "$calls") - $(count_qemu "$path" 0)) / calls))
    fi
    printf '%-20s %8s %8s\n' "$path" "$x86" "$arm"
done

echo
echo "== peak resident size of a host making 100000 rewritten calls"
without=$(taskset -c "$cpu" "$paths" intersection 100000 | sed -n 's/^peak_rss_kb=//p')
with=$(taskset -c "$cpu" env LD_PRELOAD="$objects/libaffinity.so" "$paths" intersection 100000 |
    sed -n 's/^peak_rss_kb=//p')
echo "without the library: $without kB; with it: $with kB"
