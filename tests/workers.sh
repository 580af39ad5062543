# shellcheck shell=sh
# Judges pin_workers' report (sourced): every worker pinned, and each where
# the rule puts it, as probe --rule (the model) says. The caller defines
# probe(), which runs the built probe with its arguments.
#
#   check_workers CPUS REPORT    prints a FAIL line for each worker that is
#                                not where the rule puts it; false if one is
#                                not, or if no worker reported

# An awk function: the value of the named field of a pin_workers line
# ("worker=3 asked=3 result=ok cpu=14 mask=14"); error, the message, is the
# rest of its line.
# shellcheck disable=SC2016 # awk's own $0 and $i
workers_field='
function field(name,    i) {
    if (name == "error") { i = index($0, " error="); return i ? substr($0, i + 7) : "" }
    for (i = 1; i <= NF; i++) if (index($i, name "=") == 1) return substr($i, length(name) + 2)
    return ""
}'

check_workers() {
    workers_asked=$(awk "$workers_field"' /^worker=/ { print field("asked") }' "$2")
    # shellcheck disable=SC2086 # one request per worker, each a number
    workers_want=$(probe --rule "$1" $workers_asked) || { echo "FAIL: probe --rule $1 $workers_asked"; return 1; }
    printf '%s\n' "$workers_want" | awk "$workers_field"'
        FNR == NR { want[FNR] = $0; next }
        !/^worker=/ { next }
        { n++; where = field("cpu"); mask = field("mask") }
        field("result") != "ok" { print "FAIL: worker " field("worker") " asked CPU " field("asked") ": " field("error"); bad = 1; next }
        where != want[n] || mask != want[n] {
            print "FAIL: worker " field("worker") " asked CPU " field("asked") ": on CPU " where " with affinity {" mask "}, the rule gives {" want[n] "}"
            bad = 1
        }
        END { if (n == 0) { print "FAIL: no worker reported"; bad = 1 } exit bad }' - "$2"
}
