# shellcheck shell=sh
# Shared by the tests that run real programs and engines (sourced, after
# tests/lib.sh): where a thread runs, and the checks on where pinned threads
# ended. The rule comes from the model: the caller defines probe(), which
# runs the built probe with its arguments.

# The affinity of a process or thread (/proc/PID or /proc/PID/task/TID), as
# the kernel lists it ("13", "13-14", "0,2"); nothing once it has gone.
affinity() {
    sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' "$1/status" 2>/dev/null
}

# The processes whose parent is PID, in the order they were started.
children() {
    for stat in /proc/[0-9]*/stat; do
        sed -n 's/^\([0-9]*\) .*) [A-Za-z] \([0-9]*\) .*/\1 \2/p' "$stat" 2>/dev/null
    done | awk -v parent="$1" '$2 == parent { print $1 }' | sort -n
}

# The report (workers.sh's worker_report) of a program's main thread (I = 0)
# and the last COUNT - 1 threads it started (an emulator may have started
# one of its own before them): thread I asked for CPU I.
threads() { # PID COUNT
    i=0
    for task in $1 $(cd "/proc/$1/task" && printf '%s\n' * | sort -n | grep -vx "$1" | tail -n $(($2 - 1))); do
        worker_report "$i" "$i" ok mask="$(affinity "/proc/$1/task/$task")"
        i=$((i + 1))
    done
}

# Where the rule puts a request (a CPU list) under the allowed set ALLOWED,
# as the model says, in the kernel's notation. A request of all of ALLOWED
# keeps it whole: that is ALLOWED as the kernel lists it.
rule() { # ALLOWED REQUEST
    probe --rule "$1" "$2"
}

# A report in FILE, judged by workers.sh, under the allowed set ALLOWED.
# check_without prints where each worker is, and fails unless some pin did
# not land where the rule puts it: without the library the test would show
# nothing otherwise. check_with fails unless there are COUNT workers, each
# where the rule puts it.
check_without() { # FILE ALLOWED [COUNT]
    check_workers_without "$2" "$1" "${3-}" ||
        fail "without the library every pin landed where the rule puts it, or no worker reported: the test shows nothing"
}
check_with() { # FILE ALLOWED COUNT
    sed 's/^/  /' "$1"
    [ "$(grep -c '^worker=' "$1")" -eq "$3" ] || fail "$(grep -c '^worker=' "$1") of $3 pinned"
    check_workers "$2" "$1" || fail "not every worker is where the rule puts it"
}

# HAProxy's configuration for the pinning tests, on the host and in a
# container: four threads, thread i pinned to CPU i - 1 (cpu-map), each
# answering on 127.0.0.1:PORT.
haproxy_config() { # PORT
    cat <<CONF
global
    nbthread 4
    cpu-map auto:1/1-4 0-3
defaults
    mode http
    timeout client 10s
    timeout connect 10s
    timeout server 10s
frontend pinned
    bind 127.0.0.1:$1
    http-request return status 200 content-type text/plain string "pinned"
CONF
}

# nginx's configuration for the pinning tests, on the host and in a
# container: four workers, worker i pinned to CPU i (worker_cpu_affinity),
# answering on 127.0.0.1:PORT, with its pid file and temporary files in DIR
# and its log to ERROR_LOG ("stderr" for the container's log). Made as
# root, the workers run as nobody.
nginx_config() { # PORT DIR ERROR_LOG
    user=""
    [ "$(id -u)" -ne 0 ] || user="user nobody nogroup;"
    cat <<CONF
daemon off;
master_process on;
worker_processes 4;
worker_cpu_affinity 0001 0010 0100 1000;
$user
pid $2/nginx.pid;
error_log $3 info;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $2/body;
    proxy_temp_path $2/proxy;
    fastcgi_temp_path $2/fastcgi;
    uwsgi_temp_path $2/uwsgi;
    scgi_temp_path $2/scgi;
    server {
        listen 127.0.0.1:$1;
        location / { return 200 "pinned\\n"; }
    }
}
CONF
}
