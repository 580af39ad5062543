#!/bin/sh
# The deployment guide's container recipe, in Docker. The test starts a
# dockerd of its own (socket, data root and exec root in a scratch directory
# of the build tree, no bridge, no iptables changes, its containers' cgroups
# under a parent of its own), makes a base image of only the files the
# programs need (docker import, no registry), builds the guide's Dockerfiles
# on it and runs the containers with --cpuset-cpus set to two CPUs {a, b}
# (the last two this process may use), under Docker's default seccomp
# profile. At exit it stops the daemon and removes its containers, images,
# state, mounts and cgroups, and what it left in /etc and /run.
#
#   docker_test.sh --nginx|--threads|--update|--supervise CMAKE BUILD_DIR PIN_WORKERS PROBE STATIC_PIN_WORKERS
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
mode=${1#--}
cmake=$2
build=$3
pin_workers=$4
probe_program=$5
static_pin_workers=$6
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"

[ "$(id -u)" -eq 0 ] || skip "starting dockerd needs root"
find_dockerd
grep -qw cpuset /proc/cgroups || skip "the kernel has no cpuset controller"
case "$mode" in
nginx | update) program=/usr/sbin/nginx ;;
threads) program=/usr/sbin/haproxy ;;
supervise) program=/bin/sh ;;
*)
    echo "usage: $0 --nginx|--threads|--update|--supervise CMAKE BUILD_DIR PIN_WORKERS PROBE STATIC_PIN_WORKERS" >&2
    exit 2
    ;;
esac
command -v nsenter >/dev/null || skip "nsenter is not installed (Debian package util-linux)"
[ -x "$program" ] || skip "$program is not installed (Debian package $(basename "$program"))"
cpus=$(probe --pick-two)
[ -n "$cpus" ] || skip "this needs at least two CPUs"
a=${cpus%,*}
b=${cpus#*,}

# Short names: the daemon's sockets live below the scratch directory, and a
# socket's path is limited to 107 bytes.
work=$(mktemp -d "$PWD/dk.XXXXXX")
parent=affinity-docker.$$
# shellcheck disable=SC2317 # called by the EXIT trap
cleanup() {
    stop_dockerd
    end_processes_naming "$work"
    # Never remove through a mount.
    remove_mounts "$work" && rm -rf "$work"
    remove_cgroups "$parent"
    remove_made
    [ "$failed" -eq 0 ] || exit 1
}
trap cleanup EXIT
trap 'exit 130' HUP INT PIPE TERM
start_dockerd
# Docker's default profile ("default" up to release 20, "builtin" after).
docker info --format '{{.SecurityOptions}}' | grep -Eq 'name=seccomp,profile=(default|builtin)' ||
    skip "this dockerd has no seccomp profile of its own: the case is not Docker's default"

# The base image: the programs, the libraries the loader lists for them, a
# shell, the readlink with which the launcher finds where it is installed,
# and the users nginx runs as. The directories the machine makes
# symbolic links (/bin -> usr/bin) are the same links in the image.
root=$work/rootfs
mkdir -p "$root/etc" "$root/tmp" "$root/usr/local/bin"
chmod 1777 "$root/tmp"
for directory in bin sbin lib lib64; do
    [ -L "/$directory" ] && ln -s "$(readlink "/$directory")" "$root/$directory"
done
copy() { # FILE [AS]
    to=$root${2:-$(readlink -f "$(dirname "$1")")/$(basename "$1")}
    mkdir -p "$(dirname "$to")" && cp -L "$1" "$to"
}
for file in /bin/sh /usr/bin/readlink "$program" "$pin_workers"; do
    ldd "$file" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'
done | sort -u | while read -r library; do copy "$library"; done
copy /bin/sh
copy /usr/bin/readlink
copy "$program"
copy "$pin_workers" /usr/local/bin/pin_workers
copy "$static_pin_workers" /usr/local/bin/pin_workers_static
printf 'root:x:0:0::/:/bin/sh\nnobody:x:65534:65534::/:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
# nginx logs to its standard error (docker logs); each worker says where it
# pinned itself ("using cpu #I") or that the pin failed.
cat >"$root/etc/pinned-nginx.conf" <<'CONF'
daemon off;
master_process on;
worker_processes 4;
worker_cpu_affinity 0001 0010 0100 1000;
user nobody nogroup;
pid /tmp/nginx.pid;
error_log stderr info;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path /tmp/body;
    proxy_temp_path /tmp/proxy;
    fastcgi_temp_path /tmp/fastcgi;
    uwsgi_temp_path /tmp/uwsgi;
    scgi_temp_path /tmp/scgi;
    server {
        listen 127.0.0.1:8080;
        location / { return 200 "pinned\n"; }
    }
}
CONF
haproxy_config 8080 >"$root/etc/pinned-haproxy.cfg"
# The search path every image sets.
tar -C "$root" -c . |
    docker import -c 'ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' - affinity-test/app >/dev/null || { fail "docker import failed"; exit 1; }

# The guide's Dockerfiles, on the base image, with the installed tree
# (what the package holds) in the build context.
context=$work/context
mkdir -p "$context"
DESTDIR=$context/affinity "$cmake" --install "$build" --prefix /usr >/dev/null || { fail "cmake --install failed"; exit 1; }
library=$(cd "$context/affinity" && echo usr/lib/*/affinity/libaffinity.so)
cat >"$context/Dockerfile" <<DOCKERFILE
FROM affinity-test/app
COPY affinity/ /
ENV LD_PRELOAD=/$library
DOCKERFILE
cat >"$context/Dockerfile.ld-so-preload" <<DOCKERFILE
FROM affinity-test/app
COPY affinity/ /
RUN echo /$library >> /etc/ld.so.preload
DOCKERFILE
# The classic builder: BuildKit is a plugin of its own in newer releases.
for image in app-affinity:Dockerfile app-affinity-preload:Dockerfile.ld-so-preload; do
    if ! DOCKER_BUILDKIT=0 docker build --network none -q -t "${image%:*}" -f "$context/${image#*:}" \
        "$context" >"$work/build.log" 2>&1; then
        cat "$work/build.log"
        fail "docker build of ${image#*:} failed"
        exit 1
    fi
done

# The container's init process, and whether the kernel filters its system
# calls (Seccomp: 2).
container_pid() {
    docker inspect -f '{{.State.Pid}}' "$1"
}
filtered() {
    [ "$(sed -n 's/^Seccomp:[[:space:]]*//p' "/proc/$1/status")" = 2 ] ||
        fail "process $1 of the container is not under a seccomp filter"
}
# A request to the container's port 8080 from inside its network namespace.
# Not through docker exec, which under Debian 13's runc in a chroot runs the
# command outside the container's file system.
request() { # CONTAINER
    nsenter --net="/proc/$(container_pid "$1")/ns/net" -- "$probe_program" 8080 'GET / HTTP/1.0\r\n\r\n'
}
answers() { # CONTAINER
    reply=$(request "$1" 2>&1)
    case "$reply" in
    "HTTP/1.1 200 OK") echo "  answered: $reply" ;;
    *) fail "the program in $1 answered '$reply', not 'HTTP/1.1 200 OK'" ;;
    esac
}

# Whether a container's log has COUNT lines with TEXT (logged CONTAINER
# TEXT COUNT).
# shellcheck disable=SC2317 # called through wait_until
logged() {
    [ "$(docker logs "$1" 2>&1 | grep -cF -e "$2")" -ge "$3" ]
}
# nginx_workers CONTAINER COUNT: waits until COUNT workers have said which
# CPU they pin themselves to (nginx says so just before the call) and nginx
# answers, then writes one line per living worker to $work/workers.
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
        echo "worker $i $i $(affinity "/proc/$worker")"
        i=$((i + 1))
    done >"$work/workers"
}
# The CPUs asked for by the workers whose pin failed, one a line: nginx logs
# "PID#TID: sched_setaffinity(): using cpu #N", then the failure.
failed_pins() {
    docker logs "$1" 2>&1 | awk '/using cpu #/ { asked[$4] = substr($NF, 2) }
        /sched_setaffinity\(\) failed/ { print asked[$4] }'
}

# nginx IMAGE: runs nginx on {a, b} and writes its workers' lines.
nginx() {
    docker run -d --name nginx --network none --cpuset-cpus "$cpus" "$1" \
        nginx -p /tmp -e stderr -c /etc/pinned-nginx.conf >/dev/null || { fail "docker run $1 failed"; return 1; }
    nginx_workers nginx 4
    docker logs nginx 2>&1 | grep -e 'using cpu' -e 'sched_setaffinity' | sed 's/^/  | /'
}
stop() {
    docker rm -f "$@" >/dev/null
}

# pin_workers IMAGE [COMMAND...]: pin_workers' (or COMMAND's) own report of
# its four workers, from the container, in $work/pin.out.
pin_workers() {
    image=$1
    shift
    [ $# -gt 0 ] || set -- pin_workers
    docker run --rm --network none --cpuset-cpus "$cpus" "$image" "$@" 4 >"$work/pin.out" 2>&1
    pin_status=$?
    sed 's/^/  | /' "$work/pin.out"
}

case "$mode" in
nginx)
    echo "docker run --cpuset-cpus $cpus affinity-test/app (no library): nginx"
    nginx affinity-test/app && check_without "$work/workers" "$cpus"
    docker logs nginx 2>&1 | grep -q 'sched_setaffinity() failed' || fail "no pin of nginx failed without the library"
    stop nginx
    echo "the same: pin_workers"
    pin_workers affinity-test/app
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
    echo "docker run --cpuset-cpus $cpus affinity-test/app (no library): haproxy"
    docker run -d --name haproxy --network none --cpuset-cpus "$cpus" affinity-test/app \
        haproxy -db -f /etc/pinned-haproxy.cfg >/dev/null
    haproxy_threads haproxy && check_without "$work/workers" "$cpus"
    stop haproxy
    echo "docker run --cpuset-cpus $cpus app-affinity with-affinity --threads haproxy"
    docker run -d --name haproxy --network none --cpuset-cpus "$cpus" app-affinity \
        with-affinity --threads haproxy -db -f /etc/pinned-haproxy.cfg >/dev/null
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
    docker update --cpuset-cpus "$a" nginx >/dev/null || fail "docker update failed"
    nginx_workers nginx 4
    while read -r kind number _ now; do
        echo "  $kind $number: affinity {$now}"
        [ "$now" = "$a" ] || fail "$kind $number is on {$now} after the update, not {$a}"
    done <"$work/workers"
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
    docker update --cpuset-cpus "$cpus" nginx >/dev/null || fail "docker update failed"
    docker kill -s HUP nginx >/dev/null
    nginx_workers nginx 12
    # The newest four are the reload's workers.
    tail -n 4 "$work/workers" | awk '{ $2 = $3 = NR - 1; print }' >"$work/reloaded"
    check_with "$work/reloaded" "$cpus" 4
    # By now every pin of the first reload has been made.
    got=$(failed_pins nginx | sort -n | paste -sd' ' -)
    [ "$got" = "$on_b" ] ||
        fail "the workers whose pin failed asked CPUs {$got}, not {$on_b}, those the rule puts on $b"
    # A program started after the change reads the new set: nginx
    # restarted under {a} has its four workers there, and no pin fails.
    echo "docker update --cpuset-cpus $a, docker restart:"
    docker update --cpuset-cpus "$a" nginx >/dev/null || fail "docker update failed"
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
    pin_workers app-affinity with-affinity --supervise pin_workers_static
    [ "$pin_status" -eq 0 ] || fail "pin_workers_static exited with $pin_status under the supervisor"
    workers_with "$work/pin.out" "$cpus" 4
    ;;
esac
[ "$failed" -eq 0 ] && echo "docker $mode, --cpuset-cpus $cpus: all checks passed"
exit "$failed"
