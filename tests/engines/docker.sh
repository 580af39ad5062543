# shellcheck shell=sh
# A Docker daemon of the test's own, and images built on it without a
# registry (sourced after common.sh). The daemon's socket, pid file, data
# root, exec root, configuration and log live in a scratch directory below
# the current one (the build tree), its containers' cgroups under a parent
# of its own; it makes no bridge and changes no iptables rules, so that it
# meets no other daemon on the machine. Everything it made goes when the
# test ends, however it ends (when_finished, tests/lib.sh).
#
#   docker_need            skips (77) unless this is root and there are
#                          dockerd, its own client, a cpuset controller and
#                          overlay file systems
#   docker_lacks           true where docker_need would skip, the reason
#                          in docker_lack
#   docker_start [OPTION...]
#                          starts the daemon with dockerd's OPTIONs besides
#                          its private paths (a seccomp profile, a runtime)
#                          and waits until it answers; skips where dockerd
#                          cannot run here, fails otherwise. Sets docker_dir,
#                          the scratch directory, which the test may use for
#                          its own files too, and arranges docker_stop
#   docker ARGUMENT...     the daemon's own client, talking to it
#   docker_stop            removes its containers and images, stops it and
#                          what it started, unmounts what it left mounted,
#                          and removes docker_dir, its cgroups and what it
#                          wrote to /etc and /run; fails if a mount stays.
#                          Arranged with when_finished: a test that sets an
#                          EXIT trap of its own replaces lib.sh's, and with
#                          it this
#   docker_default_profile true if the daemon puts containers under
#                          Docker's own default seccomp profile
#
# A base image with only the files its programs need, by docker import:
#
#   docker_root            starts its tree, docker_root_dir: /etc, /tmp,
#                          /usr/local/bin, the machine's links of /bin,
#                          /sbin, /lib and /lib64, and the users root and
#                          nobody (the one servers drop to)
#   docker_root_add FILE [AS]
#                          copies FILE to AS in the image (by default to its
#                          own path, links resolved), with the libraries the
#                          loader lists for it
#   docker_import IMAGE    makes the tree the image IMAGE, with the usual
#                          search path
#
# And a container's processes, seen from the host:
#
#   container_pid CONTAINER   the pid of its first process
#   filtered PID              fails unless the kernel filters PID's system
#                             calls (Seccomp: 2)
#   request CONTAINER         an HTTP request to its port 8080, from inside
#                             its network namespace, by the built probe
#   answers CONTAINER         fails unless that is answered "200 OK"
#   logged CONTAINER TEXT COUNT
#                             true if its log has COUNT lines with TEXT

docker_need() {
    ! docker_lacks || skip "$docker_lack"
}
# docker_lacks: true, with the reason in docker_lack, where docker_need
# would skip; for a test that runs Docker's lines among others.
docker_lacks() {
    docker_lack=
    if [ "$(id -u)" -ne 0 ]; then
        docker_lack="starting dockerd needs root"
        return 0
    fi
    dockerd=$(command -v dockerd || true)
    : "${dockerd:=/usr/sbin/dockerd}"
    # The engine's own client, beside it: another docker on PATH may be a
    # client of another version.
    docker_client=$(dirname "$(dirname "$dockerd")")/bin/docker
    if [ ! -x "$dockerd" ]; then
        docker_lack="dockerd is not installed (Debian package docker.io)"
    elif [ ! -x "$docker_client" ]; then
        docker_lack="$docker_client, the client of $dockerd, is not installed (Debian package docker.io or docker-cli)"
    elif ! grep -qw cpuset /proc/cgroups; then
        docker_lack="the kernel has no cpuset controller"
    elif ! grep -qw overlay /proc/filesystems && ! modprobe overlay 2>/dev/null; then
        docker_lack="the kernel has no overlay file system"
    fi
    [ -n "$docker_lack" ]
}

docker() {
    "$docker_client" -H "unix://$docker_dir/docker.sock" "$@"
}

# shellcheck disable=SC2120 # its options are the caller's choice
docker_start() {
    # Short names: the daemon's sockets live below the scratch directory,
    # and a socket's path is limited to 107 bytes.
    docker_dir=$(mktemp -d "$PWD/dk.XXXXXX")
    docker_parent=affinity-docker.$$
    # dockerd writes its key to /etc/docker and its plugin directory to
    # /run/docker, and containerd its shims' sockets to /run/containerd/s,
    # whatever their other paths are: those it makes are removed, the
    # directories only once empty, as another daemon started meanwhile may
    # use them.
    docker_made=""
    for path in /etc/docker /etc/docker/key.json /run/docker /run/containerd; do
        [ -e "$path" ] || docker_made="$path $docker_made"
    done
    when_finished docker_stop
    echo '{}' >"$docker_dir/daemon.json"
    "$dockerd" --config-file "$docker_dir/daemon.json" -H "unix://$docker_dir/docker.sock" \
        --pidfile "$docker_dir/docker.pid" --data-root "$docker_dir/data" --exec-root "$docker_dir/x" \
        --bridge=none --iptables=false --ip6tables=false --ip-masq=false \
        --exec-opt native.cgroupdriver=cgroupfs --cgroup-parent "/$docker_parent" "$@" \
        >"$docker_dir/dockerd.log" 2>&1 &
    if ! wait_until docker version; then
        tail -n 20 "$docker_dir/dockerd.log"
        grep -q -e 'overlay' -e 'cgroup' "$docker_dir/dockerd.log" && skip "dockerd cannot run here (see its log above)"
        fail_now "dockerd did not start"
    fi
}

# shellcheck disable=SC2317 # run when the test ends
docker_stop() {
    if [ -s "$docker_dir/docker.pid" ]; then
        docker ps -aq 2>/dev/null | while read -r id; do docker rm -f "$id" >/dev/null 2>&1; done
        docker image ls -q 2>/dev/null | sort -u | while read -r id; do docker rmi -f "$id" >/dev/null 2>&1; done
        docker_pid=$(cat "$docker_dir/docker.pid")
        kill -TERM "$docker_pid" 2>/dev/null
        wait_until exited "$docker_pid" || kill -KILL "$docker_pid" 2>/dev/null
    fi
    # The daemon's containerd and shims, should they outlive it.
    end_processes_naming "$docker_dir"
    # Never remove through a mount.
    remove_mounts "$docker_dir" && rm -rf "$docker_dir"
    remove_cgroups "$docker_parent"
    for path in $docker_made; do
        if [ -d "$path" ]; then
            find "$path" -depth -type d -empty -delete
            [ ! -e "$path" ] || echo "note: $path is not empty, and is left as it is (another daemon's?)"
        else
            rm -f "$path"
        fi
    done
}

# Docker's default profile is "default" up to release 20, "builtin" after.
docker_default_profile() {
    docker info --format '{{.SecurityOptions}}' | grep -Eq 'name=seccomp,profile=(default|builtin)'
}

docker_root() {
    docker_root_dir=$docker_dir/rootfs
    mkdir -p "$docker_root_dir/etc" "$docker_root_dir/tmp" "$docker_root_dir/usr/local/bin"
    chmod 1777 "$docker_root_dir/tmp"
    # The directories the machine makes symbolic links (/bin -> usr/bin)
    # are the same links in the image, so that the loader's paths hold.
    for directory in bin sbin lib lib64; do
        [ ! -L "/$directory" ] || ln -s "$(readlink "/$directory")" "$docker_root_dir/$directory"
    done
    printf 'root:x:0:0::/:/bin/sh\nnobody:x:65534:65534::/:/bin/sh\n' >"$docker_root_dir/etc/passwd"
    printf 'root:x:0:\nnogroup:x:65534:\n' >"$docker_root_dir/etc/group"
}

# docker_copy FILE [AS]: FILE alone, to AS or its own path.
docker_copy() {
    docker_to=$docker_root_dir${2:-$(readlink -f "$(dirname "$1")")/$(basename "$1")}
    mkdir -p "$(dirname "$docker_to")" && cp -L "$1" "$docker_to"
}
docker_root_add() { # FILE [AS]
    # A static program has no libraries, and ldd says so on its error.
    ldd "$1" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' |
        while read -r docker_library; do docker_copy "$docker_library"; done
    docker_copy "$@"
}

docker_import() { # IMAGE
    tar -C "$docker_root_dir" -c . |
        docker import -c 'ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' - "$1" >/dev/null ||
        fail_now "docker import of $1 failed"
}

container_pid() {
    docker inspect -f '{{.State.Pid}}' "$1"
}
filtered() {
    [ "$(sed -n 's/^Seccomp:[[:space:]]*//p' "/proc/$1/status")" = 2 ] ||
        fail "process $1 of the container is not under a seccomp filter"
}
# Not through docker exec, which under Debian 13's runc in a chroot runs the
# command outside the container's file system.
# shellcheck disable=SC2154 # probe_program: set by the test (common.sh)
request() {
    nsenter --net="/proc/$(container_pid "$1")/ns/net" -- "$probe_program" 8080 'GET / HTTP/1.0\r\n\r\n'
}
answers() {
    docker_reply=$(request "$1" 2>&1)
    case "$docker_reply" in
    "HTTP/1.1 200 OK") echo "  answered: $docker_reply" ;;
    *) fail "the program in $1 answered '$docker_reply', not 'HTTP/1.1 200 OK'" ;;
    esac
}
# shellcheck disable=SC2317 # called through wait_until
logged() {
    [ "$(docker logs "$1" 2>&1 | grep -cF -e "$2")" -ge "$3" ]
}
