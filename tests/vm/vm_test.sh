#!/bin/sh
# Runs the aarch64 build's tests inside a booted 64-bit Arm Linux system:
# qemu-system-aarch64, four CPUs, Debian's arm64 cloud kernel, busybox and
# the arm64 C library in an initramfs, cgroup v2 with cpusets. The tests are
# the commands CTest has for this build (see plan.cmake); their results come
# back on the console and are judged by check.cmake.
#
#   vm_test.sh BUILD_DIR CACHE_DIR CMAKE CTEST
#
# The kernel and busybox are downloaded once into CACHE_DIR. Skipped (77),
# with the reason, where a tool or package cannot be had; any other step that
# fails fails the test, saying which.
set -eu
build=$1
cache=$2
cmake=$3
ctest=$4
here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd -P)
source_dir=$(CDPATH='' cd -- "$here/../.." && pwd -P)
sysroot=/usr/aarch64-linux-gnu
vm=$build/vm

skip() {
    echo "skipped: $*"
    exit 77
}
fail() {
    echo "FAIL: $*"
    exit 1
}

command -v qemu-system-aarch64 >/dev/null || skip "no qemu-system-aarch64 (Debian package qemu-system-arm)"
command -v cpio >/dev/null || skip "no cpio (Debian package cpio)"
[ -d "$sysroot/lib" ] || skip "no arm64 C library in $sysroot (Debian package g++-aarch64-linux-gnu)"

# The kernel and busybox, from Debian's arm64 packages, wherever the
# release's packages put them (/bin or /usr/bin, ...).
fetch() {
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        [ "$(id -u)" -eq 0 ] ||
            skip "dpkg does not know arm64 packages; as root: dpkg --add-architecture arm64 && apt-get update"
        { dpkg --add-architecture arm64 && apt-get update >/dev/null; } || skip "could not add the arm64 architecture"
    fi
    kernel=$(apt-cache depends linux-image-cloud-arm64:arm64 2>/dev/null |
        awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
    [ -n "$kernel" ] || skip "no linux-image-cloud-arm64 package known to apt (apt-get update?)"
    download=$build/vm-download
    rm -rf "$download"
    mkdir -p "$download/root"
    (cd "$download" && apt-get download "$kernel" busybox-static:arm64) >"$download/apt.log" 2>&1 ||
        { cat "$download/apt.log"; skip "could not download $kernel and busybox-static:arm64"; }
    for package in "$download"/*.deb; do
        dpkg-deb -x "$package" "$download/root"
    done
    vmlinuz=$(find "$download/root" -path '*/boot/vmlinuz-*' -type f | head -n 1)
    busybox=$(find "$download/root" -path '*/bin/busybox' -type f | head -n 1)
    [ -n "$vmlinuz" ] || fail "$kernel holds no /boot/vmlinuz-*"
    [ -n "$busybox" ] || fail "busybox-static:arm64 holds no busybox"
    mkdir -p "$cache"
    cp "$vmlinuz" "$cache/vmlinuz"
    cp "$busybox" "$cache/busybox"
    rm -rf "$download"
}
if [ ! -f "$cache/vmlinuz" ] || [ ! -f "$cache/busybox" ]; then
    fetch
fi

# The real programs the suite pins (tests/programs), from their arm64
# packages, with the shared libraries they depend on (Debian names those
# packages after the library: lib*, and zlib1g); the C and C++ runtimes come
# from the cross toolchain's sysroot. Without them those tests skip in the
# VM.
fetch_programs() {
    queue="nginx:arm64 redis-server:arm64 redis-tools:arm64 haproxy:arm64"
    packages=""
    while [ -n "$queue" ]; do
        # shellcheck disable=SC2086 # a list of package names, one word each
        set -- $queue
        package=$1
        shift
        queue="$*"
        case " $packages " in *" $package "*) continue ;; esac
        packages="$packages $package"
        for dependency in $(apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks \
            --no-replaces --no-enhances "$package" 2>/dev/null | awk '$1 ~ /Depends:$/ && $2 ~ /^(lib|zlib)/ { print $2 }'); do
            case "$dependency" in libc6:* | libgcc-s1:* | libstdc++6:*) ;; *) queue="$queue $dependency" ;; esac
        done
    done
    mkdir -p "$cache/programs"
    # shellcheck disable=SC2086 # a list of package names
    if (cd "$cache/programs" && apt-get download $packages) >"$cache/programs/apt.log" 2>&1; then
        touch "$cache/programs/complete"
    else
        echo "note: could not download the arm64 programs; their tests skip in the VM:"
        tail -n 3 "$cache/programs/apt.log"
    fi
}
[ -f "$cache/programs/complete" ] || fetch_programs

rm -rf "$vm"
mkdir -p "$vm/root"
"$ctest" --test-dir "$build" --show-only=json-v1 >"$vm/tests.json" || fail "ctest could not list the tests"
"$cmake" -DTESTS="$vm/tests.json" -DOUT="$vm/run-tests.sh" -P "$here/plan.cmake" || fail "no plan for the VM"

# The initramfs (the root file system itself, so /tmp stays as it is, with
# any build under it): busybox, the arm64 C library and loader, the build's
# programs and libraries and the source tree's scripts, at their own paths.
root=$vm/root
mkdir -p "$root/bin" "$root/sbin" "$root/usr/bin" "$root/usr/sbin" "$root/lib/aarch64-linux-gnu" \
    "$root/proc" "$root/sys" "$root/dev" "$root/tmp" "$root/etc"
cp "$cache/busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
cp -a "$sysroot"/lib/*.so* "$root/lib/aarch64-linux-gnu/"
ln -s aarch64-linux-gnu/ld-linux-aarch64.so.1 "$root/lib/ld-linux-aarch64.so.1"
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
(cd / && find "$build" -path "$vm" -prune -o -path '*/CMakeFiles' -prune -o -type f \( -name '*.so' -o -perm -u+x \) -print) |
    while read -r file; do
        mkdir -p "$root$(dirname "$file")"
        cp -a "$file" "$root$file"
    done
if [ -f "$cache/programs/complete" ]; then
    for package in "$cache"/programs/*.deb; do
        dpkg-deb -x "$package" "$root"
    done
fi
for dir in tests scripts; do
    mkdir -p "$root$source_dir/$dir"
    cp -a "$source_dir/$dir/." "$root$source_dir/$dir/"
done
{
    echo '#!/bin/sh'
    echo '/bin/busybox mount -t proc proc /proc'
    echo '/bin/busybox --install -s'
    echo 'export PATH=/bin:/sbin:/usr/bin:/usr/sbin'
    echo 'mount -t sysfs sys /sys && mount -t devtmpfs dev /dev'
    echo 'mount -t cgroup2 cgroup2 /sys/fs/cgroup'
    echo 'ip link set lo up'
    # shellcheck disable=SC2016 # the VM's init script expands it
    echo 'echo "@@vm-ready $(nproc) CPUs, $(uname -m), Linux $(uname -r)"'
    cat "$vm/run-tests.sh"
    echo 'echo @@vm-done'
    echo 'poweroff -f'
} >"$root/init"
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$vm/initrd.gz"

# No network device: the tests need only the loopback interface.
echo "booting $(basename "$cache/vmlinuz") with $(du -h "$vm/initrd.gz" | cut -f1) of initramfs"
status=0
timeout 1200 qemu-system-aarch64 -M virt -cpu cortex-a57 -smp 4 -m 1024 -nographic -no-reboot -nic none \
    -kernel "$cache/vmlinuz" -initrd "$vm/initrd.gz" \
    -append "console=ttyAMA0 rdinit=/init quiet panic=-1" </dev/null >"$vm/console.log" 2>"$vm/qemu.log" ||
    status=$?
grep '^@@vm-ready' "$vm/console.log" | tr -d '\r' | sed 's/^@@vm-ready /vm: /' || true
if ! grep -q '^@@vm-done' "$vm/console.log"; then
    echo "vm: the VM stopped before it finished (qemu exit status $status)"
    if [ -s "$vm/console.log" ]; then
        grep -E 'Kernel panic|Failed to execute|Run /init' "$vm/console.log" | tr -d '\r' | sed 's/^/  | /' || true
        echo "the console's last lines:"
        tail -n 25 "$vm/console.log" | tr -d '\r' | sed 's/^/  | /'
    fi
    [ -s "$vm/qemu.log" ] && { echo "qemu said:"; sed 's/^/  | /' "$vm/qemu.log"; }
fi
"$cmake" -DTESTS="$vm/tests.json" -DLOG="$vm/console.log" -DPLAN="$vm/run-tests.sh" -P "$here/check.cmake"
