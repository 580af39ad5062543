#!/bin/sh
# The deployment guide's agent lines, run as a user types them, from the
# installed packages: the build's Debian packages, unpacked, laid over /usr
# and /etc in a mount namespace of the test's own (overlay file systems,
# which nothing outside the namespace sees), with /run likewise, so that
# /usr/sbin/affinity-supervisor is on PATH, /etc/affinity is the package's,
# and the agent's default socket, /run/affinity/agent.sock, is the test's
# alone. Then, each read from docs/deployment.md (recipe, common.sh):
#
#   agent-profile  writes /etc/affinity/seccomp.json and oci.json
#   agent-runc     first while no agent listens: runc starts no container
#   agent-docker   on a dockerd of the test's own (docker.sh), an image
#                  imported from pin_workers_static, --cpuset-cpus {a, b}:
#                  without the profile (Docker's default) pins fail; while
#                  no agent listens, no container starts and docker run
#                  exits as the guide says; where the engine drops the
#                  profile's listenerPath (Docker 20.10, Debian 12) it says
#                  so and the line is not run with the agent
#   agent-start    the agent, by hand, on its default socket
#   agent-runc     the OCI profile into a bundle's config.json, and runc
#                  run: pin_workers_static, in a cpuset of {a, b}, each
#                  worker where the rule puts it
#   agent-docker   with the agent: each worker where the rule puts it;
#                  then, the agent ended and its socket left, no container
#                  starts ("connection refused"), docker run exiting 125
#   agent-podman   Podman (with runc, as the guide says; storage of the
#                  test's own), an image imported from pin_workers_static,
#                  --cpuset-cpus {a, b}: each worker where the rule puts it
#   plugin-line    the plugin's plugstack.conf line names the file that the
#                  affinity-slurm package installs (where it was built)
#
# and the README's quick start (quick-start): pin_workers through the
# launcher, with --threads, and preloaded by the path the package installs
# it at, under taskset -c {a, b}: each worker where the rule puts it.
#
# The guide's systemctl lines need systemd as PID 1; the units they enable
# are checked as the packages install them: systemd-analyze verify, and the
# agent-runc line once more with the agent started by the runtime's
# connection on a socket it is handed, systemd-socket-activate playing the
# socket unit (its ListenStream, FileDescriptorName and SocketMode, the
# service's ExecStart): the container starts, each worker where the rule
# puts it. Without systemd's tools (Debian package systemd), a note.
#
# The line for ctr (engines.agent.containerd runs the same options) is
# read, not run.
#
#   guide_test.sh CPACK BUILD_DIR PROBE PIN_WORKERS_STATIC PIN_WORKERS
#
# Needs root, unshare and overlay file systems, runc and jq, a cpuset
# controller, two CPUs; Docker and Podman for their lines (a note where one
# is missing).
cpack=$1
build=$2
probe_program=$3
static_pin_workers=$4
pin_workers=$5
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/docker.sh"

if [ "${6-}" != --inside ]; then
    [ "$(id -u)" -eq 0 ] || skip "the agent, runc and the mounts need root"
    for tool in unshare runc jq; do
        command -v "$tool" >/dev/null || skip "$tool is not installed (Debian packages util-linux, runc, jq)"
    done
    grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || skip "the kernel has no overlay file system"
    grep -qw cpuset /proc/cgroups || skip "the kernel has no cpuset controller"
    [ -n "$(probe --pick-two)" ] || skip "this needs at least two CPUs"
    work=$(mktemp -d "$PWD/gd.XXXXXX")
    # shellcheck disable=SC2317 # called when the test ends
    cleanup() {
        end_processes_naming "$work"
        remove_cgroups "affinity-guide.$$"
        remove_mounts "$work" && rm -rf "$work"
    }
    when_finished cleanup
    "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/packages" >"$work/cpack.log" 2>&1 ||
        { cat "$work/cpack.log"; fail "cpack"; exit 1; }
    for package in "$work"/packages/*.deb; do
        echo "installed: $(basename "$package")"
        dpkg-deb -x "$package" "$work/installed"
    done
    # The namespace ends with the test's shell in it; the cgroups and
    # scratch directory are removed from here.
    status=0
    unshare --mount --propagation private sh "$0" "$@" --inside "$work" "affinity-guide.$$" || status=$?
    [ "$status" -eq 0 ] || failed=1
    exit "$failed"
fi

work=$7
parent=$8
root=$work/installed
cpus=$(probe --pick-two)
mkdir -p "$work/etc-upper" "$work/etc-work" "$work/run-upper" "$work/run-work"
mount -t overlay overlay -o "lowerdir=$root/usr:/usr" /usr || fail_now "cannot lay the packages over /usr"
mount -t overlay overlay -o "lowerdir=$root/etc:/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc ||
    fail_now "cannot lay the packages over /etc"
mount -t overlay overlay -o "lowerdir=/run,upperdir=$work/run-upper,workdir=$work/run-work" /run ||
    fail_now "cannot lay a /run of the test's own over /run"
agent_pid=
podman_dir=
# shellcheck disable=SC2317 # called when the test ends
inside_cleanup() {
    [ -z "$podman_dir" ] || podman rm -af -t 0 >/dev/null 2>&1
    [ -z "$podman_dir" ] || podman rmi -af >/dev/null 2>&1
    [ -z "${podman_groups-}" ] || remove_cgroups "$podman_groups"
    for name in $(runc list -q 2>/dev/null); do
        runc delete -f "$name" >/dev/null 2>&1
    done
    [ -z "$agent_pid" ] || kill -TERM "$agent_pid" 2>/dev/null
    [ -z "$agent_pid" ] || wait "$agent_pid" 2>/dev/null
    end_processes_naming "$work"
    umount /run /etc /usr 2>/dev/null
}
when_finished inside_cleanup

[ -d /etc/affinity ] || fail "the package did not make /etc/affinity"
command -v affinity-supervisor >/dev/null || fail_now "affinity-supervisor is not on PATH ($PATH)"
echo "affinity-supervisor on PATH: $(command -v affinity-supervisor) -> $(readlink -f "$(command -v affinity-supervisor)")"

echo "agent-profile:"
run_recipe -o "$work/profile.log" agent-profile || { cat "$work/profile.log"; fail "the profile recipe failed"; }
for profile in /etc/affinity/seccomp.json /etc/affinity/oci.json; do
    jq -e '.listenerPath == "/run/affinity/agent.sock"' "$profile" >/dev/null || fail "$profile is not the agent's profile"
done
jq -e '[.syscalls[] | select(has("includes") or has("excludes"))] == []' /etc/affinity/oci.json >/dev/null ||
    fail "/etc/affinity/oci.json keeps conditions runc does not know"

bundle=$work/bundle
mkdir -p "$bundle/rootfs"
cp "$static_pin_workers" "$bundle/rootfs/pin_workers_static"
(cd "$bundle" && runc spec && jq --arg cpus "$cpus" --arg cgroup "/$parent/runc" '
    .process.args = ["/pin_workers_static"] | .process.terminal = false |
    .linux.resources.cpu = { cpus: $cpus } | .linux.cgroupsPath = $cgroup' config.json >config.new && mv config.new config.json)
# While no agent listens, no container with the profile starts, as the
# guide says.
echo "agent-runc while no agent listens:"
if (cd "$bundle" && run_recipe -o "$work/runc-no-agent.out" agent-runc BUNDLE="$bundle" NAME="affinity-guide-$$-early"); then
    fail "a container with the profile started while no agent listened"
fi
sed 's/^/  | /' "$work/runc-no-agent.out"
! grep -q '^worker=' "$work/runc-no-agent.out" || fail "pin_workers ran while no agent listened"
runc delete -f "affinity-guide-$$-early" >/dev/null 2>&1

# The image of Docker's and Podman's lines: pin_workers_static alone, its
# report the container's output.
tree=$work/tree
mkdir -p "$tree/tmp"
cp "$static_pin_workers" "$tree/pin_workers_static"
image=affinity-guide/app
# Docker's line, on a daemon of the test's own (docker.sh) started in this
# namespace, whose runc meets the agent on the default socket. Whether the
# engine passes the profile's listenerPath on to runc is what it does with
# the line while no agent listens.
docker_served=
if docker_lacks; then
    echo "note: $docker_lack: the Docker line is read, not run"
    recipe agent-docker CPUS="$cpus" IMAGE="$image" >/dev/null || fail "the guide's recipe agent-docker cannot be read"
else
    docker_start
    docker_version=$(docker version --format '{{.Server.Version}}')
    tar -C "$tree" -c . | docker import -c 'CMD ["/pin_workers_static"]' - "$image" >/dev/null ||
        fail_now "docker import failed"
    echo "Docker $docker_version, --cpuset-cpus $cpus, without the agent's profile (Docker's default):"
    docker run --rm --cpuset-cpus "$cpus" "$image" >"$work/docker-without.out" 2>&1
    sed 's/^/  | /' "$work/docker-without.out"
    workers_without "$work/docker-without.out" "$cpus"
    echo "agent-docker while no agent listens:"
    status=0
    run_recipe -o "$work/docker-no-agent.out" agent-docker CPUS="$cpus" IMAGE="$image" || status=$?
    sed 's/^/  | /' "$work/docker-no-agent.out"
    ! grep -q '^worker=' "$work/docker-no-agent.out" || fail "pin_workers ran under Docker while no agent listened"
    if [ "$status" -ne 0 ] && drops_listener "$work/docker-no-agent.out"; then
        echo "note: Docker $docker_version drops the profile's listenerPath (above), so that no container with the profile starts: its line is not run with the agent"
    else
        # 125, or 127 where runc's message has "no such file or
        # directory", as the guide says.
        want=125
        ! grep -q 'no such file or directory' "$work/docker-no-agent.out" || want=127
        echo "  docker run exited $status"
        [ "$status" -eq "$want" ] || fail "docker run exited $status while no agent listened, not $want as the guide says"
        docker_served=yes
    fi
fi

echo "agent-start:"
recipe agent-start >"$work/agent-start.recipe" || fail_now "the guide's recipe agent-start cannot be read"
# One command, which the shell becomes: the pid the test ends is then the
# agent's own (a shell ended by a signal leaves its command running).
[ "$(wc -l <"$work/agent-start.recipe")" -eq 1 ] || fail_now "the guide's recipe agent-start is not one command"
printf 'exec %s\n' "$(cat "$work/agent-start.recipe")" >"$work/agent-start.sh"
sh "$work/agent-start.sh" >"$work/agent.log" 2>&1 &
agent_pid=$!
wait_until test -S /run/affinity/agent.sock || { cat "$work/agent.log"; fail_now "the agent did not listen on its default socket"; }
sed 's/^/  | /' "$work/agent.log"

echo "agent-runc, pin_workers_static in a cpuset of {$cpus}:"
(cd "$bundle" && run_recipe -o "$work/runc.out" agent-runc BUNDLE="$bundle" NAME="affinity-guide-$$") ||
    fail "the runc recipe failed"
sed 's/^/  | /' "$work/runc.out"
check_workers "$cpus" "$work/runc.out" || fail "under runc, as the guide writes it, not every worker is where the rule puts it"
jq -e '.linux.seccomp.listenerPath == "/run/affinity/agent.sock"' "$bundle/config.json" >/dev/null ||
    fail "the recipe did not put the profile in config.json"

workers=$(grep -c '^worker=' "$work/runc.out")
if [ -n "$docker_served" ]; then
    echo "agent-docker, Docker $docker_version, --cpuset-cpus $cpus:"
    run_recipe -o "$work/docker.out" agent-docker CPUS="$cpus" IMAGE="$image" || fail "the Docker recipe failed"
    sed 's/^/  | /' "$work/docker.out"
    workers_with "$work/docker.out" "$cpus" "$workers"
fi

if ! command -v podman >/dev/null; then
    echo "note: podman is not installed (Debian package podman): its line is not run"
else
    echo "agent-podman, --cpuset-cpus $cpus:"
    podman_dir=$work/podman
    mkdir -p "$podman_dir"
    # Podman puts its containers and monitors in a group of its own,
    # libpod_parent, whoever made it: removed at the end if made here.
    [ -d /sys/fs/cgroup/cpuset/libpod_parent ] || [ -d /sys/fs/cgroup/libpod_parent ] || podman_groups=libpod_parent
    # The run root in this namespace's own /run: Podman refuses one longer
    # than 50 characters, as one in the build tree may be.
    podman() {
        command podman --root "$podman_dir/storage" --runroot /run/affinity-guide --storage-driver vfs \
            --cgroup-manager cgroupfs --events-backend file "$@"
    }
    # The guide's containers.conf, in this namespace's /etc; and, where this
    # machine's hard limits are lower than the open files and processes
    # Podman asks runc to set (the machine itself a container), the usual
    # soft limits.
    mkdir -p /etc/containers
    recipe podman-runc-conf >/etc/containers/containers.conf || fail "the guide's recipe podman-runc-conf cannot be read"
    hard=$(awk '/^Max open files/ { print $5 }' /proc/self/limits)
    if [ "$hard" != unlimited ] && [ "$hard" -lt 1048576 ]; then
        printf '[containers]\ndefault_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]\n' >>/etc/containers/containers.conf
    fi
    tar -C "$tree" -c . | podman import --change 'CMD=["/pin_workers_static"]' - "$image" >/dev/null ||
        fail "podman import failed"
    run_recipe -o "$work/podman.out" agent-podman CPUS="$cpus" IMAGE="$image" ||
        { fail "the Podman recipe failed"; cat "$work/podman.out"; }
    sed 's/^/  | /' "$work/podman.out"
    check_workers "$cpus" "$work/podman.out" || fail "under Podman, as the guide writes it, not every worker is where the rule puts it"
fi

echo "plugin-line:"
# The multiarch directory the package put the objects in.
objects=$(find "$root/usr/lib" -name libaffinity.so | head -n 1)
multiarch=$(basename "$(dirname "$(dirname "$objects")")")
line=$(recipe plugin-line MULTIARCH="$multiarch") || fail "the guide's recipe plugin-line cannot be read"
echo "  $line"
plugin=$(echo "$line" | awk '{ print $2 }')
if [ -n "$(find "$build/src" -name spank_affinity.so)" ]; then
    [ -f "$plugin" ] || fail "$plugin, which the guide's line names, is not installed by the packages"
else
    echo "note: the Slurm plugin was not built: its line is read, not checked against a package"
fi
echo "quick-start, from the README, under taskset -c $cpus:"
recipes=$here/../../README.md recipe quick-start PROGRAM="$pin_workers" ARGS= MULTIARCH="$multiarch" >"$work/quick-start.sh" ||
    fail "the README's recipe quick-start cannot be read"
sed 's/^/  $ /' "$work/quick-start.sh"
taskset -c "$cpus" sh "$work/quick-start.sh" >"$work/quick-start.out" 2>&1 || fail "the README's quick start failed"
[ "$(grep -c '^worker=' "$work/quick-start.out")" -eq $((3 * workers)) ] ||
    fail "the README's quick start: not three runs of pin_workers"
check_workers "$cpus" "$work/quick-start.out" || fail "the README's quick start: not every worker is where the rule puts it"

kill -0 "$agent_pid" 2>/dev/null || fail "the agent has ended: $(tail -n 3 "$work/agent.log")"
kill -TERM "$agent_pid" 2>/dev/null
wait "$agent_pid" 2>/dev/null
agent_pid=
# Where the ended agent's socket is left, Docker's line fails as the guide
# says: "connection refused", and docker run exits 125.
if [ -n "$docker_served" ] && [ -S /run/affinity/agent.sock ]; then
    echo "agent-docker, the agent ended and its socket left:"
    status=0
    run_recipe -o "$work/docker-ended.out" agent-docker CPUS="$cpus" IMAGE="$image" || status=$?
    sed 's/^/  | /' "$work/docker-ended.out"
    echo "  docker run exited $status"
    grep -q 'connection refused' "$work/docker-ended.out" || fail "runc did not say 'connection refused'"
    [ "$status" -eq 125 ] || fail "docker run exited $status with the ended agent's socket left, not 125 as the guide says"
    ! grep -q '^worker=' "$work/docker-ended.out" || fail "pin_workers ran under Docker after the agent ended"
elif [ -n "$docker_served" ]; then
    echo "note: the ended agent removed its socket"
fi

# The guide's systemctl lines need systemd as PID 1, which a test is not
# given. What they enable is checked as installed: systemd-analyze verify of
# the units, and systemd-socket-activate playing the socket unit's part on
# the unit's own socket, name and mode, the service's ExecStart started on
# the first connection with the socket handed to it.
units=/usr/lib/systemd/system
echo "the systemd units (systemctl itself needs systemd as PID 1):"
if ! command -v systemd-analyze >/dev/null || ! command -v systemd-socket-activate >/dev/null; then
    echo "note: systemd-analyze or systemd-socket-activate is not installed (Debian package systemd): the units are not checked"
else
    if systemd-analyze verify "$units/affinity-agent.socket" "$units/affinity-agent.service" >"$work/verify.log" 2>&1; then
        echo "  systemd-analyze verify: no error"
    else
        fail "systemd-analyze verify refuses the installed units"
    fi
    sed 's/^/  | /' "$work/verify.log"
    unit_value() { # FILE KEY
        sed -n "s/^$2=//p" "$1"
    }
    listen=$(unit_value "$units/affinity-agent.socket" ListenStream)
    fdname=$(unit_value "$units/affinity-agent.socket" FileDescriptorName)
    mode=$(unit_value "$units/affinity-agent.socket" SocketMode)
    [ -n "$mode" ] || mode=0666
    exec_start=$(unit_value "$units/affinity-agent.service" ExecStart)
    [ "$listen" = /run/affinity/agent.sock ] || fail "the socket unit listens on '$listen', not the profile's listenerPath"
    # systemd replaces a socket file left where it binds, as the ended
    # agent's is.
    rm -f "$listen"
    # shellcheck disable=SC2086 # ExecStart's words
    systemd-socket-activate -l "$listen" --fdname="$fdname" $exec_start >"$work/activated.log" 2>&1 &
    agent_pid=$!
    wait_until test -S "$listen" || fail_now "systemd-socket-activate did not listen on $listen: $(cat "$work/activated.log")"
    # Its own umask is 022: the unit's mode, as systemd sets it.
    chmod "$mode" "$listen"
    [ "$(cat "/proc/$agent_pid/comm")" != affinity-superv ] || fail "the agent started before any runtime connected"
    echo "agent-runc, the agent started by the runtime's connection, in a cpuset of {$cpus}:"
    (cd "$bundle" && run_recipe -o "$work/runc-activated.out" agent-runc BUNDLE="$bundle" NAME="affinity-guide-$$-activated") ||
        fail "the runc recipe failed with the agent started on its socket"
    sed 's/^/  | /' "$work/runc-activated.out"
    workers_with "$work/runc-activated.out" "$cpus" "$workers"
    sed 's/^/  | /' "$work/activated.log"
    [ "$(cat "/proc/$agent_pid/comm")" = affinity-superv ] || fail "the agent is not what serves the socket"
    grep -q 'listening on the socket systemd passed' "$work/activated.log" || fail "the agent did not take the socket it was handed"
fi
[ "$failed" -eq 0 ] && echo "the guide's agent lines: all checks passed"
exit "$failed"
