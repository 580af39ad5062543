#!/bin/sh
# The CPU view in a container, its image unchanged: a static reader
# (tests/view_reader.cpp) run with a cpuset of two CPUs {a, b}. With the
# files of affinity-view-fs --serve, which the host serves, bound over
# online, present, /proc/cpuinfo and /proc/stat as mounts of the
# container's configuration, the reader sees {a, b} by each of its routes,
# its own openat system call included; without them it sees what the
# kernel shows.
#
#   view_runc_test.sh [--MODE] VIEW_FS READER PROBE
#   view_runc_test.sh --modes   (prints the modes)
#
#   --runc    runc run directly, a busybox bundle whose config.json has
#             the mounts (the default)
#   --docker  a Docker daemon of the test's own (docker.sh), an imported
#             image holding the reader, docker run --cpuset-cpus with
#             -v DIR/online:/sys/devices/system/cpu/online:ro and the others
#
# Exits 77 without root, the engine, busybox or more than two CPUs.
set -u
# The modes, the script's one list of them (--modes prints it, for the
# suite's check that each is registered: engines.modes); the first is the
# default.
modes="runc docker"
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/modes.sh"
mode=${modes%% *}
for one in $modes; do
    if [ "${1-}" = "--$one" ]; then
        mode=$one
        shift
        break
    fi
done
view_fs=$1
reader=$2
probe=$3
if [ "$mode" = docker ]; then
    probe_program=$probe
    # shellcheck source-path=SCRIPTDIR
    . "$(dirname "$0")/common.sh"
    # shellcheck source=tests/engines/docker.sh
    . "$here/docker.sh"
    docker_need
else
    here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd -P)
    # shellcheck source=tests/lib.sh
    . "$here/../lib.sh"
    [ "$(id -u)" -eq 0 ] || skip "runc needs root here"
    runc=$(command -v runc) || skip "runc is not installed (Debian package runc)"
    busybox=$(command -v busybox) || skip "busybox is not installed (Debian package busybox)"
fi
[ -x "$view_fs" ] || skip "affinity-view-fs is not built (Debian package libfuse3-dev)"
online=$(cat /sys/devices/system/cpu/online)
view_pick_two "$probe"

if [ "$mode" = docker ]; then
    docker_start
fi
work=$(mktemp -d "$PWD/view-$mode.XXXXXX") || exit 1
name=affinity-view-test.$$
server=""
# shellcheck disable=SC2317 # run when the test ends
cleanup() {
    if [ "$mode" = docker ]; then
        docker rm -f "$name" >/dev/null 2>&1
    else
        "$runc" delete -f "$name" >/dev/null 2>&1
    fi
    if [ -n "$server" ]; then
        kill -TERM "$server" 2>/dev/null
        wait "$server" 2>/dev/null
    fi
    if mountpoint -q "$work/view" 2>/dev/null; then
        fail "affinity-view-fs left its file system mounted at $work/view"
        umount -l "$work/view"
    fi
    rm -rf "$work"
}
when_finished cleanup

mkdir -p "$work/view"
if [ "$mode" = docker ]; then
    docker_root
    docker_root_add "$reader" /usr/local/bin/reader
    docker_import affinity-view-reader
else
    mkdir -p "$work/bundle/rootfs/bin" "$work/bundle/rootfs/proc" "$work/bundle/rootfs/sys" \
        "$work/bundle/rootfs/dev" "$work/bundle/rootfs/tmp"
    cp "$busybox" "$work/bundle/rootfs/bin/busybox"
    ln -s busybox "$work/bundle/rootfs/bin/sh"
    cp "$reader" "$work/bundle/rootfs/bin/reader"
fi
"$view_fs" --serve "$work/view" >"$work/server.log" 2>&1 &
server=$!
wait_until test -f "$work/view/online" || fail_now "affinity-view-fs did not serve: $(cat "$work/server.log")"

# The template configuration runc writes, with the reader as the process, the
# cpuset, and with "view" the view's files bound over the kernel's.
configure() { # with|without
    (cd "$work/bundle" && rm -f config.json && "$runc" spec) || fail_now "runc could not write its template configuration"
    /usr/bin/python3 - "$work/bundle/config.json" "$cpus" "$1" "$work/view" <<'EOF' || fail_now "cannot write the configuration"
import json, sys
path, cpus, how, view = sys.argv[1:]
config = json.load(open(path))
config["process"]["terminal"] = False
config["process"]["args"] = ["/bin/reader"]
config["root"] = {"path": "rootfs", "readonly": True}
config["linux"].setdefault("resources", {})["cpu"] = {"cpus": cpus}
if how == "with":
    for name, target in [("online", "/sys/devices/system/cpu/online"), ("present", "/sys/devices/system/cpu/present"),
                         ("cpuinfo", "/proc/cpuinfo"), ("stat", "/proc/stat")]:
        config["mounts"].append({"destination": target, "type": "bind", "source": view + "/" + name,
                                 "options": ["bind", "ro"]})
json.dump(config, open(path, "w"))
EOF
}

# The files bound, as docker run's options.
docker_mounts() { # with|without
    [ "$1" = with ] || return 0
    for bound in online:/sys/devices/system/cpu/online present:/sys/devices/system/cpu/present \
        cpuinfo:/proc/cpuinfo stat:/proc/stat; do
        printf ' -v %s/view/%s:%s:ro' "$work" "${bound%%:*}" "${bound#*:}"
    done
}

for how in without with; do
    if [ "$mode" = docker ]; then
        # shellcheck disable=SC2046 # the options are words, the paths without blanks
        docker run --name "$name" --cpuset-cpus "$cpus" $(docker_mounts "$how") affinity-view-reader \
            /usr/local/bin/reader >"$work/report" 2>&1 || fail "docker run, $how the view: $(cat "$work/report")"
        docker rm -f "$name" >/dev/null 2>&1
    else
        configure "$how"
        (cd "$work/bundle" && "$runc" run "$name") >"$work/report" 2>&1 || fail "runc run, $how the view: $(cat "$work/report")"
        "$runc" delete -f "$name" >/dev/null 2>&1
    fi
    for key in online present online_syscall pinned_online cpuinfo stat sysconf_onln get_nprocs; do
        got=$(sed -n "s/^$key=//p" "$work/report")
        case "$how:$key" in
        with:sysconf_onln | with:get_nprocs) want=2 ;;
        with:*) want=$pair ;;
        *:sysconf_onln | *:get_nprocs) want=$online_count ;;
        *:present) want=$(cat /sys/devices/system/cpu/present) ;;
        *) want=$online ;;
        esac
        echo "  $key $how the view: $got"
        [ "$got" = "$want" ] || fail "$key $how the view: '$got', not '$want'"
    done
done
[ "$failed" -ne 0 ] || echo "view_runc_test.sh, $mode {$cpus}: all checks passed"
exit "$failed"
