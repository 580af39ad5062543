#!/bin/sh
# Builds the Debian packages: amd64 (or this machine's architecture) from the
# host preset and arm64 from the aarch64 preset. They land in
# build/<preset>/packages/.
set -eu
cd "$(dirname "$0")/.."
for preset in host aarch64; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" --target affinity
    cpack --preset "$preset"
done
ls -l build/host/packages/*.deb build/aarch64/packages/*.deb
