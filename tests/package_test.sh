#!/bin/sh
# The Debian package of a build: its architecture, dependency and files;
# Debian's checker finds no error in it (lintian, if installed; else
# skipped, 77); and, given a program to run, that program runs through the
# unpacked launcher, under an affinity of two CPUs, with every pin landing
# inside.
#
#   package_test.sh [--lintian] CPACK BUILD_DIR ARCHITECTURE MULTIARCH [PIN_WORKERS]
set -u
lintian=no
if [ "$1" = --lintian ]; then
    lintian=yes
    shift
fi
cpack=$1
build=$2
architecture=$3
multiarch=$4
example=${5-}
if [ "$lintian" = yes ] && ! command -v lintian >/dev/null; then
    echo "skipped: lintian is not installed (Debian package lintian)"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
package=$(ls "$work"/*.deb)
echo "built $(basename "$package")"
failed=0

if [ "$lintian" = yes ]; then
    # Errors fail; warnings would show here too.
    lintian --tag-display-limit 0 --fail-on error,warning "$package" || { echo "FAIL: lintian"; failed=1; }
    [ "$failed" -eq 0 ] && echo "lintian: no errors or warnings in $(basename "$package")"
    exit "$failed"
fi

field() { dpkg-deb -f "$package" "$1"; }
[ "$(field Architecture)" = "$architecture" ] || { echo "FAIL: Architecture: $(field Architecture)"; failed=1; }
[ "$(field Depends)" = "libc6 (>= 2.34)" ] || { echo "FAIL: Depends: $(field Depends)"; failed=1; }
[ -n "$(field Description)" ] || { echo "FAIL: no Description"; failed=1; }
dpkg-deb -c "$package" | awk '{ print $6 }' >"$work/files"
for file in ./usr/lib/"$multiarch"/affinity/libaffinity.so ./usr/lib/"$multiarch"/affinity/libaffinity-threads.so \
    ./usr/lib/"$multiarch"/affinity/affinity-supervisor \
    ./usr/bin/with-affinity ./usr/share/man/man1/with-affinity.1.gz ./usr/share/doc/affinity/README.md \
    ./usr/share/doc/affinity/copyright ./usr/share/doc/affinity/changelog.gz \
    ./usr/share/doc/affinity/docs/deployment.md ./usr/share/doc/affinity/docs/performance.md; do
    grep -qx "$file" "$work/files" || { echo "FAIL: the package has no $file"; failed=1; }
done

if [ -n "$example" ]; then
    dpkg-deb -x "$package" "$work/root"
    sh "$(dirname "$0")/launched_test.sh" "$work/root/usr/bin/with-affinity" "$example" || failed=1
fi
[ "$failed" -eq 0 ] && echo "package $(basename "$package"): all checks passed"
exit "$failed"
