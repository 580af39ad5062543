#!/bin/sh
# The deployment guide's container recipe, in Docker, as the guide writes it:
# its Dockerfiles and docker lines are read from docs/deployment.md (recipe,
# common.sh). On a daemon of the test's own (docker.sh) and a base image,
# app, of only the files the programs need (docker import, no registry), the
# test builds the guide's Dockerfiles and runs the containers with
# --cpuset-cpus set to two CPUs {a, b} (the last two this process may use),
# under Docker's default seccomp profile.
#
#   docker_test.sh --MODE CMAKE BUILD_DIR PIN_WORKERS PROBE STATIC_PIN_WORKERS
#   docker_test.sh --modes   (prints the modes)
#
#   --nginx    nginx with worker_cpu_affinity 0001 0010 0100 1000 and
#              pin_workers: in the image without the library their pins
#              fail; in the image with ENV LD_PRELOAD and in the one with
#              /etc/ld.so.preload each worker is where the rule puts it
#   --threads  HAProxy (cpu-map, pthread_setaffinity_np) started through
#              with-affinity --threads in the image with ENV LD_PRELOAD
#   --update   docker update --cpuset-cpus while nginx runs with the
#              library: the kernel moves the workers into the new cpuset,
#              nginx's workers started after the change (a reload) get the
#              allowed set read when nginx started, and nginx restarted
#              after the change pins inside the new set
#   --supervise  pin_workers linked statically, which no preload reaches:
#              in the image with ENV LD_PRELOAD its pins fail; through
#              with-affinity --supervise each worker is where the rule puts it
#
# PROBE (tests/programs/probe) makes the requests, from the host, in the
# container's network namespace. Needs root, dockerd and its client (Debian
# package docker.io, and docker-cli from Debian 13 on), a cpuset controller,
# overlay file systems, two CPUs, nsenter, and nginx or haproxy; skipped (77)
# with the reason otherwise.

# The modes, the script's one list of them (--modes prints it, for the
# suite's check that each is registered: engines.modes), and its usage:
# modes.sh reads the mode.
modes="nginx threads update supervise"
usage="CMAKE BUILD_DIR PIN_WORKERS PROBE STATIC_PIN_WORKERS"
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/modes.sh"
cmake=$2
build=$3
pin_workers=$4
probe_program=$5
static_pin_workers=$6
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"

# shellcheck source=tests/engines/docker.sh
. "$here/docker.sh"

docker_need
case "$mode" in
nginx | update) program=/usr/sbin/nginx ;;
threads) program=/usr/sbin/haproxy ;;
supervise) program=/bin/sh ;;
*)
    echo "$0: mode $mode is listed but not run" >&2
    exit 2
    ;;
esac
command -v nsenter >/dev/null || skip "nsenter is not installed (Debian package util-linux)"
[ -x "$program" ] || skip "$program is not installed (Debian package $(basename "$program"))"
cpus=$(probe --pick-two)
[ -n "$cpus" ] || skip "this needs at least two CPUs"
a=${cpus%,*}
b=${cpus#*,}

docker_start
work=$docker_dir
docker_default_profile || skip "this dockerd has no seccomp profile of its own: the case is not Docker's default"

# The base image, app, as the guide calls the application's: the programs,
# a shell, the readlink with which the launcher finds where it is installed,
# and nginx's and HAProxy's configurations. nginx logs to its standard
# error (docker logs); each worker says where it pinned itself ("using cpu
# #I") or that the pin failed.
docker_root
for file in /bin/sh /usr/bin/readlink "$program"; do
    docker_root_add "$file"
done
docker_root_add "$pin_workers" /usr/local/bin/pin_workers
docker_root_add "$static_pin_workers" /usr/local/bin/pin_workers_static
nginx_config 8080 /tmp stderr >"$docker_root_dir/etc/pinned-nginx.conf"
haproxy_config 8080 >"$docker_root_dir/etc/pinned-haproxy.cfg"
docker_import app

# The guide's Dockerfiles, each in a build context with the installed tree
# (what the package holds), built as the guide builds them.
context=$work/context
mkdir -p "$context"
DESTDIR=$context/affinity "$cmake" --install "$build" --prefix /usr >/dev/null || fail_now "cmake --install failed"
library=$(cd "$context/affinity" && echo usr/lib/*/affinity/libaffinity.so)
multiarch=${library#usr/lib/}
multiarch=${multiarch%%/*}
for image in app-affinity:dockerfile-preload app-affinity-preload:dockerfile-ld-so-preload; do
    mkdir "$context/${image%:*}"
    cp -a "$context/affinity" "$context/${image%:*}/"
    recipe "${image#*:}" MULTIARCH="$multiarch" >"$context/${image%:*}/Dockerfile" || fail_now "no Dockerfile ${image#*:}"
    if ! (cd "$context/${image%:*}" && run_recipe -o "$work/build.log" docker-build IMAGE="${image%:*}"); then
        cat "$work/build.log"
        fail_now "docker build of ${image%:*} (the guide's ${image#*:}) failed"
    fi
done

# nginx_workers CONTAINER COUNT: waits until COUNT workers have said which
# CPU they pin themselves to (nginx says so just before the call) and nginx
# answers, then writes the report (tests/workers.sh) of its living workers
# to $work/workers, in the order nginx started them: worker i asked for CPU i.
nginx_workers() {
    if ! wait_until logged "$1" 'using cpu #' "$2"; then
        fail "nginx in $1 did not start $2 workers"
        docker logs "$1" 2>&1 | tail -n 20
        return 1
    fi
    answers "$1"
    master=$(container_pid "$1")
    i=0
    for worker in $(children "$master"); do
        filtered "$worker"
        worker_report "$i" "$i" ok tid="$worker" mask="$(affinity "/proc/$worker")"
        i=$((i + 1))
    done >"$work/workers"
}
# The CPUs asked for by the workers whose pin failed, one a line: nginx logs
# "PID#TID: sched_setaffinity(): using cpu #N", then the failure.
failed_pins() {
    docker logs "$1" 2>&1 | awk '/using cpu #/ { asked[$4] = substr($NF, 2) }
        /sched_setaffinity\(\) failed/ { print asked[$4] }'
}

# nginx IMAGE: runs nginx on {a, b} by the guide's line and writes its
# workers' report.
nginx() {
    run_recipe run-nginx CPUS="$cpus" IMAGE="$1" >/dev/null || { fail "docker run $1 failed"; return 1; }
    nginx_workers nginx 4
    docker logs nginx 2>&1 | grep -e 'using cpu' -e 'sched_setaffinity' | sed 's/^/  | /'
}
stop() {
    docker rm -f "$@" >/dev/null
}

# pin_workers IMAGE [PROGRAM]: pin_workers' (or PROGRAM's) own report of its
# four workers, from the container, in $work/pin.out.
pin_workers() {
    run_recipe -o "$work/pin.out" run-pin-workers CPUS="$cpus" IMAGE="$1" PROGRAM="${2:-pin_workers}"
    pin_status=$?
    sed 's/^/  | /' "$work/pin.out"
}

case "$mode" in
nginx)
    echo "docker run --cpuset-cpus $cpus app (no library): nginx"
    nginx app && check_without "$work/workers" "$cpus"
    docker logs nginx 2>&1 | grep -q 'sched_setaffinity() failed' || fail "no pin of nginx failed without the library"
    stop nginx
    echo "the same: pin_workers"
    pin_workers app
    workers_without "$work/pin.out" "$cpus"
    for image in app-affinity app-affinity-preload; do
        echo "docker run --cpuset-cpus $cpus $image: nginx"
        nginx "$image" && check_with "$work/workers" "$cpus" 4
        ! docker logs nginx 2>&1 | grep -q 'sched_setaffinity() failed' || fail "a pin of nginx failed with the library"
        stop nginx
        echo "the same: pin_workers"
        pin_workers "$image"
        [ "$pin_status" -eq 0 ] || fail "pin_workers exited with $pin_status with the library"
        workers_with "$work/pin.out" "$cpus" 4
    done
    ;;
threads)
    # haproxy_threads CONTAINER: the main thread and the three it starts.
    haproxy_threads() {
        if ! wait_until request "$1"; then
            fail "HAProxy in $1 did not answer"
            docker logs "$1" 2>&1 | tail -n 20
            return 1
        fi
        pid=$(container_pid "$1")
        filtered "$pid"
        threads "$pid" 4 >"$work/workers"
        answers "$1"
    }
    # Without the library: the guide's line without the launcher, which the
    # base image does not hold.
    echo "docker run --cpuset-cpus $cpus app (no library): haproxy"
    docker run -d --name haproxy --network none --cpuset-cpus "$cpus" app \
        haproxy -db -f /etc/pinned-haproxy.cfg >/dev/null
    haproxy_threads haproxy && check_without "$work/workers" "$cpus"
    stop haproxy
    echo "docker run --cpuset-cpus $cpus app-affinity with-affinity --threads haproxy"
    run_recipe run-haproxy-threads CPUS="$cpus" >/dev/null
    haproxy_threads haproxy && check_with "$work/workers" "$cpus" 4
    pid=$(container_pid haproxy)
    tr '\0' '\n' <"/proc/$pid/environ" | grep -qx "LD_PRELOAD=/${library%/*}/libaffinity-threads.so:/$library" ||
        fail "HAProxy's LD_PRELOAD is not libaffinity-threads.so before the image's libaffinity.so"
    stop haproxy
    ;;
update)
    echo "docker run --cpuset-cpus $cpus app-affinity: nginx"
    nginx app-affinity && check_with "$work/workers" "$cpus" 4
    # The cpuset shrinks to {a}: the kernel moves every thread in it there.
    echo "docker update --cpuset-cpus $a:"
    run_recipe update CPUS="$a" >/dev/null || fail "docker update failed"
    nginx_workers nginx 4
    awk "$workers_field"'{ print field("worker"), field("mask") }' "$work/workers" | while read -r number now; do
        echo "  worker $number: affinity {$now}"
        [ "$now" = "$a" ] || fail "worker $number is on {$now} after the update, not {$a}"
    done
    # A reload starts four new workers from the master, which read the
    # allowed set {a, b} when it started: the pins the rule puts on b fail
    # with EINVAL, those it puts on a hold.
    echo "docker kill -s HUP (new workers under {$a}):"
    docker kill -s HUP nginx >/dev/null
    nginx_workers nginx 8
    on_b=$(for i in 0 1 2 3; do [ "$(rule "$cpus" "$i")" = "$b" ] && echo "$i"; done | paste -sd' ' -)
    wait_until logged nginx 'sched_setaffinity() failed (22: Invalid argument)' "$(echo "$on_b" | wc -w)"
    docker logs nginx 2>&1 | grep -e 'using cpu' -e 'sched_setaffinity' | tail -n +5 | sed 's/^/  | /'
    # Back to {a, b}: a reload's workers are where the rule puts them again.
    echo "docker update --cpuset-cpus $cpus, docker kill -s HUP:"
    run_recipe update CPUS="$cpus" >/dev/null || fail "docker update failed"
    docker kill -s HUP nginx >/dev/null
    nginx_workers nginx 12
    # The newest four are the reload's workers, 0 to 3.
    tail -n 4 "$work/workers" | awk '{ sub(/^worker=[0-9]+ asked=[0-9]+ /, "worker=" NR - 1 " asked=" NR - 1 " "); print }' >"$work/reloaded"
    check_with "$work/reloaded" "$cpus" 4
    # By now every pin of the first reload has been made.
    got=$(failed_pins nginx | sort -n | paste -sd' ' -)
    [ "$got" = "$on_b" ] ||
        fail "the workers whose pin failed asked CPUs {$got}, not {$on_b}, those the rule puts on $b"
    # A program started after the change reads the new set: nginx
    # restarted under {a} has its four workers there, and no pin fails.
    echo "docker update --cpuset-cpus $a, docker restart:"
    run_recipe update CPUS="$a" >/dev/null || fail "docker update failed"
    docker restart -t 10 nginx >/dev/null || fail "docker restart failed"
    nginx_workers nginx 16
    check_with "$work/workers" "$a" 4
    [ "$(failed_pins nginx | wc -l)" -eq "$(echo "$on_b" | wc -w)" ] || fail "a pin failed after the restart under {$a}"
    stop nginx
    ;;
supervise)
    echo "docker run --cpuset-cpus $cpus app-affinity pin_workers_static (ENV LD_PRELOAD does not reach it):"
    pin_workers app-affinity pin_workers_static
    workers_without "$work/pin.out" "$cpus"
    echo "docker run --cpuset-cpus $cpus app-affinity with-affinity --supervise pin_workers_static:"
    run_recipe -o "$work/pin.out" run-supervised CPUS="$cpus"
    pin_status=$?
    sed 's/^/  | /' "$work/pin.out"
    [ "$pin_status" -eq 0 ] || fail "pin_workers_static exited with $pin_status under the supervisor"
    workers_with "$work/pin.out" "$cpus" 4
    ;;
esac
[ "$failed" -eq 0 ] && echo "docker $mode, --cpuset-cpus $cpus: all checks passed"
exit "$failed"
