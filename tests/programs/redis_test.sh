#!/bin/sh
# redis-server with "server_cpulist", which pins its main thread with
# sched_setaffinity(0, sizeof(cpu_set_t), ...). Under the two CPUs {a, b}:
#   - one CPU c outside {a, b}: without the library the pin fails (the main
#     thread keeps {a, b}) or escapes (c); with libaffinity.so it lands on
#     the CPU the rule gives;
#   - two CPUs outside {a, b}: where the rule passes the request on
#     unchanged, it fares exactly as without the library; else it lands
#     where the rule puts it.
# Each time redis answers PING on the loopback address.
#
#   redis_test.sh --taskset|--cpuset /usr/bin/redis-server object LIBRARY PROBE PACKAGES   (see common.sh)
# shellcheck source=tests/programs/common.sh
. "$(dirname "$0")/common.sh"

# Two CPUs outside {a, b}: CPUs this machine has where it has them, else
# CPUs it does not have (1000, 1001).
online=$(grep -c '^processor' /proc/cpuinfo)
outside=""
cpu=0
while [ "$cpu" -lt "$online" ] && [ "$(echo "$outside" | wc -w)" -lt 2 ]; do
    [ "$cpu" = "$a" ] || [ "$cpu" = "$b" ] || outside="$outside $cpu"
    cpu=$((cpu + 1))
done
# shellcheck disable=SC2086 # a list of CPU numbers, one word each
set -- $outside 1000 1001
c=$1
d=$2

# run WITH|WITHOUT CPULIST: sets main_thread to the main thread's affinity once
# redis answers PING.
run() {
    main_thread="-"
    port=$("$probe" --free-port)
    rm -rf "$work/redis" && mkdir -p "$work/redis"
    start "$1" "$program" --port "$port" --bind 127.0.0.1 --save '' --appendonly no --daemonize no \
        --dir "$work/redis" --logfile "$work/redis/redis.log" --pidfile "$work/redis/redis.pid" \
        --server_cpulist "$2"
    # The main thread pins itself before it serves.
    if ! wait_until sh -c "'$probe' $port 'PING\\r\\n' | grep -qx '+PONG'"; then
        gave_up "redis-server did not answer PING $1 the library" "$work/redis/redis.log"
        return
    fi
    pid=$(cat "$work/redis/redis.pid")
    main_thread=$(affinity "/proc/$pid")
    kill -TERM "$pid"
    wait_until exited "$pid"
    stop
}

run without "$c"
without=$main_thread
run with "$c"
with=$main_thread
want=$(rule "$cpus" "$c")
echo "server_cpulist $c under {$cpus}: without the library {$without}, with $(basename "$library") {$with}; the rule gives {$want}"
case "$without" in
"$(given)" | "$c") ;;
*) fail "without the library the main thread is on {$without}: neither failed ({$cpus}) nor escaped ({$c})" ;;
esac
[ "$with" = "$want" ] || fail "with the library the main thread is on {$with}, not {$want}"

run without "$c,$d"
without=$main_thread
run with "$c,$d"
with=$main_thread
want=$(rule "$cpus" "$c,$d")
# The request in the kernel's notation: all of a set, as the allowed set, is kept whole.
if [ "$want" = "$(rule "$c,$d" "$c,$d")" ]; then
    echo "server_cpulist $c,$d under {$cpus}: without the library {$without}, with $(basename "$library") {$with}; the rule passes it on unchanged"
    [ "$with" = "$without" ] || fail "the request {$c,$d}, passed on unchanged, fared otherwise than without the library"
else
    echo "server_cpulist $c,$d under {$cpus}: without the library {$without}, with $(basename "$library") {$with}; the rule gives {$want}"
    [ "$with" = "$want" ] || fail "with the library the main thread is on {$with}, not {$want}"
fi
finish
