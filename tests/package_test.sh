#!/bin/sh
# The Debian package of a build: its architecture, dependency and files, and
# (given a program to run) that the program runs through the unpacked
# launcher, under an affinity of two CPUs, with every pin landing inside.
#
#   package_test.sh CPACK BUILD_DIR ARCHITECTURE MULTIARCH [PIN_WORKERS]
set -u
cpack=$1
build=$2
architecture=$3
multiarch=$4
example=${5-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cpack" --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
package=$(ls "$work"/*.deb)
echo "built $(basename "$package")"
failed=0
field() { dpkg-deb -f "$package" "$1"; }
[ "$(field Architecture)" = "$architecture" ] || { echo "FAIL: Architecture: $(field Architecture)"; failed=1; }
case "$(field Depends)" in libc6*) ;; *) echo "FAIL: Depends: $(field Depends)"; failed=1 ;; esac
[ -n "$(field Description)" ] || { echo "FAIL: no Description"; failed=1; }
dpkg-deb -c "$package" | awk '{ print $6 }' >"$work/files"
for file in ./usr/lib/"$multiarch"/affinity/libaffinity.so ./usr/lib/"$multiarch"/affinity/libaffinity-threads.so \
    ./usr/bin/with-affinity ./usr/share/man/man1/with-affinity.1 \
    ./usr/share/doc/affinity/README.md ./usr/share/doc/affinity/LICENSE ./usr/share/doc/affinity/deployment.md; do
    grep -qx "$file" "$work/files" || { echo "FAIL: the package has no $file"; failed=1; }
done

if [ -n "$example" ]; then
    dpkg-deb -x "$package" "$work/root"
    cpus=$(sh "$(dirname "$0")/../scripts/last-cpus.sh")
    taskset -c "$cpus" "$work/root/usr/bin/with-affinity" "$example" >"$work/run" 2>&1
    status=$?
    cat "$work/run"
    [ "$status" -eq 0 ] || { echo "FAIL: pin_workers through the unpacked launcher exited with $status"; failed=1; }
    awk -v allowed=",$cpus," '/^worker / { if (index(allowed, "," substr($9, 1, length($9) - 1) ",") == 0) { print "FAIL: outside {" substr(allowed, 2, length(allowed) - 2) "}: " $0; bad = 1 } }
        END { exit bad }' "$work/run" || failed=1
fi
[ "$failed" -eq 0 ] && echo "package $(basename "$package"): all checks passed"
exit "$failed"
