#!/bin/sh
# The Slurm plugin's CPU view, on the cluster of slurm_cluster.sh, from the
# installed tree: with view=yes in its plugstack.conf line, a task of two
# CPUs (srun -c 2) reads its own CPUs, by their own numbers, in online,
# /proc/cpuinfo, /proc/stat and sysconf (tests/view_reader.cpp), under
# preload and with --cpu-remap=off,view; --cpu-remap=preload,noview turns it
# off for a step (the task sees the machine's CPUs), and
# --cpu-remap=preload,bogus is refused.
#
#   slurm_view_test.sh CMAKE BUILD_DIR READER PROBE
#
# Needs what slurm_cluster.sh needs; skipped (77) with the reason otherwise,
# and where the plugin was not built (no SPANK header).
cmake=$1
build=$2
reader=$3
probe_program=$4
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/slurm_cluster.sh"

cluster_check
! grep -q '^AFFINITY_SPANK_INCLUDE_DIR:PATH=.*NOTFOUND' "$build/CMakeCache.txt" ||
    skip "spank_affinity.so was not built: no slurm/spank.h (Debian package libslurm-dev)"
cluster_work sv
DESTDIR=$work/root "$cmake" --install "$build" --prefix /usr >/dev/null || fail_now "cmake --install failed"
plugin=$(echo "$work"/root/usr/lib/*/affinity/spank_affinity.so)
[ -f "$plugin" ] || fail_now "cmake --install put no spank_affinity.so in lib/<multiarch>/affinity"
echo "required $plugin default=preload view=yes" >"$work/plugstack.conf"
echo "plugstack.conf:"
sed 's/^/  | /' "$work/plugstack.conf"
cp "$reader" "$work/view_reader"

cluster_start "PlugStackConfig=$work/plugstack.conf" || exit 1

# step WITH|WITHOUT [SRUN_OPTION...]: one task of two CPUs that prints its
# allowed CPUs and the node's online and present as the shell reads them
# (through the view where the task has it), then the reader's lines, judged:
# with the view every file and count shows the task's CPUs; without it the
# node's files and glibc's count, and more CPUs than the task's.
# shellcheck disable=SC2016 # expanded by the task's shell
task='echo "allowed=$(sed -n "s/^Cpus_allowed_list:[[:space:]]*//p" /proc/self/status)"
echo "node_online=$(cat /sys/devices/system/cpu/online)"
echo "node_present=$(cat /sys/devices/system/cpu/present)"
echo "node_count=$(getconf _NPROCESSORS_ONLN)"
exec "$0"'
step() {
    how=$1
    shift
    echo "srun -n 1 -c 2 $*:"
    in_cluster srun -n 1 -c 2 "$@" sh -c "$task" "$work/view_reader" >"$work/srun.out" 2>&1 ||
        fail "srun $*: $(head -n 3 "$work/srun.out")"
    allowed=$(sed -n 's/^allowed=//p' "$work/srun.out")
    [ "$(expand "$allowed" | wc -l)" -eq 2 ] || fail "srun $*: the task's CPUs are {$allowed}, not two"
    for key in online present cpuinfo stat sysconf_onln get_nprocs; do
        got=$(sed -n "s/^$key=//p" "$work/srun.out")
        case "$how:$key" in
        with:sysconf_onln | with:get_nprocs) want=2 ;;
        with:*) want=$allowed ;;
        *:sysconf_onln | *:get_nprocs) want=$(sed -n 's/^node_count=//p' "$work/srun.out") ;;
        *:online | *:present) want=$(sed -n "s/^node_$key=//p" "$work/srun.out") ;;
        *) want="" ;;
        esac
        echo "  $key: $got"
        if [ -n "$want" ]; then
            [ "$got" = "$want" ] || fail "srun $*: $key is '$got', not '$want'"
        fi
    done
    if [ "$how" = without ]; then
        for key in online cpuinfo stat; do
            [ "$(expand "$(sed -n "s/^$key=//p" "$work/srun.out")" | wc -l)" -gt 2 ] ||
                fail "srun $*: without the view $key shows no more than the task's CPUs: the test shows nothing"
        done
    fi
}

step with
step with --cpu-remap=off,view
step without --cpu-remap=preload,noview
echo "srun --cpu-remap=preload,bogus:"
if in_cluster srun -n 1 -c 2 --cpu-remap=preload,bogus true >"$work/srun.out" 2>&1; then
    fail "srun took --cpu-remap=preload,bogus"
fi
sed 's/^/  | /' "$work/srun.out" | head -n 3
grep -qF "affinity: --cpu-remap=preload,bogus: the mode is off, preload, threads or supervise, optionally followed by ,view or ,noview" "$work/srun.out" ||
    fail "--cpu-remap=preload,bogus: the output does not say why"
[ "$failed" -ne 0 ] || echo "slurm_view_test.sh: all checks passed"
exit "$failed"
