# shellcheck shell=sh
# Shared by the engine tests (sourced), after they have set probe_program to
# the built probe: the checks on where a pinned thread ended (pinned.sh, and
# workers.sh for pin_workers' report), and the bookkeeping that lets a test
# remove everything an engine made, whatever happened. Each test makes its
# scratch directory below the current one (the build tree) and removes it at
# exit.
set -u
here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd -P)
# shellcheck source=tests/lib.sh
. "$here/../lib.sh"
# shellcheck source=tests/pinned.sh
. "$here/../pinned.sh"
# shellcheck source=tests/workers.sh
. "$here/../workers.sh"
# shellcheck disable=SC2154 # set by the test that sources this
probe() { "$probe_program" "$@"; }

# A CPU list as single CPUs, one a line ("0-2,5" gives 0 1 2 5).
expand() {
    echo "$1" | tr ',' '\n' | awk -F- 'NF { last = NF > 1 ? $2 : $1; for (c = $1; c <= last; c++) print c }'
}

# pin_workers' report in FILE under ALLOWED, without the library: its lines
# are printed, and the check fails unless some pin failed with EINVAL and
# some worker is not where the rule puts it (what check_workers says of
# those is printed as the finding it is here).
workers_without() { # FILE ALLOWED
    grep -q 'result=failed error=Invalid argument' "$1" || fail "no pin failed with EINVAL without the library"
    if check_workers "$2" "$1" >"$1.judged"; then
        fail "without the library every worker is where the rule puts it: the test shows nothing"
    fi
    sed 's/^FAIL: /  not where the rule puts it: /' "$1.judged"
}
# The same with the library: COUNT workers, every pin made and each where
# the rule puts it.
workers_with() { # FILE ALLOWED COUNT
    [ "$(grep -c '^worker=' "$1")" -eq "$3" ] || fail "$(grep -c '^worker=' "$1") of $3 workers reported"
    check_workers "$2" "$1" || fail "not every worker is where the rule puts it"
}

# Things an engine makes outside its own state directory (a key file in
# /etc, a directory in /run): remembered if they are not there yet, and
# removed at exit (made_here PATH...; remove_made).
made=""
made_here() {
    for path in "$@"; do
        [ -e "$path" ] || made="$path $made"
    done
}
# shellcheck disable=SC2317 # called by the EXIT trap
remove_made() {
    for path in $made; do
        rm -rf "$path"
    done
}

# Ends what is left in a cgroup the test made, in every hierarchy, and
# removes it (remove_cgroups NAME): all of it is the test's, so nothing is
# moved elsewhere to outlive it.
# shellcheck disable=SC2317 # called by the EXIT trap
remove_cgroups() {
    for hierarchy in /sys/fs/cgroup /sys/fs/cgroup/*; do
        [ ! -d "$hierarchy/$1" ] || sh "$here/../../scripts/end-cgroup.sh" "$hierarchy/$1"
    done
}

# Unmounts what an engine left mounted below the scratch directory once it
# has stopped (dockerd from release 23 on leaves the bind mount of its data
# root), deepest first, and fails if anything is still mounted there.
# shellcheck disable=SC2317 # called by the EXIT trap
remove_mounts() { # DIR
    grep -F " $1/" /proc/mounts | awk '{ print $2 }' | sort -r | while read -r mount; do
        echo "note: unmounting $mount, left by the engine"
        umount "$mount" 2>/dev/null || umount -l "$mount"
    done
    if grep -qF " $1/" /proc/mounts; then
        fail "mounts are left below $1:"
        grep -F " $1/" /proc/mounts | sed 's/^/  /'
        return 1
    fi
}

# The deployment guide's recipes, which the engine tests run as the guide
# writes them. A recipe is a fenced block of docs/deployment.md (or of the
# file $recipes names) whose opening fence comes just after a line
#
#   <!-- recipe: NAME [VARIABLE=EXAMPLE...] -->
#
# (an HTML comment: the rendered guide does not show it). EXAMPLE is a text
# of the block that stands for something the reader picks ("13,14" for the
# CPUs): recipe NAME VARIABLE=VALUE... prints the block without its fences,
# every EXAMPLE replaced by the caller's VALUE for its VARIABLE. It fails,
# saying why, if NAME is not marked exactly once, no block follows its
# marker, the caller leaves out a VARIABLE the marker declares or gives one
# it does not, or an EXAMPLE is not in the block: a guide that has drifted
# from the tests fails them.
#
# run_recipe [-o FILE] NAME VARIABLE=VALUE... runs the recipe's lines in the
# test's shell (docker is the test's own daemon's client), their output and
# errors to FILE if given; if the recipe cannot be read it says why on the
# standard error, which a caller discarding the recipe's output still
# shows, and ends the test.
recipes=${recipes:-$here/../../docs/deployment.md}
recipe() { # NAME [VARIABLE=VALUE...]
    recipe_name=$1
    shift
    awk -v name="$recipe_name" -v given="$(printf '%s\n' "$@")" '
        function die(why) { print "recipe " name " in " FILENAME ": " why > "/dev/stderr"; failed = 1; exit 1 }
        $0 ~ /^<!-- recipe: / && $3 == name {
            if (found++) die("marked twice (lines " marker " and " FNR ")")
            marker = FNR
            if ($NF != "-->") die("its marker (line " marker ") does not end with -->")
            for (i = 4; i < NF; i++) {
                split($i, pair, "=")
                example[pair[1]] = substr($i, length(pair[1]) + 2)
            }
            if (getline <= 0 || $0 !~ /^```/) die("no fenced block follows its marker (line " marker ")")
            while ((more = getline) > 0 && $0 !~ /^```/) block[++lines] = $0
            if (more <= 0) die("its block does not end")
        }
        END {
            if (failed) exit 1
            if (!found) die("not marked (<!-- recipe: " name " ... --> before a fenced block)")
            count = split(given, assignment, "\n")
            for (i = 1; i <= count; i++) {
                if (assignment[i] == "") continue
                variable = assignment[i]; sub(/=.*/, "", variable)
                if (!(variable in example)) die("its marker declares no " variable)
                value[variable] = substr(assignment[i], length(variable) + 2)
            }
            for (variable in example) {
                if (!(variable in value)) die(variable " (" example[variable] " in the guide) is not given")
                seen = 0
                for (i = 1; i <= lines; i++) if (index(block[i], example[variable])) seen = 1
                if (!seen) die("the example " example[variable] " of " variable " is not in its block")
            }
            # Each line left to right, the earliest example first; what
            # replaces one is not read again.
            for (i = 1; i <= lines; i++) {
                rest = block[i]; out = ""
                for (;;) {
                    at = 0
                    for (variable in example) {
                        j = index(rest, example[variable])
                        if (j && (!at || j < at)) { at = j; which = variable }
                    }
                    if (!at) break
                    out = out substr(rest, 1, at - 1) value[which]
                    rest = substr(rest, at + length(example[which]))
                }
                print out rest
            }
        }' "$recipes"
}
run_recipe() { # [-o FILE] NAME [VARIABLE=VALUE...]
    recipe_to=""
    if [ "$1" = -o ]; then
        recipe_to=$2
        shift 2
    fi
    recipe_lines=$(recipe "$@") || fail_now "the guide's recipe $1 cannot be read" >&2
    if [ -n "$recipe_to" ]; then
        eval "$recipe_lines" >"$recipe_to" 2>&1
    else
        eval "$recipe_lines"
    fi
}

# An engine that hands the runtime a seccomp profile without its
# listenerPath (Docker 20.10 does) starts no container with the agent's
# profile, whether an agent listens or not: runc refuses a notify action
# with no listener ("listenerPath is not set"). drops_listener FILE: true
# if FILE, what the engine said as such a container did not start, says
# that.
drops_listener() { # FILE
    grep -q 'listenerPath' "$1"
}

# Hostile clients of the agent, CASES being lines "CASE REASON" (REASON the
# words the agent gives for ending that connection): python3 SCRIPT SOCKET
# CASE runs in the background for each case, its output in
# $work/hostile.CASE, the case "user" as user 65534, whose connection the
# agent itself must refuse. clients is their pids.
# shellcheck disable=SC2154 # work is the test's scratch directory
hostile_start() { # SCRIPT SOCKET CASES
    clients=
    for hostile_case in $(echo "$3" | awk '{ print $1 }'); do
        if [ "$hostile_case" = user ]; then
            setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 "$1" "$2" "$hostile_case" >"$work/hostile.$hostile_case" 2>&1 &
        else
            python3 "$1" "$2" "$hostile_case" >"$work/hostile.$hostile_case" 2>&1 &
        fi
        clients="$clients $!"
    done
}

# Once the clients of hostile_start have ended: each connected, and its
# connection was ended by the agent for its REASON, which the line SAID PID
# prints (what the agent's log says of the connection from that pid) holds.
hostile_check() { # CASES SAID
    while read -r hostile_case hostile_reason; do
        hostile_pid=$(awk '/ sent pid / { print $NF }' "$work/hostile.$hostile_case")
        [ -n "$hostile_pid" ] || { fail "the $hostile_case client did not connect: $(cat "$work/hostile.$hostile_case")"; continue; }
        hostile_said=$("$2" "$hostile_pid")
        echo "  $hostile_case: $hostile_said; $(tail -n 1 "$work/hostile.$hostile_case")"
        case "$hostile_said" in
        *"$hostile_reason"*) ;;
        *) fail "the $hostile_case connection was not ended for '$hostile_reason'" ;;
        esac
        grep -qx "$hostile_case dropped" "$work/hostile.$hostile_case" || fail "the $hostile_case connection was not ended by the agent"
    done <<CASES
$1
CASES
}
