#!/bin/sh
# The project's one test command. It builds and tests the library for this
# machine (g++ and clang++), for 64-bit Arm under qemu-user, under
# AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer,
# and fuzzes it for about a minute. As root it installs missing Debian
# packages first; as anyone else it says what to install.
set -eu
cd "$(dirname "$0")/.."

packages="cmake make g++ binutils util-linux g++-aarch64-linux-gnu qemu-user
          clang libclang-rt-14-dev clang-tidy clang-format cppcheck libbenchmark-dev"
# For the suite inside a booted arm64 system (the aarch64 preset's vm test),
# which downloads Debian's arm64 kernel and busybox and so needs dpkg to know
# the arm64 architecture. Without them that test is skipped.
vm_packages="qemu-system-arm cpio"

missing() {
    for package in "$@"; do
        if ! dpkg-query -W -f '${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
            printf ' %s' "$package"
        fi
    done
}
# shellcheck disable=SC2086 # lists of package names
need=$(missing $packages)
# shellcheck disable=SC2086
vm_need=$(missing $vm_packages)
if [ "$(id -u)" -eq 0 ]; then
    update=no
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        dpkg --add-architecture arm64
        update=yes
    fi
    if [ -n "$need$vm_need" ] || [ "$update" = yes ]; then
        apt-get update
    fi
    if [ -n "$need$vm_need" ]; then
        # shellcheck disable=SC2086
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $need $vm_need
    fi
else
    if [ -n "$need" ]; then
        echo "Missing Debian packages:$need" >&2
        echo "Install them with:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y$need$vm_need" >&2
        exit 1
    fi
    if [ -n "$vm_need" ]; then
        echo "note: without$vm_need the suite is not run inside a booted arm64 system" >&2
    fi
fi

for preset in host aarch64 clang asan tsan fuzz; do
    echo "== $preset"
    cmake --workflow --preset "$preset"
done
