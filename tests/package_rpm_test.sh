#!/bin/sh
# The RPM packages: configured with a *-rpm preset (lib64) into a build of its
# own below BUILD_DIR, built, packaged: affinity, and affinity-slurm where
# the Slurm plugin was built, which requires the Slurm release it was built
# for. Their architecture and dependencies are checked, and their files
# together are exactly those that cmake --install of that build puts in
# place (the install rules are the one list of what ships), with the agent's
# link in /usr/sbin and /etc/affinity. Given
# pin_workers and the probe, it is installed into a scratch root (rpm
# --root, --nodeps), its launcher passes launcher_test.sh and pin_workers
# runs through it. Skipped (77) without rpmbuild (Debian packages rpm and
# cpio).
#
#   package_rpm_test.sh CMAKE CPACK SOURCE_DIR PRESET BUILD_DIR ARCHITECTURE [PIN_WORKERS PROBE]
set -u
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
cmake=$1
cpack=$2
source_dir=$3
preset=$4
build=$5/rpm-package
architecture=$6
example=${7-}
probe=${8-}
for tool in rpmbuild rpm2cpio cpio; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (Debian packages rpm and cpio)"
done
work=$(mktemp -d "$PWD/package_rpm_test.XXXXXX")
# shellcheck disable=SC2016 # expanded when the test ends
when_finished 'rm -rf "$work"'

(cd "$source_dir" && "$cmake" --preset "$preset" -B "$build" && "$cmake" --build "$build") >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; echo "FAIL: the $preset build"; exit 1; }
"$cpack" --config "$build/CPackConfig.cmake" -G RPM -B "$work/packages" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
package=$(ls "$work"/packages/affinity-[0-9]*.rpm)
plugin_package=$(ls "$work"/packages/affinity-slurm-*.rpm 2>/dev/null)
echo "built $(cd "$work/packages" && echo ./*.rpm)"
if [ -n "$(find "$build/src" -name spank_affinity.so)" ]; then
    if [ -z "$plugin_package" ]; then
        fail "the Slurm plugin was built, and no affinity-slurm package made"
    else
        requires=$(rpm -qpR "$plugin_package" 2>/dev/null | tr '\n' ' ')
        echo "affinity-slurm requires: $requires"
        release=$(dpkg-query -W -f '${Version}' libslurm-dev 2>/dev/null | cut -d. -f1,2)
        [ -z "$release" ] || echo "$requires" | grep -qF "slurm >= $release" ||
            fail "affinity-slurm does not require Slurm $release, the release it was built for"
        echo "$requires" | grep -q "affinity = " || fail "affinity-slurm does not require affinity"
        ! rpm -qpl "$package" 2>/dev/null | grep -q spank_affinity || fail "the core package carries the Slurm plugin"
    fi
fi
query() { rpm -qp --queryformat "$1" "$package" 2>/dev/null; }
[ "$(query '%{ARCH}')" = "$architecture" ] || fail "Architecture: $(query '%{ARCH}')"
rpm -qpR "$package" 2>/dev/null | grep -qx 'glibc >= 2.34' || { echo "FAIL: no 'glibc >= 2.34' among: $(rpm -qpR "$package" | tr '\n' ' ')"; failed=1; }
! rpm -qp --provides "$package" 2>/dev/null | grep -qv '^affinity' ||
    { echo "FAIL: it provides $(rpm -qp --provides "$package" | tr '\n' ' ')"; failed=1; }
for rpm_file in "$package" $plugin_package; do
    rpm -qpl "$rpm_file" 2>/dev/null
done >"$work/files"
# Its files (not directories), as an install of the same build lays them out.
DESTDIR=$work/installed "$cmake" --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; echo "FAIL: cmake --install"; exit 1; }
(cd "$work/installed" && find . ! -type d) | sed 's/^\.//' | sort >"$work/installed.list"
for rpm_file in "$package" $plugin_package; do
    rpm -qp --queryformat '[%{FILEMODES:perms} %{FILENAMES}\n]' "$rpm_file" 2>/dev/null
done | awk '$1 !~ /^d/ { print $2 }' | sort >"$work/packaged.list"
if [ ! -s "$work/installed.list" ] || ! diff -u "$work/installed.list" "$work/packaged.list" >"$work/files.diff"; then
    echo "FAIL: the package's files are not those cmake --install puts in place (- installed, + packaged):"
    cat "$work/files.diff"
    failed=1
fi
echo "the package holds the $(wc -l <"$work/packaged.list") files cmake --install puts in place"
# The objects are the build's, for its architecture.
mkdir -p "$work/contents"
(cd "$work/contents" && rpm2cpio "$package" | cpio -idm --quiet) || fail "rpm2cpio"
machine() { od -An -tx1 -j18 -N2 "$1" | tr -d ' \n'; }
for object in libaffinity.so libaffinity-threads.so affinity-supervisor; do
    built=$build/src/$object
    [ "$object" != affinity-supervisor ] || built=$build/supervisor/$object
    [ "$(machine "$work/contents/usr/lib64/affinity/$object")" = "$(machine "$built")" ] ||
        fail "$object in the package is not the build's architecture"
done
# Nothing outside /usr, and no directory that the system owns.
grep -v -e '^/usr/lib64/affinity' -e '^/usr/bin/' -e '^/usr/share/doc/affinity' -e '^/usr/share/man/man[18]/' \
    -e '^/usr/sbin/affinity-supervisor$' -e '^/etc/affinity$' \
    -e '^/usr/lib/systemd/system/affinity-agent\.\(service\|socket\)$' \
    "$work/files" | sed 's/^/FAIL: unexpected in the package: /' | grep . && failed=1

if [ -n "$example" ]; then
    root=$work/root
    if ! rpm --root "$root" --initdb || ! rpm --root "$root" --nodeps -i "$package"; then
        echo "FAIL: rpm could not install the package into $root"
        exit 1
    fi
    [ "$(readlink -f "$root/usr/sbin/affinity-supervisor")" = "$(readlink -f "$root/usr/lib64/affinity/affinity-supervisor")" ] ||
        fail "/usr/sbin/affinity-supervisor does not lead to the supervisor"
    [ -d "$root/etc/affinity" ] || fail "the package does not make /etc/affinity"
    sh "$(dirname "$0")/launcher_test.sh" --installed "$root" "$(query '%{VERSION}')" || failed=1
    sh "$(dirname "$0")/launched_test.sh" "$root/usr/bin/with-affinity" "$example" "$probe" || failed=1
fi
[ "$failed" -eq 0 ] && echo "package $(basename "$package"): all checks passed"
exit "$failed"
