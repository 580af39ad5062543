#!/bin/sh
# Installs the Debian packages that scripts/demo.sh or scripts/test.sh
# needs, whatever the release: no package name carries a tool version,
# except compiler-rt's, which is derived from the clang installed.
#
#   scripts/install-packages.sh demo|test
#
# As root it installs what is missing (one apt-get update, only if something
# is missing), without starting any service a package brings. As anyone
# else it prints the install line and exits 1 when something required is
# missing; packages that only some tests need are named in a note.
set -eu
purpose=${1-}

# demo: build the library and pin_workers, run them under taskset.
# The supervisor parses container runtimes' JSON with nlohmann's header-only
# library and finds systemd's functions' declarations in libsystemd's header.
demo="cmake make g++ util-linux nlohmann-json3-dev libsystemd-dev"
# test: every workflow of scripts/test.sh. The real programs the suite pins
# come from their Debian packages; without them, those tests are skipped.
test="$demo binutils g++-aarch64-linux-gnu qemu-user clang clang-tidy clang-format cppcheck shellcheck
      libbenchmark-dev"
# The real programs the suite runs, and what builds some of them: the
# PACKAGES column of their table.
programs=$(awk '!/^#/ && NF && $3 != "-" { gsub(",", "\n", $3); print $3 }' \
    "$(dirname "$0")/../tests/programs/programs.txt" | sort -u | tr '\n' ' ')
# For the suite inside a booted arm64 system (the aarch64 preset's vm test),
# which downloads Debian's arm64 kernel, busybox, cmake and programs with an
# apt state of its own in the build tree (the host's dpkg is not told of
# arm64). Without them that test is skipped. xz-utils uncompresses the
# kernel modules the Slurm boot loads, where the release compresses them.
vm="qemu-system-arm cpio xz-utils"
# For the package tests: Debian's package checker and the RPM tools (which
# need cpio too).
packaging="lintian rpm"
# For the engine tests: Docker (the daemon, containerd, runc and the
# client), Podman (with runc and with crun: from Debian 13 on podman brings
# crun alone, and crun refuses a hybrid cgroup layout), runc run directly
# with bundles that jq writes (the agent's tests), containerd with ctr, and a Slurm cluster of several nodes with munge, whose
# nodes are joined by iproute2's veth pairs and bridge, and the SPANK header
# for the Slurm plugin (libslurm-dev), and Open MPI for an MPI program the
# plugin's tests launch with srun --mpi=pmix (its libpmix2 is what Slurm's
# PMIx support loads). Their services are not started: each test starts its
# own daemons. Without them, those tests are skipped.
engines="docker.io podman runc crun containerd jq slurmctld slurmd slurm-client munge iproute2 libslurm-dev openmpi-bin libopenmpi-dev"
# For the CPU view's file system (affinity-view-fs, built with libfuse 3,
# which CMake finds through pkg-config) and its runc test's image (busybox).
engines="$engines fuse3 libfuse3-dev pkg-config busybox"
# Podman 5's network backend (netavark, Debian 13) makes a container's
# default network with nft.
engines="$engines nftables"
# LXC, whose lxc-execute starts the containers of the agent's LXC tests
# (its seccomp notify proxy).
engines="$engines lxc"
# systemd's systemd-analyze and systemd-socket-activate, with which the
# guide's test checks the agent's units as installed (not started: a test
# has no systemd as PID 1).
engines="$engines systemd"

case "$purpose" in
demo)
    required=$demo
    optional=""
    ;;
test)
    required=$test
    optional="$programs $vm $packaging $engines"
    ;;
*)
    echo "usage: $0 demo|test" >&2
    exit 2
    ;;
esac

missing() {
    for package in "$@"; do
        if ! dpkg-query -W -f '${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
            printf ' %s' "$package"
        fi
    done
}
# The compiler-rt package of the clang at hand, or of the one the release's
# clang package brings: libFuzzer and the sanitizer runtimes for clang
# (libclang-rt-14-dev for clang 14, ...).
compiler_rt() {
    major=$(clang -dumpversion 2>/dev/null | cut -d. -f1)
    [ -n "$major" ] ||
        major=$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1)
    [ -n "$major" ] && printf 'libclang-rt-%s-dev' "$major"
}

# The Docker client is part of docker.io up to Debian 12 and a package of
# its own from Debian 13 on.
docker_client() {
    [ "$purpose" = test ] && apt-cache show docker-cli >/dev/null 2>&1 && printf 'docker-cli'
    return 0
}

if [ "$(id -u)" -ne 0 ]; then
    # shellcheck disable=SC2086 # lists of package names
    need=$(missing $required)
    if [ "$purpose" = test ]; then
        if rt=$(compiler_rt); then
            need="$need$(missing "$rt")"
        else
            need="$need libclang-rt-N-dev (N: clang's major version)"
        fi
    fi
    # shellcheck disable=SC2046,SC2086 # a package name or none
    later=$(missing $optional $(docker_client))
    if [ -n "$need" ]; then
        echo "Missing Debian packages:$need" >&2
        echo "Install them with:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y$need$later" >&2
        exit 1
    fi
    if [ -n "$later" ]; then
        echo "note: without$later some tests are skipped (see the README)" >&2
    fi
    exit 0
fi

export DEBIAN_FRONTEND=noninteractive
updated=no
update() {
    if [ "$updated" = no ]; then
        apt-get update
        updated=yes
    fi
}
# A package's own service (nginx, redis, dockerd, slurmd, munged) is not started: Debian's
# invoke-rc.d asks policy-rc.d, and 101 means "not now".
policy=/usr/sbin/policy-rc.d
install() {
    [ -n "$*" ] || return 0
    update
    made_policy=no
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod 755 "$policy"
        made_policy=yes
    fi
    status=0
    apt-get install -y --no-install-recommends "$@" || status=$?
    [ "$made_policy" = no ] || rm -f "$policy"
    return "$status"
}

# shellcheck disable=SC2046,SC2086 # lists of package names, one word each
install $(missing $required)
if [ "$purpose" = test ]; then
    rt=$(compiler_rt) || { echo "clang is installed but does not say its version" >&2; exit 1; }
    # shellcheck disable=SC2046 # a list of package names, one word each
    install $(missing "$rt")
fi
# The package lists name the Docker client's package only once updated.
# shellcheck disable=SC2086 # lists of package names, one word each
[ -z "$(missing $optional)" ] || update
optional="$optional $(docker_client)"
# shellcheck disable=SC2046,SC2086 # lists of package names, one word each
install $(missing $optional) || echo "note: could not install$(missing $optional); some tests are skipped" >&2
