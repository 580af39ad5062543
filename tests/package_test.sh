#!/bin/sh
# The Debian packages of a build: affinity, and affinity-slurm where the
# Slurm plugin was built (and only then). Their architecture and
# dependencies: the core package depends on the C library alone, the
# plugin's on it and on the Slurm release of the build machine's SPANK
# header, which Slurm's loader requires. Their files together exactly those
# that cmake --install puts in place (the install rules are the one list of
# what ships), the plugin in its own package alone; every relative link of
# their documents leading to one of them; the agent on root's PATH
# (/usr/sbin/affinity-supervisor, leading to the supervisor) and
# /etc/affinity, where the guide writes its profile, made. Debian's checker
# finds no error in either (lintian, if installed; else skipped, 77). Given
# pin_workers and the probe, the unpacked launcher passes launcher_test.sh
# and pin_workers runs through it, under an affinity of two CPUs, with every
# pin where the rule puts it; so it does through the build tree's own
# launcher, as a user runs it from a build.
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
package=$(ls "$work"/affinity_*.deb)
plugin_package=$(ls "$work"/affinity-slurm_*.deb 2>/dev/null)
echo "built $(cd "$work" && echo ./*.deb)"
plugin=$(find "$build/src" -name spank_affinity.so)
if [ -n "$plugin" ] && [ -z "$plugin_package" ]; then
    fail "the Slurm plugin was built, and no affinity-slurm package made"
elif [ -z "$plugin" ] && [ -n "$plugin_package" ]; then
    fail "the Slurm plugin was not built, yet there is an affinity-slurm package"
fi

if [ "$lintian" = yes ]; then
    # Errors fail; warnings would show here too.
    for deb in "$package" $plugin_package; do
        lintian --tag-display-limit 0 --fail-on error,warning "$deb" || fail "lintian: $(basename "$deb")"
    done
    [ "$failed" -eq 0 ] && echo "lintian: no errors or warnings in $(cd "$work" && echo ./*.deb)"
    exit "$failed"
fi

field() { dpkg-deb -f "${2-$package}" "$1"; }
[ "$(field Architecture)" = "$architecture" ] || fail "Architecture: $(field Architecture)"
[ "$(field Depends)" = "libc6 (>= 2.34)" ] || fail "Depends: $(field Depends)"
[ -n "$(field Description)" ] || fail "no Description"
if [ -n "$plugin_package" ]; then
    # The release of the header it was built with, from the package that
    # installed it where there is one: MAJOR.MINOR of 22.05.8-4.
    release=$(dpkg-query -W -f '${Version}' libslurm-dev 2>/dev/null | cut -d. -f1,2)
    depends=$(field Depends "$plugin_package")
    echo "affinity-slurm: Depends: $depends"
    [ "$(field Architecture "$plugin_package")" = "$architecture" ] || fail "affinity-slurm's Architecture"
    echo "$depends" | grep -qF "affinity (= $(field Version))" || fail "affinity-slurm does not depend on this affinity"
    if [ -n "$release" ]; then
        echo "$depends" | grep -qF "slurm-wlm-basic-plugins (>= $release)" ||
            fail "affinity-slurm does not depend on Slurm $release, the release it was built for"
        # The build machine's own Slurm meets it, and the next release does not.
        next=$(echo "$release" | awk -F. '{ printf "%s.%02d.1-1", $1, $2 + 1 }')
        built=$(dpkg-query -W -f '${Version}' libslurm-dev)
        upper=$(echo "$depends" | sed -n 's/.*slurm-wlm-basic-plugins (<< \([^)]*\)).*/\1/p')
        if [ -z "$upper" ] || ! dpkg --compare-versions "$built" lt "$upper" ||
            dpkg --compare-versions "$next" lt "$upper"; then
            fail "affinity-slurm's upper bound '$upper' does not keep Slurm $release ($built) and only it"
        fi
    fi
    dpkg-deb -c "$package" | grep -q 'spank_affinity\.so' && fail "the core package carries the Slurm plugin"
fi

# Its files (not directories), as an install of the same build lays them out.
DESTDIR=$work/installed "$cmake" --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; echo "FAIL: cmake --install"; exit 1; }
(cd "$work/installed" && find . ! -type d) | sort >"$work/installed.list"
for deb in "$package" $plugin_package; do
    dpkg-deb -c "$deb"
done | awk '$1 !~ /^d/ { print $6 }' | sort >"$work/files"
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

# The agent on root's PATH, and the profile's directory.
dpkg-deb -x "$package" "$work/root"
agent=$work/root/usr/sbin/affinity-supervisor
if [ ! -L "$agent" ] || [ "$(readlink -f "$agent")" != "$(readlink -f "$work"/root/usr/lib/*/affinity/affinity-supervisor)" ]; then
    fail "/usr/sbin/affinity-supervisor is not a link to the supervisor"
elif [ -n "$example" ]; then
    # Run where the build's programs run (given pin_workers: not a cross build).
    "$agent" --profile --socket /run/affinity/agent.sock | grep -q '"listenerPath": "/run/affinity/agent.sock"' ||
        fail "/usr/sbin/affinity-supervisor --profile does not write a profile"
fi
[ -d "$work/root/etc/affinity" ] || fail "the package does not make /etc/affinity"
# Installed into a prefix of a user's own, the profile's directory is the
# prefix's, and nothing is written outside it.
etc_before=$( [ -e /etc/affinity ] && echo yes || echo no)
"$cmake" --install "$build" --prefix "$work/private" >"$work/private.log" 2>&1 ||
    { cat "$work/private.log"; fail "cmake --install into a private prefix"; }
[ -d "$work/private/etc/affinity" ] || fail "an install into $work/private made no $work/private/etc/affinity"
[ "$etc_before" = yes ] || [ ! -e /etc/affinity ] || { rm -rf /etc/affinity; fail "an install into a private prefix made /etc/affinity"; }

if [ -n "$example" ]; then
    sh "$(dirname "$0")/launcher_test.sh" --installed "$work/root" "$(field Version)" || failed=1
    sh "$(dirname "$0")/launched_test.sh" "$work/root/usr/bin/with-affinity" "$example" "$probe" || failed=1
    echo "the build tree's launcher:"
    sh "$(dirname "$0")/launched_test.sh" "$build/launcher/with-affinity" "$example" "$probe" || failed=1
fi
[ "$failed" -eq 0 ] && echo "package $(basename "$package"): all checks passed"
exit "$failed"
