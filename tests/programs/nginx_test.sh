#!/bin/sh
# nginx with "worker_processes 4" and "worker_cpu_affinity 0001 0010 0100
# 1000": worker i pins itself to CPU i with sched_setaffinity(0,
# sizeof(cpu_set_t), ...). Under the two CPUs {a, b}, without the library
# some worker's pin fails (the error log says "sched_setaffinity() failed")
# or lands outside {a, b}; with libaffinity.so each worker is on the CPU the
# rule gives, and nginx answers a request on the loopback address.
#
#   nginx_test.sh --taskset|--cpuset /usr/sbin/nginx object|supervisor LIBRARY PROBE PACKAGES   (see common.sh)
# shellcheck source=tests/programs/common.sh
. "$(dirname "$0")/common.sh"

# run WITH|WITHOUT: starts nginx, waits for its four workers to have pinned
# (or failed to), and writes one line per worker to $work/workers.
run() {
    : >"$work/workers"
    answer=""
    port=$("$probe" --free-port)
    rm -rf "$work/nginx" && mkdir -p "$work/nginx"
    nginx_config "$port" "$work/nginx" "$work/nginx/error.log" >"$work/nginx/nginx.conf"
    start "$1" "$program" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf"
    # Each worker logs its pin ("using cpu #I") or the failure before it
    # serves anything.
    if ! wait_until sh -c "[ \$(grep -c -e 'using cpu #' -e 'sched_setaffinity() failed' '$work/nginx/error.log') -ge 4 ]"; then
        gave_up "nginx did not start its four workers $1 the library" "$work/nginx/error.log"
        return
    fi
    master=$(cat "$work/nginx/nginx.pid")
    answer=$("$probe" "$port" 'GET / HTTP/1.0\r\n\r\n')
    i=0
    for worker in $(children "$master"); do
        worker_report "$i" "$i" ok mask="$(affinity "/proc/$worker")"
        i=$((i + 1))
    done >"$work/workers"
    kill -QUIT "$master"
    wait_until exited "$master"
    stop
    sed 's/^/  | /' "$work/nginx/error.log" | grep -e 'using cpu' -e 'sched_setaffinity'
}

echo "without the library, under {$cpus}:"
run without
check_without "$work/workers" "$cpus"

echo "with $(basename "$library"), under {$cpus}:"
run with
check_with "$work/workers" "$cpus" 4
! grep -q 'sched_setaffinity() failed' "$work/nginx/error.log" || fail "a pin failed with the library"
case "$answer" in
"HTTP/1.1 200 OK") echo "  answered: $answer" ;;
*) fail "nginx answered '$answer', not 'HTTP/1.1 200 OK'" ;;
esac
finish
