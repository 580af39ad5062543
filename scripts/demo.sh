#!/bin/sh
# See what the library does, in one command: a program whose worker i pins
# itself to CPU i, started on fewer CPUs than it expects, without the library
# and with it, side by side. Then, as root on a machine with a cpuset
# controller, the same inside a cpuset cgroup, as in a container.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-packages.sh demo >&2
cmake --preset host >/dev/null
cmake --build --preset host --target affinity pin_workers probe >/dev/null
library=$PWD/build/host/src/libaffinity.so
example=$PWD/build/host/examples/pin_workers
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The last two CPUs this process may use, or its only one: the tests' choice.
cpus=$(build/host/tests/probe --last-cpus 2)

# side_by_side WITHOUT WITH: one row per worker, from pin_workers' named
# fields, read by the tests' own reader of them.
# shellcheck source=tests/workers.sh
. tests/workers.sh
side_by_side() {
    printf '%-7s %-10s %-34s %s\n' worker "asks CPU" "without the library" "with it"
    awk -v allowed=",$cpus," "$workers_field"'
        function cell(line,    cpu) {
            if (line_field(line, "result") != "ok") return "error: " line_field(line, "error")
            cpu = line_field(line, "cpu")
            return "CPU " cpu (index(allowed, "," cpu ",") ? "" : ", outside {" substr(allowed, 2, length(allowed) - 2) "}")
        }
        FNR == 1 { file++ }
        /^worker=/ { i = line_field($0, "worker"); row[file, i] = $0; n = i + 1 > n ? i + 1 : n }
        END {
            for (i = 0; i < n; i++) {
                with = cell(row[2, i])
                if (line_field(row[2, i], "result") == "ok") with = with ", mask {" line_field(row[2, i], "mask") "}"
                printf "%-7d %-10d %-34s %s\n", i, line_field(row[1, i], "asked"), cell(row[1, i]), with
            }
        }' "$1" "$2"
}

taskset -c "$cpus" "$example" >"$work/without" 2>/dev/null && without=0 || without=$?
taskset -c "$cpus" env LD_PRELOAD="$library" "$example" >"$work/with" 2>/dev/null && with=0 || with=$?
echo "This machine has $(nproc --all) CPUs. pin_workers starts $(grep -c '^worker=' "$work/with") workers, and worker i"
echo "pins itself to CPU i. Both runs start with 'taskset -c $cpus': the program may use CPUs {$cpus} only."
echo
side_by_side "$work/without" "$work/with"
echo
echo "exit status without the library: $without; with it: $with"
echo "(taskset only narrows the affinity: without the library a pin to an existing CPU outside it"
echo " succeeds and leaves the range, and a pin to a CPU that does not exist fails)"

echo
if [ "$(id -u)" -ne 0 ]; then
    echo "The container case (a cpuset cgroup) needs root; run this as root to see it."
    exit 0
fi
echo "The container case: both runs inside a new cpuset cgroup holding CPUs {$cpus}."
status=0
sh scripts/in-cpuset.sh "$cpus" "$example" >"$work/without" 2>"$work/error" || status=$?
if [ "$status" -eq 77 ]; then
    sed 's/^skipped: /Not shown: /' "$work/error"
    exit 0
fi
without=$status
sh scripts/in-cpuset.sh "$cpus" env LD_PRELOAD="$library" "$example" >"$work/with" 2>/dev/null && with=0 || with=$?
echo
side_by_side "$work/without" "$work/with"
echo
echo "exit status without the library: $without; with it: $with"
echo "(inside a cpuset the kernel refuses a pin to any CPU outside it, as a container does)"
