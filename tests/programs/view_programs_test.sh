#!/bin/sh
# Real programs under the CPU view (libaffinity-view.so, preloaded alone, or
# the view's file system for a static program):
# started with two CPUs {a, b}, each sizes itself for two CPUs, while
# without the view it sizes itself for every CPU the kernel shows.
#
#   view_programs_test.sh --taskset|--cpuset PROGRAM object LIBRARY PROBE PACKAGES KIND
#
# (see common.sh), KIND saying what is counted:
#   onnx    ONNX Runtime's default intra-op pool (npm's onnxruntime-node,
#           installed by the test into its scratch directory; PROGRAM is
#           node), for a MatMul model the test makes with python3-onnx: with
#           the view the threads a session starts are those it starts with
#           intraOpNumThreads 2, and no pin fails, where without it the pool
#           is larger and, in a cpuset, its pins outside {a, b} fail
#   nginx   worker_processes auto: the workers nginx starts
#   python  os.cpu_count()
#   lscpu   its CPU(s) and On-line CPU(s) list lines
#   static  a statically linked program (tests/view_reader.cpp) that reads
#           online with its own openat system call, and the static C
#           library's counts, under the view's file system (LIBRARY is
#           affinity-view-fs, which runs it); skipped where the user may
#           not mount it
# Exits 77 on a machine of two CPUs or fewer (two would be all of it), and
# for onnx where npm cannot install the package (no network).
here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd -P)
kind=${7-}
# shellcheck source=tests/programs/common.sh
. "$here/common.sh"

online=$(cat /sys/devices/system/cpu/online)
machine=$(echo "$online" | tr ',' '\n' | awk -F- '{ n += ($2 == "" ? 1 : $2 - $1 + 1) } END { print n + 0 }')
[ "$machine" -gt 2 ] || skip "this machine has $machine CPUs: a view of two would be all of them"

# run WITH|WITHOUT COMMAND...: runs COMMAND under {a, b} to its end, its
# output in $work/out.
run() {
    start "$@"
    wait "$last_started"
    stop
}

# expect WHAT GOT WANT
expect() {
    echo "  $1: $2"
    [ "$2" = "$3" ] || fail "$1: '$2', not '$3'"
}

case "$kind" in
python)
    for how in without with; do
        run "$how" "$program" -c 'import os; print(os.cpu_count())'
        want=2
        [ "$how" = with ] || want=$machine
        expect "os.cpu_count() $how the view" "$(cat "$work/out")" "$want"
    done
    ;;
lscpu)
    for how in without with; do
        run "$how" env LC_ALL=C "$program"
        count=$(sed -n 's/^CPU(s):[[:space:]]*//p' "$work/out")
        list=$(sed -n 's/^On-line CPU(s) list:[[:space:]]*//p' "$work/out")
        if [ "$how" = with ]; then
            expect "CPU(s) with the view" "$count" 2
            case "$list" in
            "$a,$b" | "$a-$b") echo "  On-line CPU(s) list with the view: $list" ;;
            *) fail "On-line CPU(s) list with the view: '$list', not {$a, $b}" ;;
            esac
        else
            expect "CPU(s) without the view" "$count" "$machine"
        fi
    done
    ;;
nginx)
    for how in without with; do
        want=2
        [ "$how" = with ] || want=$machine
        port=$("$probe" --free-port)
        rm -rf "$work/nginx" && mkdir -p "$work/nginx"
        nginx_config "$port" "$work/nginx" "$work/nginx/error.log" |
            sed -e 's/^worker_processes .*/worker_processes auto;/' -e '/^worker_cpu_affinity/d' >"$work/nginx/nginx.conf"
        start "$how" "$program" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf"
        if ! wait_until "$probe" "$port" 'GET / HTTP/1.0\r\n\r\n'; then
            gave_up "nginx did not answer $how the view" "$work/nginx/error.log"
            continue
        fi
        master=$(cat "$work/nginx/nginx.pid")
        # The master starts every worker before any of them can answer:
        # the count is final by now.
        expect "nginx's workers $how the view" "$(children "$master" | wc -l)" "$want"
        kill -QUIT "$master"
        wait_until exited "$master"
        stop
    done
    ;;
onnx)
    python=/usr/bin/python3
    "$python" -c 'import onnx' 2>/dev/null || skip "python3-onnx is not installed (Debian package python3-onnx)"
    command -v npm >/dev/null || skip "npm is not installed (Debian package npm)"
    "$python" "$here/matmul_model.py" "$work/model.onnx" 256 || fail_now "cannot make the model"
    # The package ships its own prebuilt libonnxruntime.so; its install
    # scripts (which would download more) are not run.
    if ! npm install --prefix "$work/npm" --ignore-scripts --no-audit --no-fund --loglevel=error \
        onnxruntime-node >"$work/npm.log" 2>&1; then
        skip "npm cannot install onnxruntime-node (no network?): $(tail -n 1 "$work/npm.log")"
    fi
    # The threads a session starts when it is created: its intra-op pool and
    # whatever else the runtime starts then.
    cat >"$work/pool.js" <<'SCRIPT'
const fs = require('fs');
const ort = require(process.argv[2]);
const tasks = () => fs.readdirSync('/proc/self/task').length;
(async () => {
  const options = process.argv[4] ? { intraOpNumThreads: Number(process.argv[4]) } : {};
  const before = tasks();
  const session = await ort.InferenceSession.create(process.argv[3], options);
  const pool = tasks() - before;
  const input = new ort.Tensor('float32', new Float32Array(256 * 256).fill(1), [256, 256]);
  await session.run({ a: input, b: input });
  console.log(`pool=${pool}`);
})();
SCRIPT
    module=$work/npm/node_modules/onnxruntime-node
    # The pool as ONNX Runtime makes it when told the count by hand.
    run without "$program" "$work/pool.js" "$module" "$work/model.onnx" 2
    by_hand=$(sed -n 's/^pool=//p' "$work/out")
    [ -n "$by_hand" ] || fail_now "ONNX Runtime made no session: $(cat "$work/out")"
    echo "  ONNX Runtime's threads with intraOpNumThreads 2: $by_hand"
    for how in without with; do
        run "$how" "$program" "$work/pool.js" "$module" "$work/model.onnx"
        pool=$(sed -n 's/^pool=//p' "$work/out")
        failures=$(grep -c 'pthread_setaffinity_np failed' "$work/out")
        echo "  ONNX Runtime's threads $how the view: ${pool:-none}, $failures failed pins"
        if [ "$how" = with ]; then
            expect "the default pool with the view, against intraOpNumThreads 2" "$pool" "$by_hand"
            [ "$failures" -eq 0 ] || fail "with the view $failures of the pool's pins failed: $(grep -m1 'failed' "$work/out")"
        else
            { [ -n "$pool" ] && [ "$pool" -gt "$by_hand" ]; } ||
                fail "the default pool without the view has ${pool:-no} threads: the test shows nothing"
            # In a cpuset the kernel refuses its pins to the CPUs outside.
            [ "$mode" != cpuset ] || [ "$failures" -gt 0 ] || fail "without the view no pin failed in the cpuset"
        fi
    done
    ;;
static)
    if [ "$b" -eq $((a + 1)) ]; then
        pair=$a-$b
    else
        pair=$a,$b
    fi
    for how in without with; do
        if [ "$how" = with ]; then
            run without "$library" "$program"
        else
            run without "$program"
        fi
        if [ "$how" = with ] && grep -q 'runs without the file system view' "$work/out"; then
            [ "$(id -u)" -ne 0 ] || fail_now "affinity-view-fs failed as root: $(cat "$work/out")"
            skip "the view's file system cannot be mounted by $(id -un) here: $(head -n 1 "$work/out")"
        fi
        for key in online_syscall online pinned_online cpuinfo stat sysconf_onln get_nprocs; do
            got=$(sed -n "s/^$key=//p" "$work/out")
            case "$how:$key" in
            with:sysconf_onln | with:get_nprocs) want=2 ;;
            with:*) want=$pair ;;
            *:sysconf_onln | *:get_nprocs) want=$machine ;;
            *) want=$online ;;
            esac
            expect "$key $how the view" "$got" "$want"
        done
    done
    ;;
*)
    echo "usage: $0 --taskset|--cpuset PROGRAM object LIBRARY PROBE PACKAGES onnx|nginx|python|lscpu|static" >&2
    exit 2
    ;;
esac
finish
