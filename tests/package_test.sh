#!/bin/sh
# The Debian package of a build: its architecture and dependency, and its
# files exactly those that cmake --install puts in place (the install rules
# are the one list of what ships), every relative link of its documents
# leading to one of them; Debian's checker finds no error in it (lintian, if
# installed; else skipped, 77); and, given pin_workers and the probe, the
# unpacked launcher passes launcher_test.sh and pin_workers runs through it,
# under an affinity of two CPUs, with every pin where the rule puts it.
#
#   package_test.sh [--lintian] CMAKE CPACK BUILD_DIR ARCHITECTURE [PIN_WORKERS PROBE]
set -u
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
lintian=no
if [ "$1" = --lintian ]; then
    lintian=yes
    shift
fi
cmake=$1
cpack=$2
build=$3
architecture=$4
example=${5-}
probe=${6-}
if [ "$lintian" = yes ] && ! command -v lintian >/dev/null; then
    skip "lintian is not installed (Debian package lintian)"
fi
work=$(mktemp -d "$PWD/package_test.XXXXXX")
# shellcheck disable=SC2016 # expanded when the test ends
when_finished 'rm -rf "$work"'

"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
package=$(ls "$work"/*.deb)
echo "built $(basename "$package")"

if [ "$lintian" = yes ]; then
    # Errors fail; warnings would show here too.
    lintian --tag-display-limit 0 --fail-on error,warning "$package" || fail "lintian"
    [ "$failed" -eq 0 ] && echo "lintian: no errors or warnings in $(basename "$package")"
    exit "$failed"
fi

field() { dpkg-deb -f "$package" "$1"; }
[ "$(field Architecture)" = "$architecture" ] || fail "Architecture: $(field Architecture)"
[ "$(field Depends)" = "libc6 (>= 2.34)" ] || fail "Depends: $(field Depends)"
[ -n "$(field Description)" ] || fail "no Description"

# Its files (not directories), as an install of the same build lays them out.
DESTDIR=$work/installed "$cmake" --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; echo "FAIL: cmake --install"; exit 1; }
(cd "$work/installed" && find . ! -type d) | sort >"$work/installed.list"
dpkg-deb -c "$package" | awk '$1 !~ /^d/ { print $6 }' | sort >"$work/files"
if [ ! -s "$work/installed.list" ] || ! diff -u "$work/installed.list" "$work/files" >"$work/files.diff"; then
    echo "FAIL: the package's files are not those cmake --install puts in place (- installed, + packaged):"
    cat "$work/files.diff"
    failed=1
fi
echo "the package holds the $(wc -l <"$work/files") files cmake --install puts in place"

# Every relative link of an installed document leads to a file the package
# installs, read from where the document is installed.
grep '^\./usr/share/doc/affinity/.*\.md$' "$work/files" >"$work/documents"
while read -r document; do
    dpkg-deb --fsys-tarfile "$package" | tar -xOf - "$document" |
        grep -o '](\([^)#:]*\)[)#]' | sed 's/^](//; s/.$//' | while read -r link; do
        target=$(printf '%s/%s\n' "${document%/*}" "$link" |
            awk -F/ '{ n = 0; for (i = 1; i <= NF; i++) { if ($i == "..") n--; else if ($i != "." || i == 1) p[++n] = $i }
                       s = p[1]; for (i = 2; i <= n; i++) s = s "/" p[i]; print s }')
        grep -qx "$target" "$work/files" || echo "FAIL: $document links to $link, which the package does not install"
    done
done <"$work/documents" >"$work/links"
cat "$work/links"
[ ! -s "$work/links" ] || failed=1

if [ -n "$example" ]; then
    dpkg-deb -x "$package" "$work/root"
    sh "$(dirname "$0")/launcher_test.sh" --installed "$work/root" "$(field Version)" || failed=1
    sh "$(dirname "$0")/launched_test.sh" "$work/root/usr/bin/with-affinity" "$example" "$probe" || failed=1
fi
[ "$failed" -eq 0 ] && echo "package $(basename "$package"): all checks passed"
exit "$failed"
