#!/bin/sh
# Runs a test program under an affinity of two of the CPUs this process may
# use (the last two), as taskset or a batch system would start it. The program
# names the two itself (--pick-two), so that under qemu the choice is made by
# the emulated program too. Exits 77 (skipped) with fewer than two CPUs.
set -eu
cpus=$("$@" --pick-two)
if [ -z "$cpus" ]; then
    echo "skipped: this needs at least two CPUs to choose from"
    exit 77
fi
exec taskset -c "$cpus" "$@"
