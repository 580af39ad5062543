#!/bin/sh
# Runs a test command with the run's AFFINITY_DETECT_LEAKS, read now, when
# the test runs, rather than when CMake configured: 0 turns LeakSanitizer
# off (it stops the world with ptrace, which qemu-user does not provide);
# unset, empty or 1 leaves it on. ASAN_OPTIONS that the run sets itself are
# kept, and reach an emulated program through the emulator's environment.
#
#   sanitizer_options.sh COMMAND...
set -eu
case "${AFFINITY_DETECT_LEAKS-}" in
0)
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
    export ASAN_OPTIONS
    ;;
"" | 1) ;;
*)
    echo "AFFINITY_DETECT_LEAKS is '$AFFINITY_DETECT_LEAKS'; it must be 0, 1 or unset" >&2
    exit 2
    ;;
esac
exec "$@"
