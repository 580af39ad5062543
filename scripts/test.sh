#!/bin/sh
# The project's one test command. It builds and tests the library for this
# machine (g++ and clang++), for 64-bit Arm (under qemu-user, and inside a
# booted arm64 system), under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, and fuzzes it (eight
# seconds per allowed set and object). Every workflow runs even when one fails; the last lines
# say how each went, and the exit status is 1 if any failed.
#
# As root it installs missing Debian packages first; as anyone else it says
# what to install (scripts/install-packages.sh).
#
# Two settings, for slow or emulated machines (an arm64 system under
# qemu-user, for instance), read by the tests when they run, so that they
# take effect without a new configure; a plain run is full size with leak
# detection on:
#   AFFINITY_TEST_SIZE=small   smaller randomized tests (the sizes are in
#                              docs/testing.md)
#   AFFINITY_DETECT_LEAKS=0    no LeakSanitizer in the asan and fuzz
#                              workflows (it stops the world with ptrace,
#                              which qemu-user does not provide)
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-packages.sh test

# As many build and test jobs as this process has CPUs. Under an emulator
# (qemu-user) each ThreadSanitizer process takes about 3 GiB, so the tsan
# workflow runs no more tests at once than there are 5 GiB of memory free.
jobs=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$jobs}"
memory=$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo)
tsan_jobs=$((memory / 5))
[ "$tsan_jobs" -ge 1 ] || tsan_jobs=1
[ "$tsan_jobs" -le "$CTEST_PARALLEL_LEVEL" ] || tsan_jobs=$CTEST_PARALLEL_LEVEL

summary=""
failed=0
for preset in host aarch64 clang asan tsan fuzz; do
    echo "== $preset"
    start=$(date +%s)
    test_jobs=$CTEST_PARALLEL_LEVEL
    [ "$preset" != tsan ] || test_jobs=$tsan_jobs
    if CTEST_PARALLEL_LEVEL=$test_jobs cmake --workflow --preset "$preset"; then
        result=passed
    else
        result=FAILED
        failed=1
    fi
    summary="$summary$(printf '%-8s %-7s %5d s' "$preset" "$result" "$(($(date +%s) - start))")
"
done
echo "== summary"
printf '%s' "$summary"
exit "$failed"
