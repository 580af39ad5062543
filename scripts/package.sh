#!/bin/sh
# Builds the packages: Debian packages for this machine's architecture
# (amd64) and arm64, and RPM packages for x86_64 and aarch64 (laid out with
# lib64, for the RPM distributions). They land in build/<preset>/packages/.
set -eu
cd "$(dirname "$0")/.."
for preset in host aarch64 host-rpm aarch64-rpm; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    cpack --preset "$preset"
done
ls -l build/host/packages/*.deb build/aarch64/packages/*.deb build/host-rpm/packages/*.rpm \
    build/aarch64-rpm/packages/*.rpm
