#!/bin/sh
# The RPM package: configured with a *-rpm preset (lib64) into a build of its
# own below BUILD_DIR, built, packaged; its architecture, dependencies and
# file list are checked, and given a program to run, it is installed into a
# scratch root (rpm --root, --nodeps) and the program run through its
# launcher. Skipped (77) without rpmbuild (Debian packages rpm and cpio).
#
#   package_rpm_test.sh CMAKE CPACK SOURCE_DIR PRESET BUILD_DIR ARCHITECTURE [PIN_WORKERS]
set -u
cmake=$1
cpack=$2
source_dir=$3
preset=$4
build=$5/rpm-package
architecture=$6
example=${7-}
for tool in rpmbuild rpm2cpio cpio; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (Debian packages rpm and cpio)"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$source_dir" && "$cmake" --preset "$preset" -B "$build" && "$cmake" --build "$build") >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; echo "FAIL: the $preset build"; exit 1; }
"$cpack" --config "$build/CPackConfig.cmake" -G RPM -B "$work/packages" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
package=$(ls "$work"/packages/*.rpm)
echo "built $(basename "$package")"
failed=0
query() { rpm -qp --queryformat "$1" "$package" 2>/dev/null; }
[ "$(query '%{ARCH}')" = "$architecture" ] || { echo "FAIL: Architecture: $(query '%{ARCH}')"; failed=1; }
rpm -qpR "$package" 2>/dev/null | grep -qx 'glibc >= 2.34' || { echo "FAIL: no 'glibc >= 2.34' among: $(rpm -qpR "$package" | tr '\n' ' ')"; failed=1; }
[ -z "$(rpm -qp --provides "$package" 2>/dev/null | grep -v '^affinity')" ] ||
    { echo "FAIL: it provides $(rpm -qp --provides "$package" | tr '\n' ' ')"; failed=1; }
rpm -qpl "$package" 2>/dev/null >"$work/files"
for file in /usr/lib64/affinity/libaffinity.so /usr/lib64/affinity/libaffinity-threads.so \
    /usr/lib64/affinity/affinity-supervisor /usr/bin/with-affinity \
    /usr/share/man/man1/with-affinity.1.gz /usr/share/doc/affinity/README.md /usr/share/doc/affinity/copyright \
    /usr/share/doc/affinity/docs/deployment.md; do
    grep -qx "$file" "$work/files" || { echo "FAIL: the package has no $file"; failed=1; }
done
# The objects are the build's, for its architecture.
mkdir -p "$work/contents"
(cd "$work/contents" && rpm2cpio "$package" | cpio -idm --quiet) || { echo "FAIL: rpm2cpio"; failed=1; }
machine() { od -An -tx1 -j18 -N2 "$1" | tr -d ' \n'; }
for object in libaffinity.so libaffinity-threads.so affinity-supervisor; do
    built=$build/src/$object
    [ "$object" != affinity-supervisor ] || built=$build/supervisor/$object
    [ "$(machine "$work/contents/usr/lib64/affinity/$object")" = "$(machine "$built")" ] ||
        { echo "FAIL: $object in the package is not the build's architecture"; failed=1; }
done
# Nothing outside /usr, and no directory that the system owns.
grep -v -e '^/usr/lib64/affinity' -e '^/usr/bin/' -e '^/usr/share/doc/affinity' -e '^/usr/share/man/man1/' \
    "$work/files" | sed 's/^/FAIL: unexpected in the package: /' | grep . && failed=1

if [ -n "$example" ]; then
    root=$work/root
    rpm --root "$root" --initdb && rpm --root "$root" --nodeps -i "$package" ||
        { echo "FAIL: rpm could not install the package into $root"; exit 1; }
    sh "$(dirname "$0")/launched_test.sh" "$root/usr/bin/with-affinity" "$example" || failed=1
fi
[ "$failed" -eq 0 ] && echo "package $(basename "$package"): all checks passed"
exit "$failed"
