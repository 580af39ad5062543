#!/bin/sh
# Runs a test script of a cross build on a machine of the build's own
# architecture (the booted arm64 system of vm_test.sh), and skips it (77)
# elsewhere: under qemu-user the engines' own programs (runc) are the
# build machine's, and a seccomp filter would apply to the emulator's own
# system calls.
#
#   native.sh ARCHITECTURE SCRIPT [ARGUMENTS...]
set -eu
architecture=$1
shift
machine=$(uname -m)
if [ "$machine" != "$architecture" ]; then
    echo "skipped: this test of the $architecture build runs on a machine of that architecture (the booted system: ctest -L vm), not on $machine"
    exit 77
fi
exec sh "$@"
