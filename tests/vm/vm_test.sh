#!/bin/sh
# Runs the aarch64 build's tests inside a booted 64-bit Arm Linux system:
# qemu-system-aarch64, four CPUs, Debian's arm64 cloud kernel, busybox and
# the arm64 C library in an initramfs, cgroup v2 with cpusets. Inside, the
# arm64 CTest from Debian's cmake package runs this build's tests, as CTest
# here would, less those labelled host-tools (they run the host's cmake or
# cpack), engines and the vm tests themselves; CTest judges them, and its
# lines come back on the console. With engines, a boot of its own runs the
# tests labelled engines instead (the agent with Debian's arm64 runc), with
# the root cgroup's controllers on, as systemd turns them on at boot. With
# slurm, a third boot, of eight CPUs and the same controllers, runs those
# labelled slurm: a Slurm cluster of Debian's arm64 packages (slurmctld,
# slurmd, munge) on cgroup v2, whose nodes are network namespaces on a
# bridge (the kernel's bridge and veth modules, loaded at boot).
#
#   vm_test.sh BUILD_DIR CACHE_DIR [engines|slurm]
#
# The arm64 packages (kernel, busybox, cmake and the real programs, with the
# libraries they need) are downloaded once into CACHE_DIR, with an apt
# configuration and state of the test's own there: the host's package
# sources, read for arm64, and nothing of the host's dpkg or apt state
# changed. Skipped (77), with the reason, where a tool or a package cannot be
# had; any other step that fails fails the test, saying which. The VM is
# stopped and the test fails when its console has printed nothing for
# AFFINITY_VM_QUIET_MINUTES (10) minutes: a slow machine prints more slowly,
# a stuck one not at all. AFFINITY_VM_TESTS, a regular expression, runs
# only the tests it matches (ctest --tests-regex), as when one is being
# worked on.
set -eu
build=$1
cache=$2
suite=${3:-tests}
here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd -P)
source_dir=$(CDPATH='' cd -- "$here/../.." && pwd -P)
sysroot=/usr/aarch64-linux-gnu
# Which tests each boot runs, as CTest's options; the engine tests' lines
# are printed whether they pass or fail: which CPUs the workers ended on.
case "$suite" in
tests)
    vm=$build/vm
    select="--label-exclude ^(host-tools|vm|engines|slurm)$"
    verbose=
    ;;
engines)
    vm=$build/vm-engines
    select="--label-regex ^engines$"
    verbose=--verbose
    ;;
slurm)
    vm=$build/vm-slurm
    select="--label-regex ^slurm$"
    verbose=--verbose
    ;;
*)
    echo "usage: $0 BUILD_DIR CACHE_DIR [engines|slurm]" >&2
    exit 2
    ;;
esac
quiet_limit=$((${AFFINITY_VM_QUIET_MINUTES:-10} * 60))

# shellcheck source=tests/lib.sh
. "$here/../lib.sh"

command -v qemu-system-aarch64 >/dev/null || skip "no qemu-system-aarch64 (Debian package qemu-system-arm)"
command -v cpio >/dev/null || skip "no cpio (Debian package cpio)"
command -v apt-get >/dev/null || skip "no apt-get to download the arm64 packages with"
[ -d "$sysroot/lib" ] || skip "no arm64 C library in $sysroot (Debian package g++-aarch64-linux-gnu)"
only=${AFFINITY_VM_TESTS-}
if [ -n "$only" ]; then
    # shellcheck disable=SC2086 # CTest's options
    matched=$(ctest --test-dir "$build" -N $select --tests-regex "$only" | sed -n 's/^Total Tests: //p')
    [ "${matched:-0}" -gt 0 ] || skip "no test of this boot matches AFFINITY_VM_TESTS ($only)"
fi

# apt, reading the host's package sources for arm64, with lists, caches and
# an empty dpkg status of its own; no hook of the host's configuration runs.
apt_dir=$cache/apt
apt_setup() {
    rm -rf "$apt_dir"
    mkdir -p "$apt_dir/sources.list.d" "$apt_dir/preferences.d" "$apt_dir/state/lists/partial" \
        "$apt_dir/cache/archives/partial"
    : >"$apt_dir/status"
    : >"$apt_dir/sources.list"
    [ ! -f /etc/apt/sources.list ] || cp /etc/apt/sources.list "$apt_dir/sources.list"
    for sources in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ ! -f "$sources" ] || cp "$sources" "$apt_dir/sources.list.d/"
    done
    cat >"$apt_dir/apt.conf" <<CONF
Dir::State "$apt_dir/state";
Dir::State::status "$apt_dir/status";
Dir::Cache "$apt_dir/cache";
Dir::Etc::SourceList "$apt_dir/sources.list";
Dir::Etc::SourceParts "$apt_dir/sources.list.d";
Dir::Etc::Preferences "$apt_dir/preferences";
Dir::Etc::PreferencesParts "$apt_dir/preferences.d";
APT::Architecture "arm64";
#clear APT::Architectures;
APT::Architectures { "arm64"; };
#clear APT::Update::Pre-Invoke;
#clear APT::Update::Post-Invoke;
#clear APT::Update::Post-Invoke-Success;
#clear DPkg::Pre-Invoke;
#clear DPkg::Post-Invoke;
CONF
    apt-get -c "$apt_dir/apt.conf" update >"$apt_dir/update.log" 2>&1 ||
        { tail -n 5 "$apt_dir/update.log"; skip "could not read the arm64 package lists (apt-get update)"; }
}
arm64_apt_get() {
    apt-get -c "$apt_dir/apt.conf" "$@"
}
arm64_apt_cache() {
    apt-cache -c "$apt_dir/apt.conf" "$@"
}

# The packages named and, recursively, the shared libraries they depend on
# (Debian names those packages after the library: lib*, and zlib1g); the C
# and C++ runtimes come from the cross toolchain's sysroot, as for the
# build's own programs.
with_libraries() {
    queue="$*"
    packages=""
    while [ -n "$queue" ]; do
        # shellcheck disable=SC2086 # a list of package names
        set -- $queue
        package=$1
        shift
        queue="$*"
        case " $packages " in *" $package "*) continue ;; esac
        packages="$packages $package"
        for dependency in $(arm64_apt_cache depends --no-recommends --no-suggests --no-conflicts --no-breaks \
            --no-replaces --no-enhances "$package" 2>/dev/null | awk '$1 ~ /Depends:$/ && $2 ~ /^(lib|zlib)/ { print $2 }'); do
            case "$dependency" in libc6 | libgcc-s1 | libstdc++6) ;; *) queue="$queue $dependency" ;; esac
        done
    done
    echo "$packages"
}

# download DIR PACKAGE...: the packages' .deb files into DIR.
download() {
    dir=$1
    shift
    rm -rf "$dir"
    mkdir -p "$dir"
    (cd "$dir" && arm64_apt_get download "$@") >"$dir.log" 2>&1
}

# The kernel, busybox, flock (util-linux's: busybox's Debian build has
# none), util-linux's unshare, nsenter and setpriv (with the libraries they
# link, libcap-ng and libselinux among them, for the
# tests that make a pid namespace, enter a node's namespaces or run as
# nobody: busybox's lack options they use), the kernel's bridge and veth
# modules (with stp and llc, which bridge needs), uncompressed for
# busybox's insmod, and CTest (Debian's cmake and cmake-data), unpacked into
# $cache/system; each is found wherever the release's packages put it (/bin
# or /usr/bin, ...).
# take NAME PATH PACKAGE: the file PATH (a pattern) of PACKAGE's files, as
# $cache/system/NAME.
take() {
    found=$(find "$cache/system/unpacked" -path "*/$2" -type f | head -n 1)
    [ -n "$found" ] || fail_now "$3 holds no /$2"
    mv "$found" "$cache/system/$1"
}
fetch_system() {
    kernel=$(arm64_apt_cache depends linux-image-cloud-arm64 2>/dev/null |
        awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
    [ -n "$kernel" ] || skip "no linux-image-cloud-arm64 package in the arm64 package lists"
    # shellcheck disable=SC2046 # a list of package names
    download "$cache/system-debs" "$kernel" busybox-static $(with_libraries util-linux cmake cmake-data) ||
        { tail -n 5 "$cache/system-debs.log"; skip "could not download $kernel, busybox-static, util-linux, libcap-ng0 and cmake for arm64"; }
    rm -rf "$cache/system"
    mkdir -p "$cache/system/root" "$cache/system/unpacked"
    for package in "$cache"/system-debs/*.deb; do
        case "$(basename "$package")" in
        linux-image-* | busybox-static_* | util-linux_*) dpkg-deb -x "$package" "$cache/system/unpacked" ;;
        *) dpkg-deb -x "$package" "$cache/system/root" ;;
        esac
    done
    take vmlinuz 'boot/vmlinuz-*' "$kernel"
    take busybox bin/busybox busybox-static
    take flock bin/flock util-linux
    take unshare bin/unshare util-linux
    take setpriv bin/setpriv util-linux
    take nsenter bin/nsenter util-linux
    mkdir -p "$cache/system/modules"
    for module in llc stp bridge veth; do
        found=$(find "$cache/system/unpacked" -path '*/lib/modules/*' \( -name "$module.ko" -o -name "$module.ko.xz" \) | head -n 1)
        [ -n "$found" ] || fail_now "$kernel holds no $module module"
        case "$found" in
        *.xz)
            command -v xz >/dev/null || skip "no xz to uncompress the kernel's modules with (Debian package xz-utils)"
            xz -dc "$found" >"$cache/system/modules/$module.ko"
            ;;
        *) cp "$found" "$cache/system/modules/$module.ko" ;;
        esac
    done
    rm -rf "$cache/system/unpacked" "$cache/system/root/usr/bin/cmake" "$cache/system/root/usr/bin/cpack" \
        "$cache/system/root/usr/share/doc" "$cache/system/root/usr/share/man" "$cache/system-debs"
    [ -x "$cache/system/root/usr/bin/ctest" ] || fail_now "cmake holds no /usr/bin/ctest"
    touch "$cache/system/complete"
}

# The real programs the suite pins that the VM runs (the rows of
# tests/programs/programs.txt marked for it). Without them those tests skip
# in the VM.
vm_programs=$(awk '!/^#/ && NF && $7 == "yes" { gsub(",", "\n", $3); print $3 }' \
    "$source_dir/tests/programs/programs.txt" | sort -u | tr '\n' ' ')
# The download is complete for the table's packages as they are now.
programs_complete() {
    [ -f "$cache/programs/complete" ] && [ "$(cat "$cache/programs/complete")" = "$vm_programs" ]
}
fetch_programs() {
    # shellcheck disable=SC2046,SC2086 # lists of package names
    if download "$cache/programs" $(with_libraries $vm_programs); then
        echo "$vm_programs" >"$cache/programs/complete"
    else
        echo "note: could not download the arm64 programs; their tests skip in the VM:"
        tail -n 3 "$cache/programs.log"
    fi
}

# The engines' packages, for the engines boot: runc (Debian's arm64 build)
# and jq, which writes the bundles' config.json.
engine_packages="runc jq"
engines_complete() {
    [ "$suite" != engines ] ||
        { [ -f "$cache/engines/complete" ] && [ "$(cat "$cache/engines/complete")" = "$engine_packages" ]; }
}
fetch_engines() {
    # shellcheck disable=SC2046,SC2086 # lists of package names
    download "$cache/engines" $(with_libraries $engine_packages) ||
        { tail -n 3 "$cache/engines.log"; skip "could not download $engine_packages for arm64"; }
    echo "$engine_packages" >"$cache/engines/complete"
}

# The Slurm cluster's packages, for the slurm boot: Debian's arm64 Slurm
# (the release whose SPANK header the plugin was built with: the same
# package sources), munge, iproute2 for the nodes' bridge and veth pairs and
# passwd for the jobs' user.
slurm_packages="slurmctld slurmd slurm-client slurm-wlm-basic-plugins munge iproute2 passwd"
slurm_complete() {
    [ "$suite" != slurm ] ||
        { [ -f "$cache/slurm/complete" ] && [ "$(cat "$cache/slurm/complete")" = "$slurm_packages" ]; }
}
fetch_slurm() {
    # shellcheck disable=SC2046,SC2086 # lists of package names
    download "$cache/slurm" $(with_libraries $slurm_packages) ||
        { tail -n 3 "$cache/slurm.log"; skip "could not download $slurm_packages for arm64"; }
    echo "$slurm_packages" >"$cache/slurm/complete"
}

# A cache from before unshare, nsenter, setpriv and the modules were taken
# is fetched again.
if [ ! -x "$cache/system/nsenter" ] || [ ! -f "$cache/system/modules/veth.ko" ] ||
    [ -z "$(find "$cache/system/root" -name 'libselinux.so.1' | head -n 1)" ]; then
    rm -f "$cache/system/complete"
fi
if [ ! -f "$cache/system/complete" ] || ! programs_complete || ! engines_complete || ! slurm_complete; then
    apt_setup
    [ -f "$cache/system/complete" ] || fetch_system
    programs_complete || fetch_programs
    engines_complete || fetch_engines
    slurm_complete || fetch_slurm
fi

# The initramfs (the root file system itself, so /tmp stays as it is, with
# any build under it): busybox, the arm64 C library and loader, CTest, the
# build's programs, libraries and test files and the source tree's tests
# and scripts, at their own paths.
rm -rf "$vm"
root=$vm/root
mkdir -p "$root/bin" "$root/sbin" "$root/usr/bin" "$root/usr/sbin" "$root/lib/aarch64-linux-gnu" \
    "$root/proc" "$root/sys" "$root/dev" "$root/tmp" "$root/run" "$root/etc"
cp -a "$cache/system/root/." "$root/"
cp "$cache/system/busybox" "$root/bin/busybox"
# Where util-linux puts them, before busybox's links are made (busybox
# makes none where a file is; the tests run these by their paths, as
# busybox's shell and env run an applet of the name instead).
cp "$cache/system/flock" "$cache/system/unshare" "$cache/system/nsenter" "$cache/system/setpriv" "$root/usr/bin/"
ln -sf busybox "$root/bin/sh"
cp -a "$sysroot"/lib/*.so* "$root/lib/aarch64-linux-gnu/"
ln -sf aarch64-linux-gnu/ld-linux-aarch64.so.1 "$root/lib/ld-linux-aarch64.so.1"
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
(cd / && find "$build" -path "$build/vm" -prune -o -path "$build/vm-engines" -prune -o -path "$build/vm-slurm" -prune \
    -o -path "$cache" -prune \
    -o -path '*/CMakeFiles' -prune -o -type f \
    \( -name '*.so' -o -perm -u+x -o -name CTestTestfile.cmake -o -name DartConfiguration.tcl \) -print) |
    while read -r file; do
        mkdir -p "$root$(dirname "$file")"
        cp -a "$file" "$root$file"
    done
if programs_complete; then
    for package in "$cache"/programs/*.deb; do
        dpkg-deb -x "$package" "$root"
    done
fi
if [ "$suite" = engines ]; then
    for package in "$cache"/engines/*.deb; do
        dpkg-deb -x "$package" "$root"
    done
    # The root is the initramfs, which pivot_root cannot leave: runc makes
    # its containers with --no-pivot here (their root entered by a chroot
    # in a mount namespace of their own), after the command (run, create)
    # and the global options before it.
    mkdir -p "$root/usr/local/bin"
    cat >"$root/usr/local/bin/runc" <<'RUNC'
#!/bin/sh
command=
value=
for argument; do
    shift
    set -- "$@" "$argument"
    if [ -n "$command" ]; then
        continue
    elif [ -n "$value" ]; then
        value=
    else
        case "$argument" in
        --root | --log | --log-format | --criu | --rootless) value=yes ;;
        -*) ;;
        run | create) command=$argument && set -- "$@" --no-pivot ;;
        *) command=$argument ;;
        esac
    fi
done
exec /usr/sbin/runc "$@"
RUNC
    chmod +x "$root/usr/local/bin/runc"
    # The containers' roots hold the system's /usr alone (as on a Debian
    # system, whose /bin is /usr/bin): their shell is /usr/bin/sh.
    cp "$cache/system/busybox" "$root/usr/bin/busybox"
    ln -sf busybox "$root/usr/bin/sh"
fi
if [ "$suite" = slurm ]; then
    for package in "$cache"/slurm/*.deb; do
        dpkg-deb -x "$package" "$root"
    done
    # The alternatives Debian's scripts make (update-alternatives):
    # slurmctld, slurmd and slurmstepd (which slurmd runs by that path)
    # are the packages' *-wlm programs.
    for program in slurmctld slurmd slurmstepd; do
        ln -sf "$program-wlm" "$root/usr/sbin/$program"
    done
    mkdir -p "$root/lib/modules"
    cp "$cache"/system/modules/*.ko "$root/lib/modules/"
    # What useradd reads and writes, as a Debian system has it.
    : >"$root/etc/shadow"
    : >"$root/etc/gshadow"
    chmod 600 "$root/etc/shadow" "$root/etc/gshadow"
fi
for dir in tests scripts; do
    mkdir -p "$root$source_dir/$dir"
    cp -a "$source_dir/$dir/." "$root$source_dir/$dir/"
done
# The tests' commands run the programs through CMake's emulator for this
# build, qemu-user; here the machine runs them itself: -L (the sysroot) is
# its own root, and -E VAR=value goes to the program's environment.
cat >"$root/usr/bin/qemu-aarch64" <<'EMULATOR'
#!/bin/sh
while [ $# -gt 0 ]; do
    case "$1" in
    -L) shift 2 ;;
    -E) export "$2" && shift 2 ;;
    *) break ;;
    esac
done
exec "$@"
EMULATOR
chmod +x "$root/usr/bin/qemu-aarch64"
printf '%s\n' "$only" >"$root/vm-tests"
# After the tests: the root cgroup's controllers as they were, no cgroup
# and no process but this script's own left.
{
    echo '#!/bin/sh'
    printf "build='%s'\n" "$build"
    printf "suite='%s'\n" "$suite"
    printf "select='%s'\n" "$select $verbose"
    cat <<'INIT'
/bin/busybox mount -t proc proc /proc
/bin/busybox --install -s
export PATH=/usr/local/bin:/bin:/sbin:/usr/bin:/usr/sbin
mount -t sysfs sys /sys && mount -t devtmpfs dev /dev
# Terminals (the stand-in init's signal table makes one), as a system's
# /dev/pts.
mkdir -p /dev/pts && mount -t devpts -o ptmxmode=0666 devpts /dev/pts && ln -sf pts/ptmx /dev/ptmx
mount -t cgroup2 cgroup2 /sys/fs/cgroup
ip link set lo up
echo "@@vm-ready $(nproc) CPUs, $(uname -m), Linux $(uname -r)"
if [ "$suite" = slurm ]; then
    for module in llc stp bridge veth; do
        insmod "/lib/modules/$module.ko" || echo "insmod $module failed: the cluster cannot make its bridge"
    done
fi
if [ "$suite" != tests ]; then
    for controller in $(cat /sys/fs/cgroup/cgroup.controllers); do
        echo "+$controller" >/sys/fs/cgroup/cgroup.subtree_control
    done
fi
controls=$(cat /sys/fs/cgroup/cgroup.subtree_control)
echo @@vm-ctest-begin
# Through a pipe, so that CTest, writing to no terminal, does not colour.
{
    only=$(cat /vm-tests)
    # shellcheck disable=SC2086 # CTest's options
    ctest --test-dir "$build" $select ${only:+--tests-regex "$only"} --no-tests=error --output-on-failure </dev/null
    echo "@@vm-ctest-status $?"
} 2>&1 | cat
awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 } /^skipped: / && name != "" { print "@@vm-reason " name " " $0; name = "" }' \
    "$build/Testing/Temporary/LastTest.log"
[ "$(cat /sys/fs/cgroup/cgroup.subtree_control)" = "$controls" ] ||
    echo "@@vm-left the root cgroup's subtree_control was '$controls' and is '$(cat /sys/fs/cgroup/cgroup.subtree_control)'"
for group in /sys/fs/cgroup/*/; do
    [ ! -d "$group" ] || echo "@@vm-left the cgroup $group"
done
for proc in /proc/[0-9]*; do
    [ "${proc#/proc/}" != $$ ] || continue
    command=$(tr '\0' ' ' <"$proc/cmdline" 2>/dev/null)
    [ -z "$command" ] || echo "@@vm-left the process ${proc#/proc/} $command"
done
echo @@vm-done
poweroff -f
INIT
} >"$root/init"
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$vm/initrd.gz"

# No network device: the tests need only the loopback interface. Eight
# CPUs for the Slurm cluster: two nodes of four, on each two tasks of two
# CPUs of one step.
cpus=4
[ "$suite" != slurm ] || cpus=8
echo "booting $(basename "$(readlink -f "$cache/system/vmlinuz")") with $(du -h "$vm/initrd.gz" | cut -f1) of initramfs"
qemu-system-aarch64 -M virt -cpu cortex-a57 -smp "$cpus" -m 2048 -nographic -no-reboot -nic none \
    -kernel "$cache/system/vmlinuz" -initrd "$vm/initrd.gz" \
    -append "console=ttyAMA0 rdinit=/init quiet panic=-1" </dev/null >"$vm/console.log" 2>"$vm/qemu.log" &
qemu=$!
# shellcheck disable=SC2016 # expanded when the test ends
when_finished 'kill -KILL "$qemu" 2>/dev/null'
size=-1
quiet=0
stuck=no
while ! exited "$qemu"; do
    sleep 1
    now=$(wc -c <"$vm/console.log")
    if [ "$now" -ne "$size" ]; then
        size=$now
        quiet=0
    else
        quiet=$((quiet + 1))
    fi
    if [ "$quiet" -ge "$quiet_limit" ]; then
        stuck=yes
        kill -KILL "$qemu"
        break
    fi
done
status=0
wait "$qemu" || status=$?
console() {
    tr -d '\r' <"$vm/console.log"
}
console | sed -n 's/^@@vm-ready /vm: /p'
if [ "$stuck" = yes ]; then
    echo "vm: the console printed nothing for $((quiet_limit / 60)) minutes; the VM was stopped"
fi
if ! console | grep -q '^@@vm-done'; then
    [ "$stuck" = yes ] || echo "vm: the VM stopped before it finished (qemu exit status $status)"
    if [ -s "$vm/console.log" ]; then
        console | grep -E 'Kernel panic|Failed to execute|Run /init' | sed 's/^/  | /' || true
        echo "the console's last lines:"
        console | tail -n 25 | sed 's/^/  | /'
    fi
    [ ! -s "$vm/qemu.log" ] || { echo "qemu said:"; sed 's/^/  | /' "$vm/qemu.log"; }
    fail_now "the VM did not finish (its console is kept at $vm/console.log)"
fi

# CTest's lines, each skip with its reason.
console | sed -n '/^@@vm-ctest-begin/,/^@@vm-ctest-status/p' | grep -v -e '^@@' -e '^ *Start  *[0-9]*:' |
    while IFS= read -r line; do
        case "$line" in
        *"Test "*"#"*": "*"***Skipped"*)
            name=$(echo "$line" | sed 's/^.*Test *#[0-9]*: \([^ ]*\) .*/\1/')
            reason=$(console | sed -n "s/^@@vm-reason $name //p" | head -n 1)
            echo "vm: $line${reason:+ ($reason)}"
            ;;
        *) echo "vm: $line" ;;
        esac
    done
result=$(console | sed -n 's/^@@vm-ctest-status //p')
left=$(console | sed -n 's/^@@vm-left /  /p')
[ -z "$left" ] || { echo "vm: the tests left behind:"; echo "$left"; }
[ "$result" = 0 ] || fail_now "CTest in the VM exited with ${result:-no status} (the console is kept at $vm/console.log)"
[ -z "$left" ] || fail_now "the tests in the VM left the system otherwise than they found it"
