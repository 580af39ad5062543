#!/bin/sh
# HAProxy with "nbthread 4" and "cpu-map auto:1/1-4 0-3": each thread i (1
# to 4) pins itself to CPU i - 1 as it starts, with
# pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), ...) (strace
# shows HAProxy 2.6's sched_setaffinity(TID, 128, ...) from each thread for
# its own id, TID). Under the two CPUs
# {a, b}, without the library some thread's pin fails (it keeps {a, b}) or
# lands outside {a, b}; with libaffinity-threads.so each thread is on the
# CPU the rule gives, and HAProxy answers a request on the loopback address.
#
#   haproxy_test.sh --taskset|--cpuset /usr/sbin/haproxy object|supervisor LIBRARY PROBE PACKAGES   (see common.sh)
# shellcheck source=tests/programs/common.sh
. "$(dirname "$0")/common.sh"

# run WITH|WITHOUT: starts HAProxy, waits for it to answer, and writes one
# line per thread to $work/threads.
run() {
    port=$("$probe" --free-port)
    haproxy_config "$port" >"$work/haproxy.cfg"
    : >"$work/threads"
    start "$1" "$program" -db -f "$work/haproxy.cfg"
    # The threads are pinned before HAProxy serves.
    if ! wait_until sh -c "'$probe' $port 'GET / HTTP/1.0\\r\\n\\r\\n' | grep -qx 'HTTP/1.1 200 OK'"; then
        gave_up "HAProxy did not answer $1 the library"
        return
    fi
    pid=$(program_pid) || { fail "no HAProxy process found"; stop; return; }
    threads "$pid" 4 >"$work/threads"
    kill -TERM "$pid"
    wait_until exited "$pid"
    stop
}

echo "without the library, under {$cpus}:"
run without
check_without "$work/threads" "$cpus"

echo "with $(basename "$library"), under {$cpus}:"
run with
check_with "$work/threads" "$cpus" 4
finish
