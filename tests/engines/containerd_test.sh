#!/bin/sh
# The agent under containerd, the runtime below most Kubernetes nodes: a
# containerd of the test's own (its own root, state, socket and namespace,
# no CRI plugin), an image made as the suite makes its images (a shell, sleep
# and pin_workers_static in a tree of the host's files) imported unchanged
# with ctr image import, and containers started with ctr run --seccomp
# --seccomp-profile (the guide's line, agent-ctr, as it writes it), the path
# a pod's Localhost profile takes through the CRI plugin. The profile is affinity-supervisor --profile --oci, on
# Podman's profile where it is installed (containers-common): the OCI
# linux.seccomp object that containerd reads. Each container's cpuset is its
# cgroup's, made by the test below a parent of its own as the kubelet makes a
# pod's, and changed by runc update as the CRI plugin's update does.
#
# The runc agent test's two-container check: a container without the
# profile on {a} (some pins fail with EINVAL: the test shows something);
# then two at once with it, on {a} and on {b}, each worker where the rule
# puts it in its own CPU; then the first moved to {b} while it runs, and its
# next pins where the rule puts them in {b}.
#
#   containerd_test.sh SUPERVISOR PROBE PIN_WORKERS_STATIC
#
# Needs root, containerd, ctr and runc (Debian packages containerd, runc), a
# cpuset controller and two CPUs; skipped (77) with the reason otherwise.
supervisor=$1
probe_program=$2
static_pin_workers=$3
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"

[ "$(id -u)" -eq 0 ] || skip "containerd and the agent need root"
for tool in containerd ctr runc containerd-shim-runc-v2; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (Debian packages containerd and runc)"
done
grep -qw cpuset /proc/cgroups || skip "the kernel has no cpuset controller"
cpus=$(probe --pick-two)
[ -n "$cpus" ] || skip "this needs at least two CPUs"
a=${cpus%,*}
b=${cpus#*,}

# Short names: the sockets live below the scratch directory, and a
# socket's path is limited to 107 bytes.
work=$(mktemp -d "$PWD/cd.XXXXXX")
parent=affinity-containerd.$$
namespace=affinity-$$
address=$work/containerd.sock
socket=$work/agent.sock
image=docker.io/affinity/app-$$:latest
containerd_pid=
agent_pid=
# containerd puts its shims' sockets in /run/containerd/s whatever its own
# paths: what it makes there is removed once empty, as another daemon may
# use it meanwhile.
containerd_made=
[ -e /run/containerd ] || containerd_made=/run/containerd
ctr_() { command ctr --address "$address" --namespace "$namespace" "$@"; }
# shellcheck disable=SC2317 # called when the test ends
cleanup() {
    if [ -n "$containerd_pid" ]; then
        for name in $(ctr_ task list -q 2>/dev/null); do
            ctr_ task kill -s KILL "$name" >/dev/null 2>&1
            ctr_ task delete -f "$name" >/dev/null 2>&1
        done
        for name in $(ctr_ container list -q 2>/dev/null); do
            ctr_ container delete "$name" >/dev/null 2>&1
        done
        ctr_ image remove "$image" >/dev/null 2>&1
        kill -TERM "$containerd_pid" 2>/dev/null
        wait "$containerd_pid" 2>/dev/null
    fi
    [ -z "$agent_pid" ] || kill -TERM "$agent_pid" 2>/dev/null
    [ -z "$agent_pid" ] || wait "$agent_pid" 2>/dev/null
    # The shims and anything else that names the scratch directory.
    end_processes_naming "$work"
    remove_cgroups "$parent"
    remove_mounts "$work" && rm -rf "$work"
    [ -z "$containerd_made" ] || [ ! -d "$containerd_made" ] || find "$containerd_made" -depth -type d -empty -delete
}
when_finished cleanup

cat >"$work/config.toml" <<CONFIG
version = 2
root = "$work/root"
state = "$work/state"
plugin_dir = ""
disabled_plugins = ["io.containerd.grpc.v1.cri", "io.containerd.snapshotter.v1.aufs",
                    "io.containerd.snapshotter.v1.btrfs", "io.containerd.snapshotter.v1.devmapper",
                    "io.containerd.snapshotter.v1.zfs", "io.containerd.tracing.processor.v1.otlp"]
[grpc]
  address = "$address"
[ttrpc]
  address = "$address.ttrpc"
[debug]
  address = ""
[metrics]
  address = ""
[plugins."io.containerd.internal.v1.opt"]
  path = "$work/opt"
CONFIG
containerd --config "$work/config.toml" >"$work/containerd.log" 2>&1 &
containerd_pid=$!
if ! wait_until ctr_ version; then
    tail -n 20 "$work/containerd.log"
    fail "containerd did not start"
    exit 1
fi
version=$(ctr_ version | awk '/Server:/ { server = 1 } server && /Version:/ { print $2; exit }')

# The two-phase script of the engines' check, the image's command:
# pin_workers, then, once the test has put /ctl/go, pin_workers again.
script='pin_workers_static; echo ready; while [ ! -e /ctl/go ]; do sleep 0.1; done; pin_workers_static; echo done'

# The image: the tree the suite's images are made of, as one layer of an
# OCI image archive that ctr image import takes as it is.
tree=$work/tree
mkdir -p "$tree/tmp" "$tree/ctl"
for directory in bin sbin lib lib64; do
    [ ! -L "/$directory" ] || ln -sfn "$(readlink "/$directory")" "$tree/$directory"
done
for file in /bin/sh /usr/bin/sleep; do
    ldd "$file" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'
    echo "$file"
done | sort -u | while read -r file; do
    to=$tree$(readlink -f "$(dirname "$file")")/$(basename "$file")
    mkdir -p "$(dirname "$to")" && cp -L "$file" "$to"
done
cp "$static_pin_workers" "$tree/bin/"
oci=$work/oci
mkdir -p "$oci/blobs/sha256"
blob() { # FILE: moved into the blobs under its digest, which is printed
    digest=$(sha256sum "$1" | cut -d' ' -f1)
    mv "$1" "$oci/blobs/sha256/$digest"
    echo "$digest"
}
size() { wc -c <"$oci/blobs/sha256/$1" | tr -d ' '; }
tar -C "$tree" -cf "$work/layer.tar" .
layer=$(blob "$work/layer.tar")
architecture=$(dpkg --print-architecture)
printf '{"architecture":"%s","os":"linux","config":{"Env":["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"],"Cmd":["/bin/sh","-c","%s"]},"rootfs":{"type":"layers","diff_ids":["sha256:%s"]}}' \
    "$architecture" "$script" "$layer" >"$work/config.json"
config=$(blob "$work/config.json")
printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:%s","size":%s},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":"sha256:%s","size":%s}]}' \
    "$config" "$(size "$config")" "$layer" "$(size "$layer")" >"$work/manifest.json"
manifest=$(blob "$work/manifest.json")
printf '{"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:%s","size":%s,"annotations":{"io.containerd.image.name":"%s","org.opencontainers.image.ref.name":"latest"}}]}' \
    "$manifest" "$(size "$manifest")" "$image" >"$oci/index.json"
printf '{"imageLayoutVersion":"1.0.0"}' >"$oci/oci-layout"
tar -C "$oci" -cf "$work/image.tar" . && rm -rf "$oci" "$tree"
ctr_ image import "$work/image.tar" >"$work/import.log" 2>&1 || {
    cat "$work/import.log"
    fail "ctr image import failed"
    exit 1
}
echo "containerd $version, the image imported: $(ctr_ image list -q)"

# The profile, as the OCI object.
base=
[ ! -f /usr/share/containers/seccomp.json ] || base=/usr/share/containers/seccomp.json
# shellcheck disable=SC2086 # the base, or nothing
"$supervisor" --profile --oci $base --socket "$socket" >"$work/profile.json" || { fail "--profile --oci failed"; exit 1; }
echo "the profile: --profile --oci ${base:-(no base)}"

# Each container's cgroup, with its CPUs, below the parent, in the cpuset
# hierarchy (cgroup v1) or the unified one (v2).
if [ -d /sys/fs/cgroup/cpuset ]; then
    cpuset_root=/sys/fs/cgroup/cpuset
    cpus_file=cpuset.cpus
else
    cpuset_root=/sys/fs/cgroup
    cpus_file=cpuset.cpus
    grep -qw cpuset "$cpuset_root/cgroup.subtree_control" || echo +cpuset >"$cpuset_root/cgroup.subtree_control" ||
        skip "the cpuset controller cannot be enabled below $cpuset_root"
fi
cgroup() { # NAME CPUS
    mkdir -p "$cpuset_root/$parent/$1" || return 1
    [ ! -f "$cpuset_root/$parent/cgroup.subtree_control" ] || echo +cpuset >"$cpuset_root/$parent/cgroup.subtree_control"
    for directory in "$cpuset_root/$parent" "$cpuset_root/$parent/$1"; do
        [ ! -f "$directory/cpuset.mems" ] || [ -n "$(cat "$directory/cpuset.mems")" ] ||
            cat "$cpuset_root/cpuset.mems" >"$directory/cpuset.mems"
    done
    [ -n "$(cat "$cpuset_root/$parent/$cpus_file")" ] || echo "$cpus" >"$cpuset_root/$parent/$cpus_file"
    echo "$2" >"$cpuset_root/$parent/$1/$cpus_file"
}

# ctr as the guide's line calls it: this test's containerd, and for a run
# the container's own cgroup, runc root and /ctl (ctr_name names it).
ctr() {
    if [ "$1" != run ]; then
        ctr_ "$@"
        return
    fi
    shift
    ctr_ run --cgroup "/$parent/$ctr_name" --runc-root "$work/runc" \
        --mount "type=bind,src=$work/ctl-$ctr_name,dst=/ctl,options=rbind:rw" "$@"
}
run() { # NAME CPUS WITH|WITHOUT: started, in the background, the image's own command
    mkdir -p "$work/ctl-$1"
    cgroup "$1" "$2" || { fail "cannot make the cgroup of $1"; return 1; }
    ctr_name=$1
    : >"$work/$1.log"
    if [ "$3" = without ]; then
        ctr run "$image" "$1" </dev/null >>"$work/$1.log" 2>&1 &
    else
        # The guide's line.
        run_recipe -o "$work/$1.log" agent-ctr PROFILE="$work/profile.json" IMAGE="$image" NAME="$1" </dev/null &
    fi
}
# phase NAME MARK: the container's report up to MARK (ready or done).
phase() {
    wait_until grep -qx "$2" "$work/$1.log" || { fail "$1 did not get to '$2'"; tail -n 5 "$work/$1.log"; }
    awk -v mark="$2" 'mark == "ready" && /^ready$/ { exit } mark == "done" && /^ready$/ { on = 1 }
        (mark == "ready" || on) && /^worker=/' "$work/$1.log" >"$work/$1.$2"
    sed 's/^/  | /' "$work/$1.$2"
}
# shellcheck disable=SC2317 # called through wait_until
ended() { # NAME: its task has ended (ctr run has returned)
    ! ctr_ task list -q 2>/dev/null | grep -qx "$1"
}

echo "containerd, a container without the profile on {$a}:"
run control "$a" without || exit 1
phase control ready
touch "$work/ctl-control/go"
phase control "done"
workers_without "$work/control.ready" "$a"

"$supervisor" --agent --verbose "$socket" >>"$work/agent.log" 2>&1 &
agent_pid=$!
wait_until test -S "$socket" || { fail "the agent did not listen on $socket"; cat "$work/agent.log"; exit 1; }
run first "$a" with || exit 1
run second "$b" with || exit 1
echo "containerd $version, two containers with the profile at once, on {$a} and on {$b}:"
phase first ready
check_workers "$a" "$work/first.ready" || fail "not every worker of the first container is where the rule puts it in {$a}"
phase second ready
check_workers "$b" "$work/second.ready" || fail "not every worker of the second container is where the rule puts it in {$b}"
echo "the first moved to {$b} while it runs (runc update --cpuset-cpus $b, as the CRI plugin's update does):"
if runc --root "$work/runc/$namespace" update --cpuset-cpus "$b" first; then
    touch "$work/ctl-first/go"
    phase first "done"
    check_workers "$b" "$work/first.done" || fail "after the update, not every worker is where the rule puts it in {$b}"
else
    fail "runc update --cpuset-cpus failed"
fi
touch "$work/ctl-second/go"
phase second "done"
check_workers "$b" "$work/second.done" || fail "the second container's second run: not every worker is where the rule puts it"
for name in control first second; do
    wait_until ended "$name" || fail "the container $name did not end"
done
kill -0 "$agent_pid" 2>/dev/null || fail "the agent has ended: $(tail -n 3 "$work/agent.log")"
grep -q "container first" "$work/agent.log" || fail "the agent's log names no container first"
echo "the agent's log:"
sed 's/^/  | /' "$work/agent.log"
exit "$failed"
