# shellcheck shell=sh
# Judges pin_workers' report (sourced): every worker pinned, and each where
# the rule puts it, as probe --rule (the model) says. The caller defines
# probe(), which runs the built probe with its arguments.
#
#   check_workers CPUS REPORT    prints a FAIL line for each worker that is
#                                not where the rule puts it; false if one is
#                                not, or if no worker reported

# An awk function, the one reader of pin_workers' report (scripts/demo.sh
# uses it too): the value of the named field of a report line ("worker=3
# asked=3 result=ok cpu=14 mask=14"); error, the message, is the rest of its
# line. field(name) reads the current line, line_field(line, name) another.
# shellcheck disable=SC2016 # awk's own $0
workers_field='
function line_field(line, name,    f, n, i) {
    if (name == "error") { i = index(line, " error="); return i ? substr(line, i + 7) : "" }
    n = split(line, f, " ")
    for (i = 1; i <= n; i++) if (index(f[i], name "=") == 1) return substr(f[i], length(name) + 2)
    return ""
}
function field(name) { return line_field($0, name) }'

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
