#!/bin/sh
# Runs a test program (with its launcher) as a child of this shell, under the
# test's time limit: the watchdog of tests/lib.sh, started here, ends the
# program and everything below it at AFFINITY_TEST_LIMIT, so that what the
# program started (a supervisor, the programs it serves) is not left running
# when the test hangs. The program's status is this script's.
#
#   time_limit.sh COMMAND...
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
"$@"
