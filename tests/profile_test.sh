#!/bin/sh
# affinity-supervisor --profile, one table: given this base, it writes a
# profile (exit 0) in which sched_setaffinity has a rule of its own that
# notifies the agent at the socket, and no other rule names it; or it
# refuses the base (exit 1) with a message that says why, and writes
# nothing. Bases it must refuse: a device without end, nesting without
# bound, a listener of other calls, and every way of restricting
# sched_setaffinity (arguments, conditions, the default action), which the
# agent, letting the calls it does not rewrite continue, would lift. With
# --oci the conditions of Docker's format are resolved for this machine
# (its architecture, its kernel; a container taken to hold no capability)
# and written as the OCI linux.seccomp object; Podman's own profile passes
# in both forms, where it is installed. jq reads what is written (skipped,
# 77, without it).
#
#   profile_test.sh SUPERVISOR [EMULATOR...]
#
# A cross build's supervisor runs under the EMULATOR (qemu-user), which
# gives the machine's name as the target's.
set -u
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
supervisor=$1
shift
emulator="$*"
# shellcheck disable=SC2086 # the emulator's words, or none
run_supervisor() { $emulator "$supervisor" --profile "$@"; }
command -v jq >/dev/null || skip "jq is not installed (Debian package jq)"
work=$(mktemp -d "$PWD/profile_test.XXXXXX")
# shellcheck disable=SC2016 # expanded when the test ends
when_finished 'rm -rf "$work"'
socket=/run/affinity-test/agent.sock
# The supervisor's own architecture, from its ELF header's e_machine.
case "$(od -An -tx1 -j18 -N2 "$supervisor" | tr -d ' \n')" in
3e00) machine=x86_64 ;;
b700) machine=aarch64 ;;
*) machine=unknown ;;
esac
case "$machine" in
x86_64) native=amd64 other=arm64 ;;
aarch64) native=arm64 other=amd64 ;;
*) skip "the profile knows the architecture names of x86-64 and AArch64 only" ;;
esac
kernel=$(uname -r | cut -d. -f1,2)

# A base of Docker's format: its default refuses, with these rules.
base() { # NAME RULES...
    name=$1
    shift
    rules=$(printf '%s,' "$@")
    printf '{"defaultAction":"SCMP_ACT_ERRNO","defaultErrnoRet":38,
             "archMap":[{"architecture":"SCMP_ARCH_X86_64","subArchitectures":["SCMP_ARCH_X86","SCMP_ARCH_X32"]},
                        {"architecture":"SCMP_ARCH_AARCH64","subArchitectures":["SCMP_ARCH_ARM"]}],
             "syscalls":[%s]}\n' "${rules%,}" >"$work/$name.json"
}
allow='{"names":["read","sched_setaffinity","write"],"action":"SCMP_ACT_ALLOW","args":[],"comment":"",
        "includes":{},"excludes":{}}'
base plain "$allow"
base args '{"names":["read"],"action":"SCMP_ACT_ALLOW"}' \
    '{"names":["sched_setaffinity"],"action":"SCMP_ACT_ALLOW","args":[{"index":0,"value":0,"op":"SCMP_CMP_EQ"}]}'
base includes '{"names":["sched_setaffinity"],"action":"SCMP_ACT_ALLOW","includes":{"arches":["'$native'"]}}'
base other-arch '{"names":["sched_setaffinity"],"action":"SCMP_ACT_ALLOW","includes":{"arches":["'$other'"]}}'
base excludes '{"names":["sched_setaffinity"],"action":"SCMP_ACT_ALLOW","excludes":{"caps":["CAP_SYS_NICE"]}}'
base refused '{"names":["read","write"],"action":"SCMP_ACT_ALLOW"}'
base errno '{"names":["sched_setaffinity"],"action":"SCMP_ACT_ERRNO"}'
base notify "$allow" '{"names":["mkdir"],"action":"SCMP_ACT_NOTIFY"}'
base notify32 "$allow" '{"names":["setreuid32"],"action":"SCMP_ACT_NOTIFY","includes":{"arches":["'$native'"]}}'
printf '{"defaultAction":"SCMP_ACT_NOTIFY","syscalls":[]}\n' >"$work/notify-default.json"
# Conditions for --oci: kept where they hold here, left out where not.
base conditions "$allow" \
    '{"names":["native_only"],"action":"SCMP_ACT_ALLOW","includes":{"arches":["'$native'"]}}' \
    '{"names":["other_only"],"action":"SCMP_ACT_ALLOW","includes":{"arches":["'$other'"]}}' \
    '{"names":["not_native"],"action":"SCMP_ACT_ALLOW","excludes":{"arches":["'$native'"]}}' \
    '{"names":["this_kernel"],"action":"SCMP_ACT_ALLOW","includes":{"minKernel":"'"$kernel"'"}}' \
    '{"names":["future_kernel"],"action":"SCMP_ACT_ALLOW","includes":{"minKernel":"999.0"}}' \
    '{"names":["with_admin"],"action":"SCMP_ACT_ALLOW","includes":{"caps":["CAP_SYS_ADMIN"]}}' \
    '{"names":["without_admin"],"action":"SCMP_ACT_ALLOW","excludes":{"caps":["CAP_SYS_ADMIN"]},
      "args":[{"index":0,"value":1,"valueTwo":0,"op":"SCMP_CMP_EQ"}],"errnoRet":1}'
base deny-for-caps "$allow" '{"names":["mount"],"action":"SCMP_ACT_ERRNO","includes":{"caps":["CAP_SYS_ADMIN"]}}'
base unknown-condition "$allow" '{"names":["mount"],"action":"SCMP_ACT_ALLOW","includes":{"os":["linux"]}}'
deep=$work/deep.json
awk 'BEGIN { printf "{\"defaultAction\":\"SCMP_ACT_ALLOW\",\"syscalls\":[],\"x\":";
            for (i = 0; i < 100000; i++) printf "[{\"a\":"; printf "0"; for (i = 0; i < 100000; i++) printf "}]"; print "}" }' >"$deep"
awk 'BEGIN { printf "{\"defaultAction\":\"SCMP_ACT_ALLOW\",\"syscalls\":[],\"x\":\""; for (i = 0; i < 2200000; i++) printf "a"; print "\"}" }' \
    >"$work/huge.json"

# case NAME OPTIONS STATUS MESSAGE: --profile OPTIONS exits with STATUS;
# refused, it says MESSAGE and writes nothing; written, the profile is in
# $work/out.json.
case_() {
    name=$1
    options=$2
    want=$3
    message=$4
    status=0
    # shellcheck disable=SC2086 # the options, word by word
    run_supervisor $options --socket "$socket" >"$work/out.json" 2>"$work/err" || status=$?
    if [ "$status" -ne "$want" ]; then
        fail "$name: exited $status, not $want ($(cat "$work/err"))"
        return 1
    fi
    if [ "$want" -ne 0 ]; then
        grep -qF -e "$message" "$work/err" || fail "$name: said '$(cat "$work/err")', not '$message'"
        [ ! -s "$work/out.json" ] || fail "$name: refused, yet wrote a profile"
        echo "$name: refused: $(cat "$work/err")"
        return 1
    fi
    # The rule of its own, the only one naming the call, and the socket.
    jq -e --arg socket "$socket" '.listenerPath == $socket and
        ([.syscalls[] | select(.names | index("sched_setaffinity"))] ==
         [{names: ["sched_setaffinity"], action: "SCMP_ACT_NOTIFY"}])' "$work/out.json" >/dev/null ||
        fail "$name: sched_setaffinity has not a notifying rule of its own: $(jq -c '.syscalls' "$work/out.json")"
    echo "$name: written"
}
# holds NAME JQ: the written profile satisfies JQ.
holds() {
    jq -e "$2" "$work/out.json" >/dev/null || fail "$1: not so in $(jq -c . "$work/out.json")"
}

case_ "no base" "" 0 "" && holds "no base" '.defaultAction == "SCMP_ACT_ALLOW" and (.syscalls | length) == 1'
case_ "a base allowing it" "$work/plain.json" 0 "" &&
    holds "a base allowing it" '.defaultAction == "SCMP_ACT_ERRNO" and .syscalls[0].names == ["read", "write"]
        and .syscalls[0].includes == {} and .archMap[0].architecture == "SCMP_ARCH_X86_64"'
case_ "its rule with arguments" "$work/args.json" 1 "restricts sched_setaffinity"
case_ "its rule with includes" "$work/includes.json" 1 "restricts sched_setaffinity"
case_ "its rule with excludes" "$work/excludes.json" 1 "restricts sched_setaffinity"
# Resolved for this machine: its rule holds here, or it is left out.
case_ "its rule for this architecture, --oci" "--oci $work/includes.json" 0 ""
case_ "its rule for another architecture, --oci" "--oci $work/other-arch.json" 1 "does not allow sched_setaffinity"
case_ "refused by the default action" "$work/refused.json" 1 "does not allow sched_setaffinity"
case_ "refused by a rule" "$work/errno.json" 1 "restricts sched_setaffinity"
case_ "another call notified" "$work/notify.json" 1 'notifies a listener of ["mkdir"]'
case_ "a 32-bit call notified" "$work/notify32.json" 1 'notifies a listener of ["setreuid32"]'
case_ "every call notified" "$work/notify-default.json" 1 "defaultAction SCMP_ACT_NOTIFY"
case_ "/dev/zero" /dev/zero 1 "larger than 1 MiB"
case_ "2 MiB of JSON" "$work/huge.json" 1 "larger than 1 MiB"
case_ "nested 100,000 deep" "$deep" 1 "nests more than"
case_ "a directory" "$work" 1 "Is a directory"
case_ "no file" "$work/none.json" 1 "No such file or directory"
case_ "not JSON" /etc/hostname 1 "not a JSON object"

if case_ "conditions, --oci" "--oci $work/conditions.json" 0 ""; then
    names=$(jq -c '[.syscalls[].names[]]' "$work/out.json")
    echo "  calls allowed: $names"
    holds "conditions, --oci" '[.syscalls[].names[]] == ["read", "write", "native_only", "this_kernel", "without_admin", "sched_setaffinity"]'
    # Only the OCI object's keys, the architectures of this machine's entry.
    holds "conditions, --oci" '(keys - ["architectures", "defaultAction", "defaultErrnoRet", "listenerPath", "syscalls"]) == []
        and ([.syscalls[] | keys[]] | unique - ["action", "args", "errnoRet", "names"]) == []'
    holds "conditions, --oci" '.syscalls[] | select(.names == ["without_admin"]) | .errnoRet == 1 and .args[0].value == 1'
    holds "conditions, --oci" ".architectures[0] == \"SCMP_ARCH_$(echo "$machine" | tr '[:lower:]' '[:upper:]')\""
fi
case_ "conditions" "$work/conditions.json" 0 "" &&
    holds "conditions" '[.syscalls[] | select(.names == ["other_only"]) | .includes.arches] == [["'$other'"]]'
case_ "a refusal for a capability, --oci" "--oci $work/deny-for-caps.json" 1 'a container holding ["CAP_SYS_ADMIN"]'
case_ "an unknown condition, --oci" "--oci $work/unknown-condition.json" 1 '"includes.os" is not one this resolves'

podman=/usr/share/containers/seccomp.json
if [ -f "$podman" ]; then
    case_ "Podman's profile" "$podman" 0 "" &&
        holds "Podman's profile" '[.syscalls[] | select(.includes.caps)] | length > 0'
    case_ "Podman's profile, --oci" "--oci $podman" 0 "" &&
        holds "Podman's profile, --oci" '[.syscalls[] | select(has("includes") or has("excludes") or has("comment"))] == []
            and ([.syscalls[] | select(.action == "SCMP_ACT_ALLOW") | .names[]] | index("chroot") | not)
            and .defaultErrnoRet == 38'
else
    echo "note: $podman is not there (Debian package golang-github-containers-common): Podman's profile not tried"
fi
[ "$failed" -eq 0 ] && echo "profile: all checks passed"
exit "$failed"
