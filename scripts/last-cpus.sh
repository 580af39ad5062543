#!/bin/sh
# Prints the last N CPUs (default 2) this process may run on, as a list for
# taskset -c or a cpuset ("13,14"); fewer if it may run on fewer.
set -eu
taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{ last = NF > 1 ? $2 : $1; for (c = $1; c <= last; c++) print c }' |
    tail -n "${1:-2}" | paste -sd, -
