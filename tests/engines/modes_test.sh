#!/bin/sh
# The engine scripts' modes as the suite registers them (the lists of
# tests/cmake/engines.cmake) against each script's own list, which
# SCRIPT --modes prints: every mode of a script is registered as a test, and
# nothing is registered that is no mode of its script.
#
#   modes_test.sh SCRIPT "MODE..." [SCRIPT "MODE..."]...
#
# SCRIPT is a file name of this directory. A script of this directory that
# answers --modes (one with a modes= line) and is not given fails too.
set -u
here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd -P)
# shellcheck source=tests/lib.sh
. "$here/../lib.sh"

if [ $# -eq 0 ] || [ $(($# % 2)) -ne 0 ]; then
    fail_now "usage: $0 SCRIPT \"MODE...\" [SCRIPT \"MODE...\"]..."
fi
given=""
while [ $# -gt 0 ]; do
    script=$1
    given="$given $script"
    registered=$2
    shift 2
    if ! own=$(sh "$here/$script" --modes); then
        fail "$script --modes failed"
        continue
    fi
    [ -n "$own" ] || fail "$script --modes lists no mode"
    missing=0
    for mode in $own; do
        case " $registered " in
        *" $mode "*) ;;
        *)
            fail "$script has the mode $mode, which is not registered (engine_modes in tests/cmake/engines.cmake)"
            missing=1
            ;;
        esac
    done
    for mode in $registered; do
        case " $own " in
        *" $mode "*) ;;
        *)
            fail "$mode is registered for $script, which has no such mode (its modes: $own)"
            missing=1
            ;;
        esac
    done
    [ "$missing" -eq 1 ] || echo "$script: its modes, each registered: $own"
done
for path in "$here"/*_test.sh; do
    script=${path##*/}
    case "$given " in
    *" $script "*) ;;
    *) ! grep -q '^modes=' "$path" || fail "$script has modes, and no list of them is registered (engine_modes)" ;;
    esac
done
exit "$failed"
