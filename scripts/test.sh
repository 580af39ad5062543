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

missing=""
for package in $packages; do
    if ! dpkg-query -W -f '${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
        missing="$missing $package"
    fi
done
if [ -n "$missing" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages:$missing" >&2
        echo "Install them with:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y$missing" >&2
        exit 1
    fi
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
fi

for preset in host aarch64 clang asan tsan fuzz; do
    echo "== $preset"
    cmake --workflow --preset "$preset"
done
