#!/bin/sh
# Runs a test as a user who is not root, as most users run the supervisor:
# the filter then goes in only with no_new_privs, and the program's memory
# is read with that user's rights alone.
#
#   unprivileged.sh [--install CMAKE BUILD_DIR] COMMAND...
#
# As root: COMMAND runs as nobody (setpriv, or runuser), in a scratch
# directory below the current one (the build tree) that nobody owns,
# removed afterwards. With --install, the build is first installed there
# (as root: cmake --install writes into the build tree) under /usr, and an
# argument {installed} of COMMAND names that root. Exits 77 with the reason
# where this is not root (a plain run of the test is a user's run then), or
# there is no such user or no tool to become it.
set -u
skip() {
    echo "skipped: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "not root: the plain run of this test is already one as a user who is not"
user=nobody
uid=$(id -u "$user" 2>/dev/null) || skip "there is no user '$user' to run it as"
gid=$(id -g "$user")
[ "$uid" -ne 0 ] || skip "'$user' is root here"
# util-linux's tools by their paths: busybox's shell would run an applet
# of the same name, which lacks these options.
if [ -x /usr/bin/setpriv ]; then
    as_user() { /usr/bin/setpriv --reuid="$uid" --regid="$gid" --clear-groups -- "$@"; }
elif [ -x /usr/sbin/runuser ] || [ -x /sbin/runuser ]; then
    runuser=/usr/sbin/runuser
    [ -x "$runuser" ] || runuser=/sbin/runuser
    as_user() { "$runuser" -u "$user" -- "$@"; }
else
    skip "neither setpriv nor runuser is installed (util-linux) to become '$user'"
fi
as_user true || skip "cannot run a command as '$user' here"
as_user test -x "$PWD" || skip "'$user' cannot enter $PWD"

work=$(mktemp -d "$PWD/unprivileged.XXXXXX") || exit 1
child=""
# shellcheck disable=SC2317 # called by the EXIT trap
cleanup() {
    status=$?
    trap '' INT TERM HUP
    [ -z "$child" ] || { kill -KILL "$child" 2>/dev/null; wait "$child" 2>/dev/null; }
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

if [ "${1-}" = --install ]; then
    DESTDIR=$work/root "$2" --install "$3" --prefix /usr >/dev/null || exit 1
    shift 3
    for argument in "$@"; do
        [ "$argument" = "{installed}" ] && argument=$work/root
        set -- "$@" "$argument"
        shift
    done
fi
# A user's PATH holds no directory of root's that the user cannot search
# (where one does, the shell answers a missing program with "Permission
# denied").
path=""
old_ifs=$IFS
IFS=:
for directory in $PATH; do
    [ -n "$directory" ] && as_user test -x "$directory" && path=${path:+$path:}$directory
done
IFS=$old_ifs
PATH=$path
chown -R "$uid:$gid" "$work" || exit 1
cd "$work" || exit 1
HOME=$work as_user "$@" &
child=$!
wait "$child"
status=$?
child=""
exit "$status"
